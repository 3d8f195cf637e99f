// The master key stash file; see stash.h.
#include "stash.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "db_files.h"
#include "posix_io.h"
#include "secret.h"

namespace kdc {
namespace {

constexpr char kMagic[8] = {'p', 'a', 'r', 'l', 'e', 'y', 'm', 'k'};
constexpr std::size_t kEntry = 1 + 8;
// The size of the versioned form with kMaxStashKeys keys; two keys, for example, take 8 + 1 + 2 *
// 9 = 27 bytes.
constexpr std::size_t kLargest = sizeof kMagic + 1 + kMaxStashKeys * kEntry;

bool usable_key(const des_cblock key) { return des_key_check(key) == 0; }

// The time is joined into one count of nanoseconds: 2 s and 5 ns become 2000000005.
StashIdentity identity_of(const struct stat &st) {
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL +
              st.st_mtim.tv_nsec};
}

}  // namespace

StashKeys::StashKeys(const StashKeys &other) {
  *this = other;
}

StashKeys &StashKeys::operator=(const StashKeys &other) {
  // memcpy must not be given overlapping memory, so self-assignment is skipped.
  if (this != &other) {
    std::memcpy(keys, other.keys, sizeof keys);
    count = other.count;
    source = other.source;
    rejected = other.rejected;
  }
  return *this;
}

// Each copy wipes its own keys, including the local one in read_stash_file on its early returns.
StashKeys::~StashKeys() {
  krb::wipe(keys, sizeof keys);
}

// Looks only at the first `count` keys. The key of a one-key stash has version 0, so asking for a
// real version finds nothing there.
const StashKeys::Key *StashKeys::find(std::uint8_t version) const {
  for (int i = 0; i < count; ++i)
    if (keys[i].version == version) return &keys[i];
  return nullptr;
}

StashIdentity stash_identity(const std::string &path) {
  struct stat st;
  // The default identity has size -1, so a file that cannot be seen compares unequal to one that
  // can.
  if (::stat(path.c_str(), &st) != 0) return {};
  return identity_of(st);
}

DbStatus read_stash_file(const std::string &path, StashKeys &out,
                         std::string &error) {
  Fd fd;
  DbStatus s = open_checked(path, O_RDONLY, true, fd, error);
  if (s != DbStatus::ok) {
    // A file check's reason names the stash already.
    if (s != DbStatus::insecure_file) error = "master key stash " + error;
    return s;
  }
  // Filled here and copied to `out` only after the last check, so a failed read leaves the
  // caller's keys as they were.
  StashKeys keys;
  struct stat st;
  // Taken from the open descriptor, not the path, so the identity belongs to the file being read
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) == 0) keys.source = identity_of(st);
  // The spare byte shows up a file that is too long: it reads as kLargest + 1 bytes and fails the
  // length check.
  unsigned char buf[kLargest + 1];
  krb::WipeOnExit wipe_buf(buf);
  const ssize_t got = plat::read_retry(fd.get(), buf, sizeof buf);
  if (got < 0) {
    error = "master key stash " + errno_text(path);
    return DbStatus::io_error;
  }
  const auto n = static_cast<std::size_t>(got);
  auto bad = [&](const char *what) {
    error = "master key stash " + path + ": " + what;
    return DbStatus::corrupt;
  };
  // The versioned form is longer than 8 bytes even before its first key, so the length alone tells
  // the two forms apart.
  if (n == 8) {
    keys.count = 1;
    std::memcpy(keys.keys[0].key, buf, 8);
  } else {
    if (n < sizeof kMagic + 1 || std::memcmp(buf, kMagic, sizeof kMagic) != 0)
      return bad("not a master key stash");
    const std::size_t count = buf[sizeof kMagic];
    if (count < 1 || count > kMaxStashKeys ||
        n != sizeof kMagic + 1 + count * kEntry)
      return bad("not a master key stash (wrong length)");
    keys.count = static_cast<int>(count);
    for (std::size_t i = 0; i < count; ++i) {
      const unsigned char *e = buf + sizeof kMagic + 1 + i * kEntry;
      // The count is already set, so find also looks at keys not yet filled in. Those have version
      // 0, which is why zero must be refused first.
      if (e[0] == 0 || keys.find(e[0]))
        return bad("a key version that is zero or repeated");
      keys.keys[i].version = e[0];
      std::memcpy(keys.keys[i].key, e + 1, 8);
    }
  }
  for (int i = 0; i < keys.count; ++i)
    if (!usable_key(keys.keys[i].key)) return bad("not a usable DES key");
  out = keys;
  return DbStatus::ok;
}

DbStatus write_stash_file(const std::string &path, const StashKeys &keys,
                          std::string &error) {
  unsigned char buf[kLargest];
  krb::WipeOnExit wipe_buf(buf);
  std::size_t n = 0;
  // This bound also keeps the loop below within buf.
  if (keys.count < 1 || keys.count > kMaxStashKeys) {
    error = "no master key to write";
    return DbStatus::io_error;
  }
  // The one-key form has no room for a version: whatever version the key carried, it reads back as
  // 0.
  if (keys.count == 1) {
    std::memcpy(buf, keys.keys[0].key, 8);
    n = 8;
  } else {
    std::memcpy(buf, kMagic, sizeof kMagic);
    buf[sizeof kMagic] = static_cast<unsigned char>(keys.count);
    n = sizeof kMagic + 1;
    // The order of the keys is kept, so the caller must put the newest last.
    for (int i = 0; i < keys.count; ++i) {
      buf[n] = keys.keys[i].version;
      std::memcpy(buf + n + 1, keys.keys[i].key, 8);
      n += kEntry;
    }
  }
  return replace_file(path, buf, n, error);
}

}  // namespace kdc
