// Sockets: closing, error printing, the bounded wait and dotted text.
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform.h"

extern "C" int soclose(int fd) {
  return close(fd);
}

extern "C" void _perror(const char *text) {
  const int err = errno;
  const char *why = std::strerror(err);
  if (text && *text)
    std::fprintf(stderr, "%s: %s\n", text, why);
  else
    std::fprintf(stderr, "%s\n", why);
  errno = err;
}

extern "C" int plat_wait_readable(int fd, int timeout_ms) {
  pollfd p{};
  p.fd = fd;
  p.events = POLLIN;
  // A signal must not cut the wait short of its limit by more than it has
  // already run; the limit is small (seconds), so a plain restart with the
  // whole limit is close enough and never waits for ever.
  for (int tries = 0; tries < 16; ++tries) {
    const int r = poll(&p, 1, timeout_ms);
    if (r >= 0 || errno != EINTR) return r;
  }
  return 0;
}

extern "C" const char *plat_inet_ntoa(uint32_t addr_network_order) {
  static char text[INET_ADDRSTRLEN];
  in_addr a{};
  a.s_addr = addr_network_order;
  if (!inet_ntop(AF_INET, &a, text, sizeof text)) text[0] = '\0';
  return text;
}
