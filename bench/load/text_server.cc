// The baseline for the handshake figure: a TCP server on 127.0.0.1 that, for
// each connection in turn, sends one text of a given size and closes.
//
//   text_server --port P --size BYTES [--seconds S]
//
// It stops by itself after S seconds (default 120) so that a forgotten one
// does not linger.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "load_common.h"

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  const long port = load::option_long(argc, argv, "--port", 0);
  const long size = load::option_long(argc, argv, "--size", 100);
  const double seconds =
      static_cast<double>(load::option_long(argc, argv, "--seconds", 120));
  if (port <= 0 || size <= 0 || size > 512) {
    std::fprintf(stderr, "usage: text_server --port P --size 1..512\n");
    return 2;
  }
  std::vector<char> text(static_cast<std::size_t>(size), 'x');
  text.back() = '\0';

  const int s = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = load::loopback(static_cast<unsigned>(port));
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 ||
      listen(s, 10) < 0) {
    std::perror("text_server: bind/listen");
    return 1;
  }
  const double end = load::now_seconds() + seconds;
  while (load::now_seconds() < end) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) continue;
    const int ns = accept(s, nullptr, nullptr);
    if (ns < 0) continue;
    send(ns, text.data(), text.size(), MSG_NOSIGNAL);
    close(ns);
  }
  return 0;
}
