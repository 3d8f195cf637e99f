/*
 * Puts receive and send timeouts on sockets, and makes connected pairs that carry them from the
 * start. A limit of zero means no timeout.
 */
#include "support/io_deadline.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace parley::test {

bool set_io_deadline(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  // For 1500 ms, tv_sec is 1 and tv_usec is 500000.
  tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool socket_pair_with_deadline(int fds[2], std::chrono::milliseconds limit) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return false;
  if (set_io_deadline(fds[0], limit) && set_io_deadline(fds[1], limit))
    return true;
  ::close(fds[0]);
  ::close(fds[1]);
  // Leaves the caller no numbers of closed descriptors.
  fds[0] = fds[1] = -1;
  return false;
}

}  // namespace parley::test
