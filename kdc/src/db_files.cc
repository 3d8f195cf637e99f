// Checked opening of the files that hold keys; see db_files.h.
#include "db_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kdc {

std::string errno_text(const std::string &path) {
  return path + ": " + std::strerror(errno);
}

namespace {

std::string directory_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A sealed key is not bound to its row: whoever may write the database
// could copy their own key onto krbtgt and forge tickets.
plat::SecretFileRule file_rule(bool private_only) {
  return {::geteuid(), false, private_only ? mode_t{077} : mode_t{022}};
}

// What a check of `path` found, as a status and a reason.
DbStatus file_status(plat::SecretFile verdict, const std::string &path,
                     bool private_only, std::string &error,
                     const char *what = nullptr) {
  switch (verdict) {
    case plat::SecretFile::ok:
      return DbStatus::ok;
    case plat::SecretFile::missing:
      error = errno_text(path);
      return DbStatus::no_file;
    case plat::SecretFile::link:
    case plat::SecretFile::not_regular:
    case plat::SecretFile::not_owner:
    case plat::SecretFile::open_to_others:
      error = path + ": " +
              plat::file_check_text(verdict, file_rule(private_only),
                                    what           ? what
                                    : private_only ? "master key stash"
                                                   : "file");
      return DbStatus::insecure_file;
    case plat::SecretFile::error:
      break;
  }
  const bool denied = errno == EACCES || errno == EPERM;
  error = errno_text(path);
  if (denied) {
    error +=
        " (the file must belong to, and be readable by, the user "
        "running this program)";
    return DbStatus::no_access;
  }
  return DbStatus::io_error;
}

}  // namespace

DbStatus check_path(const std::string &path, bool private_only, struct stat &st,
                    std::string &error) {
  return file_status(
      plat::check_secret_path(path.c_str(), file_rule(private_only), st), path,
      private_only, error);
}

DbStatus open_checked(const std::string &path, int flags, bool private_only,
                      Fd &out, std::string &error, const char *what) {
  return file_status(
      plat::open_secret_file(path.c_str(), flags, file_rule(private_only), out),
      path, private_only, error, what);
}

DbStatus check_directory(const std::string &path, std::string &error) {
  const std::string dir = directory_of(path);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    error = errno_text(dir);
    return DbStatus::io_error;
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    error = dir + ": directory owned by another user";
    return DbStatus::insecure_file;
  }
  // The directory holds the write-ahead log and its index, which are read
  // as part of the database: a file planted there changes what is read.
  if ((st.st_mode & 022) != 0) {
    error = dir + ": directory writable by others (needs mode 0700 or 0755)";
    return DbStatus::insecure_file;
  }
  return DbStatus::ok;
}

DbStatus open_replacement(const std::string &path, std::string &tmp, Fd &fd,
                          std::string &error) {
  tmp = path + ".XXXXXX";
  const int raw = ::mkostemp(tmp.data(), O_CLOEXEC);  // made 0600
  if (raw < 0) {
    error = errno_text(path);
    tmp.clear();
    return DbStatus::io_error;
  }
  fd.reset(raw);
  return DbStatus::ok;
}

DbStatus commit_replacement(Fd &fd, const std::string &tmp,
                            const std::string &path, std::string &error) {
  if (::fsync(fd.get()) != 0 || fd.close() != 0 ||
      ::rename(tmp.c_str(), path.c_str()) != 0) {
    error = errno_text(path);
    fd.reset();
    ::unlink(tmp.c_str());
    return DbStatus::io_error;
  }
  // The rename is durable once the directory is.
  Fd dir(
      ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return DbStatus::ok;
}

DbStatus replace_file(const std::string &path, const unsigned char *bytes,
                      std::size_t n, std::string &error) {
  std::string tmp;
  Fd fd;
  DbStatus s = open_replacement(path, tmp, fd, error);
  if (s != DbStatus::ok) return s;
  if (!plat::write_all(fd.get(), bytes, n)) {
    error = errno_text(path);
    fd.reset();
    ::unlink(tmp.c_str());
    return DbStatus::io_error;
  }
  return commit_replacement(fd, tmp, path, error);
}

}  // namespace kdc
