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
  if (fd < 0) {
    if (errno == ELOOP)
      error = "a symbolic link; give the file itself";
    else if (errno == ENXIO)
      error = "not a regular file";  // a FIFO or socket with no reader
    else
      error = std::strerror(errno);
    return -1;
  }
  // As for the database: nobody else may write what a daemon logs.
  switch (
      plat::check_secret_file(fd, {::geteuid(), false, S_IWGRP | S_IWOTH})) {
    case plat::SecretFile::ok:
      if (const int fl = ::fcntl(fd, F_GETFL);
          fl >= 0 && ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0)
        return fd;
      error = std::strerror(errno);
      break;
    case plat::SecretFile::not_regular:
      error = "not a regular file";
      break;
    case plat::SecretFile::not_owner:
      error = "owned by another user";
      break;
    case plat::SecretFile::open_to_others:
      error = "group or others can write it";
      break;
    default:
      error = std::strerror(errno);
      break;
  }
  ::close(fd);
  return -1;
}

}  // namespace parley::daemon
