// Exact-length stream reads and writes, and the bounded string reader.
//
// A stream socket may move fewer bytes per call than asked for, so the two
// net helpers repeat the call (posix_io's one transfer loop) until the whole
// field has passed. A call cut short by a signal is simply repeated, and
// leaves errno as it found it unless the transfer finally fails: callers
// tell a closed peer from a failed receive by errno.
#include <unistd.h>

#include <cerrno>

#include "krb.h"
#include "posix_io.h"

extern "C" int16_t krb_net_read(int fd, char *buf, int16_t len) {
  // A negative count asks for nothing that could be delivered.
  if (len < 0 || (!buf && len > 0)) return -1;
  const int saved = errno;
  bool ended = false;
  const std::size_t got =
      plat::recv_upto(fd, buf, static_cast<std::size_t>(len), ended);
  if (got < static_cast<std::size_t>(len) && !ended) return -1;
  errno = saved;
  return static_cast<int16_t>(got);
}

extern "C" int16_t krb_net_write(int fd, const char *buf, int16_t len) {
  if (len < 0 || (!buf && len > 0)) return -1;
  const int saved = errno;
  bool ended = false;
  // MSG_NOSIGNAL: a peer that has closed makes the send fail with EPIPE
  // instead of killing the process with SIGPIPE.
  if (plat::send_upto(fd, buf, static_cast<std::size_t>(len), ended) <
      static_cast<std::size_t>(len))
    return -1;
  errno = saved;
  return len;
}

extern "C" int16_t getst(int fd, char *s, int16_t n) {
  // The size limit acts only when the counter reaches 0: with no room even
  // for the NUL there is nothing to read into.
  if (!s || n < 1) return 0;
  int16_t count = n;
  char *p = s;
  const int saved = errno;
  for (;;) {
    const ssize_t r = plat::read_retry(fd, p, 1);
    if (r >= 0) errno = saved;
    if (r <= 0) {
      *p = '\0';
      return static_cast<int16_t>(n - count);
    }
    if (--count == 0) {
      *p = '\0';
      return n;
    }
    if (*p == '\0') return static_cast<int16_t>(n - count);
    ++p;
  }
}
