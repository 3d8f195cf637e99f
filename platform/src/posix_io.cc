#include "posix_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace plat {

void Fd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int Fd::close() {
  if (fd_ < 0) return 0;
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

namespace {

// Repeats a system call that a signal cut short; returns its last result.
template <class Call>
auto retry(Call call) {
  decltype(call()) r;
  do {
    r = call();
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

int open_retry(const char *path, int flags, mode_t mode) {
  return retry([&] { return ::open(path, flags, mode); });
}

ssize_t read_retry(int fd, void *buf, std::size_t n) {
  return retry([&] { return ::read(fd, buf, n); });
}

ssize_t write_retry(int fd, const void *buf, std::size_t n) {
  return retry([&] { return ::write(fd, buf, n); });
}

int flock_retry(int fd, int operation) {
  return retry([&] { return ::flock(fd, operation); });
}

int ftruncate_retry(int fd, off_t size) {
  return retry([&] { return ::ftruncate(fd, size); });
}

bool read_exact(int fd, void *buf, std::size_t n) {
  auto *p = static_cast<unsigned char *>(buf);
  while (n > 0) {
    const ssize_t got = read_retry(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, const void *buf, std::size_t n) {
  const auto *p = static_cast<const unsigned char *>(buf);
  while (n > 0) {
    const ssize_t w = write_retry(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

SecretFile check_secret_file(int fd, const SecretFileRule &rule) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return SecretFile::error;
  if (!S_ISREG(st.st_mode)) return SecretFile::not_regular;
  if (st.st_uid != rule.owner && !(rule.root_may_own && st.st_uid == 0))
    return SecretFile::not_owner;
  if ((st.st_mode & rule.forbidden_mode) != 0)
    return SecretFile::open_to_others;
  return SecretFile::ok;
}

SecretFile open_secret_file(const char *path, int flags,
                            const SecretFileRule &rule, Fd &out) {
  out.reset();
  const int fd =
      open_retry(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    switch (errno) {
      case ENOENT:
        return SecretFile::missing;
      case ELOOP:
        return SecretFile::link;
      case EISDIR:
        return SecretFile::not_regular;
      default:
        return SecretFile::error;
    }
  }
  // Judged on the opened descriptor, so a file swapped in after a name was
  // looked up is the one judged.
  Fd owned(fd);
  const SecretFile verdict = check_secret_file(fd, rule);
  if (verdict == SecretFile::ok) out = std::move(owned);
  return verdict;
}

Append append_record(int fd, const void *record, std::size_t n) {
  if (flock_retry(fd, LOCK_EX) != 0) return Append::lock_failed;
  Append result = Append::failed;
  struct stat before {};
  if (::fstat(fd, &before) == 0) {
    const ssize_t wrote = write_retry(fd, record, n);
    if (wrote == static_cast<ssize_t>(n))
      result = Append::ok;
    else if (wrote > 0)
      // A record cut short (a full disk) would put every later record out
      // of step; under the lock no other appender's record is cut with it.
      ftruncate_retry(fd, before.st_size);
  }
  flock_retry(fd, LOCK_UN);
  return result;
}

}  // namespace plat
