// The baseline for the handshake figure: a TCP server on 127.0.0.1 that
// serves connections the way parley_s does, without the authentication:
// accepted connections wait together in a poll set, and a connection whose
// whole framed request has arrived (the same frame rule as parley_s) is
// read, answered with one text of a given size, and closed.
//
//   text_server --port P --size BYTES [--seconds S]
//
// It stops by itself after S seconds (default 120) so that a forgotten one
// does not linger.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "load_common.h"
#include "frame.h"

namespace {

constexpr std::size_t kMaxPending = 64;

struct Pending {
  int fd;
  double deadline;
};

// True when the connection is done with (answered or given up), false
// while its request is still on the way.
bool serve_if_ready(int fd, const std::vector<char> &text) {
  unsigned char head[krb::kMaxFrame];
  const ssize_t n = recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return true;  // closed or failed
  const auto need = krb::frame_need(
      std::span<const unsigned char>(head, static_cast<std::size_t>(n)));
  if (!need.ready) return false;
  (void)!recv(fd, head, static_cast<std::size_t>(n), MSG_DONTWAIT);
  send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  return true;
}

}  // namespace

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

  const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = load::loopback(static_cast<unsigned>(port));
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 ||
      listen(s, static_cast<int>(kMaxPending)) < 0) {
    std::perror("text_server: bind/listen");
    return 1;
  }
  const double end = load::now_seconds() + seconds;
  std::vector<Pending> pending;
  std::vector<pollfd> fds;
  while (load::now_seconds() < end) {
    fds.assign(1, pollfd{s, POLLIN, 0});
    for (const Pending &p : pending) fds.push_back({p.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 500) <= 0) continue;
    const double now = load::now_seconds();
    std::vector<Pending> still;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      const bool done =
          (fds[i + 1].revents != 0 && serve_if_ready(pending[i].fd, text)) ||
          pending[i].deadline <= now;
      if (done)
        close(pending[i].fd);
      else
        still.push_back(pending[i]);
    }
    pending.swap(still);
    while ((fds[0].revents & POLLIN) && pending.size() < kMaxPending) {
      const int ns = accept4(s, nullptr, nullptr, SOCK_NONBLOCK);
      if (ns < 0) break;
      pending.push_back({ns, now + 5.0});
    }
  }
  return 0;
}
