// Exact-length stream reads and writes, and the bounded string reader.
//
// A stream socket may move fewer bytes per call than asked for, so the two
// net helpers repeat the call until the whole field has passed. A call cut
// short by a signal before it moved anything is simply repeated.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "krb.h"

namespace {

// A call repeated after a signal leaves errno as it found it unless the call
// finally fails: callers tell a closed peer from a failed receive by errno.
ssize_t recv_once(int fd, char *buf, std::size_t len) {
  const int saved = errno;
  ssize_t r;
  do {
    r = recv(fd, buf, len, 0);
  } while (r < 0 && errno == EINTR);
  if (r >= 0) errno = saved;
  return r;
}

// MSG_NOSIGNAL: a peer that has closed makes the send fail with EPIPE
// instead of killing the process with SIGPIPE.
ssize_t send_once(int fd, const char *buf, std::size_t len) {
  const int saved = errno;
  ssize_t r;
  do {
    r = send(fd, buf, len, MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  if (r >= 0) errno = saved;
  return r;
}

int16_t negative_result(ssize_t r) {
  return r < -32768 ? int16_t{-32768} : static_cast<int16_t>(r);
}

}  // namespace

extern "C" int16_t krb_net_read(int fd, char *buf, int16_t len) {
  // A negative count asks for nothing that could be delivered.
  if (len < 0 || (!buf && len > 0)) return -1;
  int16_t got = 0;
  do {
    const ssize_t r =
        recv_once(fd, buf + got, static_cast<std::size_t>(len - got));
    if (r < 0) return negative_result(r);
    if (r == 0) return got;
    got = static_cast<int16_t>(got + r);
  } while (got < len);
  return got;
}

extern "C" int16_t krb_net_write(int fd, const char *buf, int16_t len) {
  if (len < 0 || (!buf && len > 0)) return -1;
  int16_t sent = 0;
  do {
    const ssize_t r =
        send_once(fd, buf + sent, static_cast<std::size_t>(len - sent));
    if (r < 0) return negative_result(r);
    sent = static_cast<int16_t>(sent + r);
  } while (sent < len);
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
    ssize_t r;
    do {
      r = read(fd, p, 1);
    } while (r < 0 && errno == EINTR);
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
