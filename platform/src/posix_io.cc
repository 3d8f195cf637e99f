#include "posix_io.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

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

pid_t waitpid_retry(pid_t pid, int *status, int options) {
  return retry([&] { return ::waitpid(pid, status, options); });
}

namespace {

// Repeats `step` (one read or write of at most k bytes at p) until all n
// bytes have passed, a step moves nothing (`ended`: the peer or the file
// ended) or fails (errno kept); the bytes moved.
template <class Byte, class Step>
std::size_t transfer(Byte *p, std::size_t n, bool &ended, Step step) {
  std::size_t done = 0;
  ended = false;
  while (done < n) {
    const ssize_t r = retry([&] { return step(p + done, n - done); });
    if (r <= 0) {
      ended = r == 0;
      break;
    }
    done += static_cast<std::size_t>(r);
  }
  return done;
}

}  // namespace

std::size_t read_upto(int fd, void *buf, std::size_t n) {
  bool ended;
  return transfer(
      static_cast<unsigned char *>(buf), n, ended,
      [&](unsigned char *p, std::size_t k) { return ::read(fd, p, k); });
}

bool read_exact(int fd, void *buf, std::size_t n) {
  return read_upto(fd, buf, n) == n;
}

bool write_all(int fd, const void *buf, std::size_t n) {
  bool ended;
  return transfer(static_cast<const unsigned char *>(buf), n, ended,
                  [&](const unsigned char *p, std::size_t k) {
                    return ::write(fd, p, k);
                  }) == n;
}

std::size_t send_upto(int fd, const void *buf, std::size_t n, bool &ended) {
  return transfer(static_cast<const unsigned char *>(buf), n, ended,
                  [&](const unsigned char *p, std::size_t k) {
                    return ::send(fd, p, k, MSG_NOSIGNAL);
                  });
}

std::size_t recv_upto(int fd, void *buf, std::size_t n, bool &ended) {
  return transfer(
      static_cast<unsigned char *>(buf), n, ended,
      [&](unsigned char *p, std::size_t k) { return ::recv(fd, p, k, 0); });
}

bool send_all(int fd, const void *buf, std::size_t n) {
  bool ended;
  return send_upto(fd, buf, n, ended) == n;
}

bool recv_exact(int fd, void *buf, std::size_t n) {
  bool ended;
  if (recv_upto(fd, buf, n, ended) == n) return true;
  if (ended) errno = ECONNRESET;
  return false;
}

bool fill_random(void *buf, std::size_t n) {
  bool ended;
  return transfer(static_cast<unsigned char *>(buf), n, ended,
                  [](unsigned char *p, std::size_t k) {
                    return ::getrandom(p, k, 0);
                  }) == n;
}

SecretFile check_secret_file(int fd, const SecretFileRule &rule) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return SecretFile::error;
  return judge_secret_file(st, rule);
}

SecretFile judge_secret_file(const struct stat &st,
                             const SecretFileRule &rule) {
  if (!S_ISREG(st.st_mode)) return SecretFile::not_regular;
  if (st.st_uid != rule.owner && !(rule.root_may_own && st.st_uid == 0))
    return SecretFile::not_owner;
  if ((st.st_mode & rule.forbidden_mode) != 0)
    return SecretFile::open_to_others;
  return SecretFile::ok;
}

SecretFile check_secret_path(const char *path, const SecretFileRule &rule,
                             struct stat &st) {
  if (::lstat(path, &st) != 0)
    return errno == ENOENT ? SecretFile::missing : SecretFile::error;
  if (S_ISLNK(st.st_mode)) return SecretFile::link;
  return judge_secret_file(st, rule);
}

std::string file_check_text(SecretFile verdict, const SecretFileRule &rule,
                            std::string_view what) {
  const int err = errno;
  std::string text(what);
  switch (verdict) {
    case SecretFile::ok:
      return {};
    case SecretFile::link:
      // Never followed: what it points to is not what was named.
      return "not a regular file (a symbolic link); " + text + " not yours";
    case SecretFile::not_regular:
      return text + " not yours (not a regular file)";
    case SecretFile::not_owner:
      return text + " not yours (owned by another user)";
    case SecretFile::open_to_others:
      if ((rule.forbidden_mode & (S_IRGRP | S_IROTH)) != 0)
        return text + " open to group or others (chmod 600 it)";
      return text +
             " writable by others (group or others can write it: chmod go-w "
             "it)";
    case SecretFile::missing:
    case SecretFile::error:
      break;
  }
  return std::strerror(err);
}

namespace {

// The open of open_secret_file and open_regular_file; `judge` decides on
// the opened descriptor, so a file swapped in after a name was looked up is
// the one judged.
template <class Judge>
SecretFile open_judged(const char *path, int flags, Fd &out, Judge judge) {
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
  Fd owned(fd);
  const SecretFile verdict = judge(fd);
  if (verdict == SecretFile::ok) out = std::move(owned);
  return verdict;
}

}  // namespace

SecretFile open_secret_file(const char *path, int flags,
                            const SecretFileRule &rule, Fd &out) {
  return open_judged(path, flags, out,
                     [&](int fd) { return check_secret_file(fd, rule); });
}

SecretFile open_regular_file(const char *path, int flags, Fd &out) {
  return open_judged(path, flags, out, [](int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return SecretFile::error;
    return S_ISREG(st.st_mode) ? SecretFile::ok : SecretFile::not_regular;
  });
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

bool replace_file(const std::string &path, std::string_view text, mode_t mode,
                  std::string &error) {
  // A name of its own beside the file, so that a temporary left by a crash
  // never stands in the way; it does not end as the file's name does, so a
  // reader that takes "*.prom" or the like never takes it.
  std::vector<char> temp(path.begin(), path.end());
  const char suffix[] = ".XXXXXX";
  temp.insert(temp.end(), suffix, suffix + sizeof suffix);
  auto fail = [&](bool created) {
    error = path + ": " + std::strerror(errno);
    if (created) {
      const int saved = errno;
      ::unlink(temp.data());
      errno = saved;
    }
    return false;
  };
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return fail(false);
  if (::fchmod(fd.get(), mode) != 0 ||
      !write_all(fd.get(), text.data(), text.size()) || fd.close() != 0 ||
      ::rename(temp.data(), path.c_str()) != 0)
    return fail(true);
  return true;
}

bool write_port_file(const std::string &path, int fd, std::uint16_t &port,
                     std::string &error) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
      a.sin_family != AF_INET) {
    error = std::string("the bound port: ") + std::strerror(errno);
    return false;
  }
  port = ntohs(a.sin_port);
  return path.empty() ||
         replace_file(path, std::to_string(port) + "\n", 0644, error);
}

}  // namespace plat
