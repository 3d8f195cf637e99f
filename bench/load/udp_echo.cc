// The baseline for the KDC figures: a UDP server on 127.0.0.1 that sends
// every datagram back to its sender. It is built the way parley_kdc serves,
// so that the ratio measures the KDC's own work: --processes N processes on
// one port (SO_REUSEPORT), each taking the datagrams waiting in groups with
// recvmmsg and sending the group's answers with one sendmmsg.
//
//   udp_echo --port P [--processes N] [--seconds S]
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "load_common.h"

namespace {

constexpr unsigned kGroup = 32;  // datagrams taken per recvmmsg
constexpr std::size_t kMaxDatagram = 2048;

volatile sig_atomic_t stop = 0;

int bound_socket(unsigned port, bool shared) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (s < 0) return -1;
  const int on = 1;
  if (shared && setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
    return -1;
  sockaddr_in a = load::loopback(port);
  if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) return -1;
  return s;
}

void echo(int s, double end) {
  static unsigned char bufs[kGroup][kMaxDatagram];
  sockaddr_in from[kGroup];
  iovec iov[kGroup];
  mmsghdr in[kGroup], out[kGroup];
  while (!stop && load::now_seconds() < end) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) continue;
    for (unsigned i = 0; i < kGroup; ++i) {
      iov[i] = {bufs[i], sizeof bufs[i]};
      in[i] = {};
      in[i].msg_hdr.msg_name = &from[i];
      in[i].msg_hdr.msg_namelen = sizeof from[i];
      in[i].msg_hdr.msg_iov = &iov[i];
      in[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = recvmmsg(s, in, kGroup, 0, nullptr);
    if (n <= 0) continue;
    for (int i = 0; i < n; ++i) {
      out[i] = in[i];
      iov[i].iov_len = in[i].msg_len;
    }
    sendmmsg(s, out, static_cast<unsigned>(n), 0);
  }
}

}  // namespace

int main(int argc, char **argv) {
  const long port = load::option_long(argc, argv, "--port", 0);
  const long processes = load::option_long(argc, argv, "--processes", 1);
  const double seconds =
      static_cast<double>(load::option_long(argc, argv, "--seconds", 120));
  if (port <= 0 || processes < 1 || processes > 64) {
    std::fprintf(stderr, "usage: udp_echo --port P [--processes N]\n");
    return 2;
  }
  // Every socket is bound before any process serves, as the KDC's are.
  std::vector<int> sockets;
  for (long i = 0; i < processes; ++i) {
    const int s = bound_socket(static_cast<unsigned>(port), processes > 1);
    if (s < 0) {
      std::perror("udp_echo: socket");
      return 1;
    }
    sockets.push_back(s);
  }
  const double end = load::now_seconds() + seconds;
  std::vector<pid_t> children;
  for (std::size_t i = 1; i < sockets.size(); ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      echo(sockets[i], end);
      _exit(0);
    }
    if (pid > 0) children.push_back(pid);
  }
  // A stop of the parent stops the children too.
  struct sigaction sa {};
  sa.sa_handler = [](int) { stop = 1; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  echo(sockets[0], end);
  for (pid_t c : children) kill(c, SIGTERM);
  for (pid_t c : children) waitpid(c, nullptr, 0);
  return 0;
}
