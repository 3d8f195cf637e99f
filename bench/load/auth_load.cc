// Load client for the handshake figure. Several worker processes (the
// library keeps process-wide state, so one handshake per process at a time)
// each open connections to 127.0.0.1 one after another until the count or
// the time is used up, and the parent reports connections per second.
//
//   auth_load --port P [--plain] [--conns N] [--procs C] [--seconds S]
//
// Without --plain every connection runs the client side of the mutual
// handshake with the ticket already in the ticket file (krb_sendauth, as
// parley_c does) and then reads the server's text to its end. With --plain
// the same loop sends a framed request of a real one's size and reads the
// text: that is the baseline server's work.
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "krb.h"
#include "load_common.h"

namespace {

struct Counts {
  long ok = 0;
  long failed = 0;
};

// Reads the text to the end of the stream; its length, or -1.
long read_text(int s, char *buf, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t r = recv(s, buf + got, size - got, 0);
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<long>(got);
}

bool one_connection(unsigned port, bool plain, std::uint32_t checksum) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  // A bounded wait: a stuck server fails the connection, never the run.
  const timeval limit{5, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in faddr = load::loopback(port);
  bool ok = false;
  if (connect(s, reinterpret_cast<sockaddr *>(&faddr), sizeof faddr) == 0) {
    char buf[1024];
    if (plain) {
      ok = load::send_plain_request(s) && read_text(s, buf, sizeof buf) > 0;
    } else {
      sockaddr_in laddr{};
      socklen_t len = sizeof laddr;
      getsockname(s, reinterpret_cast<sockaddr *>(&laddr), &len);
      ktext ticket;
      msg_dat msg;
      credentials cred;
      des_schedule sched;
      const int st = krb_sendauth(AUTHOPT_MUTUAL, s, &ticket, "parley",
                                  "localhost", nullptr, checksum, &msg, &cred,
                                  sched, &laddr, &faddr, "VERSION9");
      std::memset(&cred, 0, sizeof cred);
      std::memset(sched, 0, sizeof sched);
      if (st == KRB_OK) {
        const long n = read_text(s, buf, sizeof buf);
        ok = n > 8 && std::memcmp(buf, "You are ", 8) == 0;
      }
    }
  }
  close(s);
  return ok;
}

Counts worker(unsigned port, bool plain, long conns, double deadline, int id,
              std::uint32_t run) {
  Counts c;
  for (long i = 0; i < conns && load::now_seconds() < deadline; ++i) {
    // A checksum of its own for every connection, also across runs that
    // follow each other within a second: requests of one client in one
    // second with the same checksum are the same request, and the server
    // refuses it again as a replay.
    const auto checksum = run + (static_cast<std::uint32_t>(id) << 24) +
                          static_cast<std::uint32_t>(i);
    if (one_connection(port, plain, checksum))
      ++c.ok;
    else
      ++c.failed;
  }
  return c;
}

}  // namespace

int main(int argc, char **argv) {
  const long port = load::option_long(argc, argv, "--port", 0);
  const bool plain = load::flag(argc, argv, "--plain");
  const long conns = load::option_long(argc, argv, "--conns", 2000);
  const long procs = load::option_long(argc, argv, "--procs", 1);
  const long seconds = load::option_long(argc, argv, "--seconds", 20);
  if (port <= 0 || conns <= 0 || procs <= 0 || procs > 64 || seconds <= 0) {
    std::fprintf(stderr,
                 "usage: auth_load --port P [--plain] [--conns N] [--procs C] "
                 "[--seconds S]\n");
    return 2;
  }
  krb_debug = 0;  // the progress lines would be the figure otherwise

  // Where this run's checksums start: its own, so that two runs in one
  // second do not send the same requests.
  std::uint32_t run = 0;
  if (getrandom(&run, sizeof run, 0) != static_cast<ssize_t>(sizeof run))
    run = static_cast<std::uint32_t>(getpid()) << 8;
  const double start = load::now_seconds();
  const double deadline = start + static_cast<double>(seconds);
  std::vector<int> pipes;
  for (long p = 0; p < procs; ++p) {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      close(fds[0]);
      const long share = conns / procs + (p < conns % procs ? 1 : 0);
      Counts c = worker(static_cast<unsigned>(port), plain, share, deadline,
                        static_cast<int>(p), run);
      (void)!write(fds[1], &c, sizeof c);
      _exit(0);
    }
    close(fds[1]);
    pipes.push_back(fds[0]);
  }
  Counts total;
  for (int fd : pipes) {
    Counts c;
    if (read(fd, &c, sizeof c) == static_cast<ssize_t>(sizeof c)) {
      total.ok += c.ok;
      total.failed += c.failed;
    }
    close(fd);
  }
  while (wait(nullptr) > 0) {
  }
  const double elapsed = load::now_seconds() - start;
  std::printf("%.1f conn/s ok %ld failed %ld seconds %.3f\n",
              static_cast<double>(total.ok) / elapsed, total.ok, total.failed,
              elapsed);
  return total.failed == 0 && total.ok > 0 ? 0 : 1;
}
