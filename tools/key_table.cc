#include "key_table.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "posix_io.h"
#include "printable.h"
#include "secret.h"

namespace parley::tools {

KeyTable::~KeyTable() {
  for (auto &r : records) krb::wipe_object(r);
}

namespace {

void read_records(int fd, KeyTable &table) {
  for (;;) {
    krb::SrvtabRecord r;
    // push_back copies the record, so the local one is wiped in each round.
    krb::WipeOnExit wipe_r(r);
    const krb::SrvtabRead got = krb::read_srvtab_record(fd, r);
    if (got == krb::SrvtabRead::end) return;
    if (got == krb::SrvtabRead::truncated) {
      table.damaged = true;
      return;
    }
    table.records.push_back(r);
  }
}

// Opens the user's own key table at `path` for reading: a regular file,
// not a link, that nobody else can read or write. False with a reason.
bool open_own_table(const std::string &path, plat::Fd &fd, std::string &error) {
  const plat::SecretFileRule rule{::geteuid(), false, 077};
  if (const plat::SecretFile v =
          plat::open_secret_file(path.c_str(), O_RDONLY, rule, fd);
      v == plat::SecretFile::missing) {
    error = path + ": no such key table";
    return false;
  } else if (v != plat::SecretFile::ok) {
    error = path + ": " + plat::file_check_text(v, rule, "key table");
    return false;
  }
  return true;
}

bool same_principal(const krb::SrvtabRecord &a, const krb::SrvtabRecord &b) {
  return std::strcmp(a.service, b.service) == 0 &&
         std::strcmp(a.instance, b.instance) == 0 &&
         std::strcmp(a.realm, b.realm) == 0;
}

// Erases the records `drop` marks; their keys are wiped first.
std::size_t erase_marked(KeyTable &table, const std::vector<bool> &drop) {
  std::vector<krb::SrvtabRecord> kept;
  // Room for all at once: were kept to grow, it would leave keys behind in the memory it gave up.
  kept.reserve(table.records.size());
  std::size_t removed = 0;
  for (std::size_t i = 0; i < table.records.size(); ++i) {
    if (drop[i])
      ++removed;
    else
      kept.push_back(table.records[i]);
    // Kept records are wiped here too, as kept has its own copy. After the swap the old vector
    // holds nothing but wiped slots.
    krb::wipe_object(table.records[i]);
  }
  table.records.swap(kept);
  return removed;
}

// "srvtab" gives ".", "/srvtab" gives "/" and "/etc/srvtab" gives "/etc".
std::string directory_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes the records to a new file beside `path` and renames it over it.
bool replace_table(const std::string &path, const KeyTable &table,
                   std::string &error) {
  // In the same directory because rename works only within one file system. There it swaps the
  // files in one step, so a reader finds the old table or the new one, never half of one.
  std::string tmp = path + ".new.XXXXXX";
  plat::Fd out(::mkostemp(tmp.data(), O_CLOEXEC));  // 0600, never an old file
  if (!out.valid()) {
    error = tmp + ": " + std::strerror(errno);
    return false;
  }
  bool ok = true;
  unsigned char record[krb::kSrvtabRecordMax];
  krb::WipeOnExit wipe_record(record);
  for (const auto &r : table.records) {
    const std::size_t n = krb::build_srvtab_record(r, record, sizeof record);
    if (n == 0 || !plat::write_all(out.get(), record, n)) {
      ok = false;
      break;
    }
  }
  // Before the rename, or a crash could leave the table's name on a file whose contents never
  // reached the disk.
  if (ok && ::fsync(out.get()) != 0) ok = false;
  if (out.close() != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    error = path + ": cannot write the new table: " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  // The rename itself reaches the disk with the directory.
  plat::Fd dir(plat::open_retry(directory_of(path).c_str(),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new table is already in place, so a failure here is not reported.
  if (dir.valid()) ::fsync(dir.get());
  return true;
}

}  // namespace

bool read_key_table(const std::string &path, KeyTable &table,
                    std::string &error) {
  // Listed or checked, not trusted: any owner's table may be read.
  plat::Fd fd;
  const plat::SecretFile v =
      plat::open_regular_file(path.c_str(), O_RDONLY, fd);
  if (v != plat::SecretFile::ok) {
    error = path + ": " + plat::file_check_text(v, {}, "key table");
    return false;
  }
  read_records(fd.get(), table);
  return true;
}

std::size_t keep_newest(KeyTable &table) {
  const auto &rs = table.records;
  std::vector<bool> drop(rs.size(), false);
  // A record goes if the same principal has a higher version or an equal one earlier in the file.
  // Versions 3, 5, 5, 4 of one principal leave only the first 5, and three are removed. Order
  // among the kept records stays.
  for (std::size_t i = 0; i < rs.size(); ++i)
    for (std::size_t j = 0; j < rs.size() && !drop[i]; ++j)
      if (j != i && same_principal(rs[i], rs[j]) &&
          (rs[j].kvno > rs[i].kvno || (rs[j].kvno == rs[i].kvno && j < i)))
        drop[i] = true;
  return erase_marked(table, drop);
}

std::size_t remove_records(KeyTable &table, const char *service,
                           const char *instance, const char *realm, int kvno) {
  std::vector<bool> drop(table.records.size(), false);
  for (std::size_t i = 0; i < table.records.size(); ++i) {
    const auto &r = table.records[i];
    // An empty realm matches any realm and a negative kvno any version; service and instance have
    // to match exactly, so an empty instance matches only an empty one.
    drop[i] = std::strcmp(r.service, service) == 0 &&
              std::strcmp(r.instance, instance) == 0 &&
              (!realm[0] || std::strcmp(r.realm, realm) == 0) &&
              (kvno < 0 || r.kvno == kvno);
  }
  return erase_marked(table, drop);
}

bool edit_key_table(const std::string &path,
                    const std::function<std::size_t(KeyTable &)> &change,
                    std::size_t &removed, std::string &error) {
  removed = 0;
  plat::Fd fd;
  if (!open_own_table(path, fd, error)) return false;
  // Held until the new table is in place: an append waits for it. (One
  // that opened the old file before the rename still lands there.)
  if (plat::flock_retry(fd.get(), LOCK_EX) != 0) {
    error = path + ": cannot lock: " + std::strerror(errno);
    return false;
  }
  KeyTable table;
  read_records(fd.get(), table);
  if (table.damaged) {
    error = path + ": damaged after " + std::to_string(table.records.size()) +
            " record(s); left alone";
    return false;
  }
  removed = change(table);
  if (removed == 0) return true;
  return replace_table(path, table, error);
}

bool newest_key(const std::string &path, const char *service,
                const char *instance, const char *realm, krb::SrvtabRecord &out,
                std::string &error) {
  plat::Fd fd;
  if (!open_own_table(path, fd, error)) return false;
  KeyTable table;
  read_records(fd.get(), table);
  const krb::SrvtabRecord *best = nullptr;
  for (const krb::SrvtabRecord &r : table.records)
    if (std::strcmp(r.service, service) == 0 &&
        std::strcmp(r.instance, instance) == 0 &&
        std::strcmp(r.realm, realm) == 0 && (!best || r.kvno > best->kvno))
      best = &r;
  if (!best) {
    error = path + ": no key for " +
            krb::principal_text(service, instance, realm) +
            (table.damaged
                 ? " (the table is damaged after " +
                       std::to_string(table.records.size()) + " record(s))"
                 : "");
    return false;
  }
  out = *best;
  return true;
}

}  // namespace parley::tools
