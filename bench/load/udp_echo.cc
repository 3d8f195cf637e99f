// The baseline for the KDC figures: a UDP server on 127.0.0.1 that sends
// every datagram back to its sender, one at a time.
//
//   udp_echo --port P [--seconds S]
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "load_common.h"

int main(int argc, char **argv) {
  const long port = load::option_long(argc, argv, "--port", 0);
  const double seconds =
      static_cast<double>(load::option_long(argc, argv, "--seconds", 120));
  if (port <= 0) {
    std::fprintf(stderr, "usage: udp_echo --port P\n");
    return 2;
  }
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = load::loopback(static_cast<unsigned>(port));
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
    std::perror("udp_echo: bind");
    return 1;
  }
  unsigned char buf[2048];
  const double end = load::now_seconds() + seconds;
  while (load::now_seconds() < end) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(s, buf, sizeof buf, 0,
                               reinterpret_cast<sockaddr *>(&from), &len);
    if (n < 0) continue;
    sendto(s, buf, static_cast<std::size_t>(n), 0,
           reinterpret_cast<sockaddr *>(&from), len);
  }
  return 0;
}
