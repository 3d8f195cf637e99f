// Small helpers shared by the load programs: a monotonic clock, option
// parsing of "--name value" pairs, the loopback address, and the baselines'
// stand-in for a request.
#ifndef PARLEY_BENCH_LOAD_COMMON_H
#define PARLEY_BENCH_LOAD_COMMON_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace load {

inline double now_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Value of "--name value" in argv, or `fallback`.
inline std::string option(int argc, char **argv, const char *name,
                          const char *fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return fallback;
}

inline long option_long(int argc, char **argv, const char *name,
                        long fallback) {
  std::string v = option(argc, argv, name, "");
  return v.empty() ? fallback : std::strtol(v.c_str(), nullptr, 10);
}

inline bool flag(int argc, char **argv, const char *name) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return true;
  return false;
}

// Every load program talks to 127.0.0.1 only.
inline sockaddr_in loopback(unsigned port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The baselines' request: a framed one of about a real one's size (a ticket
// and an authenticator), as krb_sendauth sends it, so that the text server
// waits for it as parley_s does. True when it was sent whole.
inline bool send_plain_request(int fd) {
  constexpr std::size_t kLength = 120;
  unsigned char request[20 + kLength] = "AUTHV0.1VERSION9";
  request[18] = kLength >> 8;
  request[19] = kLength & 0xff;
  return send(fd, request, sizeof request, MSG_NOSIGNAL) ==
         static_cast<ssize_t>(sizeof request);
}

}  // namespace load

#endif
