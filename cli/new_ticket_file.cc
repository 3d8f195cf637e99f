/*
 * Clears the old ticket file away, creates a fresh one with the principal header, then reopens it
 * by path through the tf_ calls to store the credential. Each stage runs only if the one before
 * succeeded, and a failure after creation removes the new file.
 */
#include "new_ticket_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "posix_io.h"
#include "tool_common.h"
#include "wire.h"

namespace parley::cli {

bool write_new_ticket_file(const std::string &path, const credentials &cred,
                           std::string &error) {
  const uid_t uid = ::getuid();
  switch (const plat::SecretFile c = check_own_file(path, uid)) {
    case plat::SecretFile::missing:
      break;
    case plat::SecretFile::ok:
      // The last argument accepts a file that has vanished since the check.
      if (!wipe_and_remove(path, uid, error, true)) return false;
      break;
    default:
      error = path + ": " + own_file_text(c, uid, "ticket file");
      if (c != plat::SecretFile::error) error += "; left alone";
      return false;
  }

  unsigned char header[2 * NAME_SZ];
  krb::wire::Writer w(header, sizeof header);
  w.text(cred.pname, NAME_SZ - 1);
  w.text(cred.pinst, NAME_SZ - 1);
  // O_EXCL makes the open fail if anything has appeared at the path since the old file went.
  plat::Fd fd(plat::open_retry(
      path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
      0600));
  if (!fd.valid()) {
    error = path + ": cannot create the ticket file: " + std::strerror(errno);
    return false;
  }
  bool ok = w.ok() && plat::write_all(fd.get(), header, w.size());
  // A write error may surface only at close, so its result counts too.
  if (fd.close() != 0) ok = false;
  if (!ok) {
    ::unlink(path.c_str());
    error = path + ": cannot write the ticket file";
    return false;
  }

  int st = tf_init(path.c_str(), TF_MODE_WRITE);
  if (st == KRB_OK)
    st = tf_save_cred(cred.service, cred.instance, cred.realm, cred.session,
                      cred.lifetime, cred.kvno, &cred.ticket_st,
                      cred.issue_date);
  tf_close();
  if (st != KRB_OK) {
    std::string ignored;
    // The file may already hold the session key, so it is zeroed, not just unlinked; the reason
    // reported stays that of st.
    wipe_and_remove(path, uid, ignored, true);
    error = path + ": cannot store the ticket: " + status_text(st);
    return false;
  }
  return true;
}

}  // namespace parley::cli
