// Sockets: closing, error printing, the bounded wait and dotted text.
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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
  // A signal cuts the wait short; it resumes for what is left of the limit.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int left = timeout_ms;
  for (;;) {
    const int r = poll(&p, 1, left);
    if (r >= 0 || errno != EINTR) return r;
    if (timeout_ms < 0) continue;
    const auto now = Clock::now();
    if (now >= deadline) return 0;
    left = static_cast<int>(
        std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
  }
}

extern "C" const char *plat_inet_ntoa(uint32_t addr_network_order) {
  static char text[INET_ADDRSTRLEN];
  in_addr a{};
  a.s_addr = addr_network_order;
  if (!inet_ntop(AF_INET, &a, text, sizeof text)) text[0] = '\0';
  return text;
}
