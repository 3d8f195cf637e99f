// Readiness and state messages to the service manager: one datagram to the
// socket that NOTIFY_SOCKET names, so a daemon started with Type=notify is
// reported ready only once it can serve. No library of the service manager
// is needed; the message is plain text ("READY=1").
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform.h"

extern "C" int plat_notify(const char *state) {
  const char *name = std::getenv("NOTIFY_SOCKET");
  if (!name || !name[0]) return 0;
  if (!state || !state[0]) {
    errno = EINVAL;
    return -1;
  }
  // A path, or '@' for a name in the abstract namespace (its first byte on
  // the wire is NUL, and the address has no terminating NUL).
  if (name[0] != '/' && name[0] != '@') {
    errno = EAFNOSUPPORT;
    return -1;
  }
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  const std::size_t len = std::strlen(name);
  if (len >= sizeof to.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(to.sun_path, name, len);
  socklen_t to_len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  if (name[0] == '@')
    to.sun_path[0] = '\0';
  else
    ++to_len;

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const std::size_t n = std::strlen(state);
  ssize_t sent;
  do {
    sent = ::sendto(fd, state, n, MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr *>(&to), to_len);
  } while (sent < 0 && errno == EINTR);
  const int saved = errno;
  ::close(fd);
  if (sent != static_cast<ssize_t>(n)) {
    errno = sent < 0 ? saved : EMSGSIZE;
    return -1;
  }
  return 1;
}
