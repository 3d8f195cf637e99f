// The trust key file; see trust_key.h.
#include "trust_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "constants.h"
#include "posix_io.h"
#include "secret.h"
#include "srvtab.h"

namespace parley::tools {

TrustKey::~TrustKey() {
  // Copying is deleted for this type, so each object clears just its own key bytes when it goes;
  // the names and version are left as they are.
  krb::wipe(key, sizeof key);
}

bool write_trust_key(const std::string &path, const TrustKey &k,
                     std::string &error) {
  krb::SrvtabRecord rec;
  krb::WipeOnExit wipe_rec(rec);
  unsigned char record[krb::kSrvtabRecordMax];
  krb::WipeOnExit wipe_record(record);
  std::memcpy(rec.service, krb::kTgsName, sizeof krb::kTgsName);
  // The importer goes in as instance and the maker as realm: a key made by A for B is filed as
  // krbtgt.B of realm A. A name that does not fit leaves len at 0, and the function returns before
  // any file is created.
  const bool fits = plat::copy_bounded(rec.instance, k.importer) &&
                    plat::copy_bounded(rec.realm, k.maker);
  rec.kvno = k.kvno;
  std::memcpy(rec.key, k.key, sizeof rec.key);
  const std::size_t len =
      fits ? krb::build_srvtab_record(rec, record, sizeof record) : 0;
  if (len == 0) {
    error = "realm name too long for a key file";
    return false;
  }
  plat::Fd fd(plat::open_retry(
      path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
      0600));
  if (!fd.valid()) {
    error = path + ": " + std::strerror(errno) +
            (errno == EEXIST ? " (a key file is never overwritten)" : "");
    return false;
  }
  const bool written =
      plat::write_all(fd.get(), record, len) && ::fsync(fd.get()) == 0;
  // Saved before close(), which may change errno.
  const int saved = errno;
  // close() comes first in the test so that it runs even after a failed write, and its own failure
  // counts as a failed write too. The unlink then removes the path that O_EXCL had this call
  // create.
  if (fd.close() != 0 || !written) {
    error = path + ": cannot write the key file" +
            (written ? "" : std::string(": ") + std::strerror(saved));
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

bool read_trust_key(const std::string &path, uid_t uid, TrustKey &out,
                    std::string &error) {
  plat::Fd fd;
  const plat::SecretFileRule rule{uid, false, 077};
  if (const plat::SecretFile v =
          plat::open_secret_file(path.c_str(), O_RDONLY, rule, fd);
      v != plat::SecretFile::ok) {
    error = path + ": " + plat::file_check_text(v, rule, "key file");
    // Once others could read it, the key may be known.
    if (v == plat::SecretFile::open_to_others)
      error += "; the key may be known, make a new one";
    return false;
  }
  // The spare byte exposes trailing data: a record of kSrvtabRecordMax bytes plus one stray byte
  // reads as n = kSrvtabRecordMax + 1, which differs from used and is refused.
  unsigned char buf[krb::kSrvtabRecordMax + 1];
  krb::WipeOnExit wipe_buf(buf);
  const ssize_t n = plat::read_retry(fd.get(), buf, sizeof buf);
  if (n < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  krb::SrvtabRecord rec;
  krb::WipeOnExit wipe_rec(rec);
  std::size_t used = 0;
  if (krb::parse_srvtab_record(buf, static_cast<std::size_t>(n), rec, used) !=
          krb::Parse::ok ||
      used != static_cast<std::size_t>(n) ||
      std::strcmp(rec.service, krb::kTgsName) != 0 || !rec.instance[0] ||
      !rec.realm[0]) {
    error = path + ": not a trust key file";
    krb::wipe(out.key, sizeof out.key);
    return false;
  }
  // Names, version and key are stored in out only after every check has passed.
  std::memcpy(out.importer, rec.instance, NAME_SZ);
  std::memcpy(out.maker, rec.realm, NAME_SZ);
  out.kvno = rec.kvno;
  std::memcpy(out.key, rec.key, sizeof out.key);
  return true;
}

}  // namespace parley::tools
