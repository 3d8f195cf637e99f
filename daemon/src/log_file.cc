// A daemon's log file; see log_file.h.
#include "log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "posix_io.h"

namespace parley::daemon {

int open_log_file(const std::string &path, std::string &error) {
  const int fd = plat::open_retry(
      path.c_str(),
      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
      0640);
  // As for the database: nobody else may write what a daemon logs.
  const plat::SecretFileRule rule{::geteuid(), false, S_IWGRP | S_IWOTH};
  if (fd < 0) {
    if (errno == ELOOP)
      error = plat::file_check_text(plat::SecretFile::link, rule, "log file");
    else if (errno == ENXIO)  // a FIFO or socket with no reader
      error = plat::file_check_text(plat::SecretFile::not_regular, rule,
                                    "log file");
    else
      error = std::strerror(errno);
    return -1;
  }
  const plat::SecretFile verdict = plat::check_secret_file(fd, rule);
  if (verdict == plat::SecretFile::ok) {
    if (const int fl = ::fcntl(fd, F_GETFL);
        fl >= 0 && ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0)
      return fd;
    error = std::strerror(errno);
  } else {
    error = plat::file_check_text(verdict, rule, "log file");
  }
  ::close(fd);
  return -1;
}

}  // namespace parley::daemon
