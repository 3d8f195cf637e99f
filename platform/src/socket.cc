// Sockets: closing, error printing, the bounded wait and dotted text.
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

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

namespace {

// PARLEY_TEST_WAIT_CAP_MS, when it holds a whole positive number; else 0.
int wait_cap_ms() {
  const char *v = std::getenv("PARLEY_TEST_WAIT_CAP_MS");
  if (!v || !*v) return 0;
  char *end = nullptr;
  errno = 0;
  const long n = std::strtol(v, &end, 10);
  if (errno != 0 || !end || *end != '\0' || n <= 0 || n > INT_MAX) return 0;
  return static_cast<int>(n);
}

}  // namespace

extern "C" int plat_wait_readable(int fd, int timeout_ms) {
  pollfd p{};
  p.fd = fd;
  p.events = POLLIN;
  const int saved = errno;
  if (const int cap = wait_cap_ms(); cap > 0 && timeout_ms > cap)
    timeout_ms = cap;
  errno = saved;  // the caller's errno, as before the look at the setting
  // A signal cuts the wait short; it resumes for what is left of the limit.
  const std::int64_t deadline = plat_clock_ms() + timeout_ms;
  int left = timeout_ms;
  for (;;) {
    const int r = poll(&p, 1, left);
    if (r >= 0 || errno != EINTR) return r;
    if (timeout_ms < 0) continue;
    const std::int64_t now = plat_clock_ms();
    if (now >= deadline) return 0;
    left = static_cast<int>(deadline - now);
  }
}

extern "C" int64_t plat_clock_ms(void) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

extern "C" const char *plat_inet_ntoa(uint32_t addr_network_order) {
  // The dotted quad written by hand: a server formats its peer for every
  // connection, and the library's formatter goes through printf.
  static char text[INET_ADDRSTRLEN];
  unsigned char octets[4];
  std::memcpy(octets, &addr_network_order, sizeof octets);
  char *at = text;
  for (int i = 0; i < 4; ++i) {
    const unsigned v = octets[i];
    if (v >= 100) *at++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *at++ = static_cast<char>('0' + v / 10 % 10);
    *at++ = static_cast<char>('0' + v % 10);
    *at++ = i < 3 ? '.' : '\0';
  }
  return text;
}
