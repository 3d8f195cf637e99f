// The trust key file; see trust_key.h.
#include "trust_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "secret.h"
#include "wire.h"

namespace parley::tools {
namespace {

constexpr char kTgs[] = "krbtgt";
// One record at most: three texts of 20 bytes, the version and the key.
constexpr std::size_t kMaxRecord = 3 * NAME_SZ + 1 + 8;

}  // namespace

TrustKey::~TrustKey() {
  krb::wipe(key, sizeof key);
}

bool write_trust_key(const std::string &path, const TrustKey &k,
                     std::string &error) {
  unsigned char record[kMaxRecord];
  krb::WipeOnExit wipe_record(record);
  krb::wire::Writer w(record, sizeof record);
  w.text(kTgs, NAME_SZ - 1);
  w.text(k.importer, NAME_SZ - 1);
  w.text(k.maker, NAME_SZ - 1);
  w.u8(k.kvno);
  w.bytes(k.key, sizeof k.key);
  if (!w.ok()) {
    error = "realm name too long for a key file";
    return false;
  }
  const int fd = ::open(
      path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno) +
            (errno == EEXIST ? " (a key file is never overwritten)" : "");
    return false;
  }
  ssize_t n;
  do {
    n = ::write(fd, record, w.size());
  } while (n < 0 && errno == EINTR);
  const bool written = n == static_cast<ssize_t>(w.size()) && ::fsync(fd) == 0;
  const int saved = errno;
  if (::close(fd) != 0 || !written) {
    error = path + ": cannot write the key file" +
            (written ? "" : std::string(": ") + std::strerror(saved));
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

bool read_trust_key(const std::string &path, uid_t uid, TrustKey &out,
                    std::string &error) {
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  unsigned char buf[kMaxRecord + 1];
  krb::WipeOnExit wipe_buf(buf);
  ssize_t n = -1;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = path + ": not a regular file";
  } else if (st.st_uid != uid) {
    error = path + ": key file not yours";
  } else if (st.st_mode & 077) {
    error = path +
            ": key file open to group or others; the key may be "
            "known, make a new one";
  } else {
    do {
      n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n < 0) error = path + ": " + std::strerror(errno);
  }
  ::close(fd);
  if (n < 0) return false;

  krb::wire::Reader r(buf, static_cast<std::size_t>(n));
  char service[NAME_SZ];
  if (!r.text(service) || !r.text(out.importer) || !r.text(out.maker) ||
      !r.u8(out.kvno) || !r.bytes(out.key, sizeof out.key) ||
      r.remaining() != 0 || std::strcmp(service, kTgs) != 0 ||
      !out.importer[0] || !out.maker[0]) {
    error = path + ": not a trust key file";
    krb::wipe(out.key, sizeof out.key);
    return false;
  }
  return true;
}

}  // namespace parley::tools
