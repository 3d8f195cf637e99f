// parley_s - the demonstration server: listens on the parley port, and for
// each connection in turn verifies the client's authentication request with
// the service key table, proves itself back, and sends the client one text
// saying who it is (or why its request was refused).
//
// The handshake runs one connection at a time, but no connection waits on
// another's bytes: accepted connections wait in a bounded pending set, each
// with its own deadline, and the handshake runs only on one whose framed
// request has arrived whole (or whose first bytes already decide a refusal,
// or whose client has stopped sending). Its reads then find every byte
// there, and its writes (the proof and the text, a few hundred bytes on a
// fresh connection) fit the socket's send buffer: the connection is made
// non-blocking for its turn, so not even a client that never reads can
// hold the server. A connection whose request has not come by its deadline
// is dropped; when the set is full, the oldest pending one is.
//
// It never ends by itself. A failure that belongs to one connection (an
// aborted accept, an address query, a send, a deadline) is reported and ends
// that connection only; a failure of the listening socket ends the server
// with status 1. When descriptors run out, the set shrinks to what the
// process can hold, one descriptor short, which the key table needs.
//
// Arguments are ignored, but for --help and --version, which answer and end
// without starting the server.
//
// Environment: PARLEY_IO_TIMEOUT, seconds (default 30), the time a connection
// has from its accept to send its request. PARLEY_SPIN_US, microseconds
// (default 100, 0 to 1000; 0 turns it off), bounds how long the server asks
// without sleeping for the next connection or request. PARLEY_REPLAY_CACHE_MB,
// mebibytes (default 32, at least 1): the memory the record of accepted
// authenticators may take; past it, the oldest leave and requests dated at
// or before them are refused as repeats.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame.h"
#include "krb.h"
#include "parley_version.h"
#include "platform.h"
#include "posix_io.h"
#include "printable.h"
#include "secret.h"
#include "status_text.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kService[] = "parley";
constexpr char kVersion[] = "VERSION9";
constexpr char kNoLocalName[] = "*No local name returned by krb_kntoln*";
constexpr std::size_t kMaxPending = 64;
// The kernel's queue holds as many as the pending set: with fewer, a burst of
// connections overflows it, and the overflow waits a second for the
// client's connect retry, good clients among them.
constexpr int kBacklog = static_cast<int>(kMaxPending);
constexpr double kDefaultIoTimeout = 30.0;  // seconds
constexpr double kMaxIoTimeout = 86400.0;
constexpr long kDefaultSpinUs = 100;
constexpr long kMaxSpinUs = 1000;
constexpr int kOutOfDescriptorsWaitMs = 100;

// The per-connection time limit: PARLEY_IO_TIMEOUT when it holds a positive
// number of seconds, otherwise the default.
Clock::duration io_timeout() {
  double seconds = kDefaultIoTimeout;
  if (const char *v = std::getenv("PARLEY_IO_TIMEOUT"); v && *v) {
    char *end = nullptr;
    const double d = std::strtod(v, &end);
    if (end && *end == '\0' && std::isfinite(d) && d > 0 && d <= kMaxIoTimeout)
      seconds = d;
  }
  const auto limit = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(seconds));
  return limit.count() > 0 ? limit : Clock::duration(1);
}

// Before it sleeps in poll, the server asks for a short while, without
// sleeping, whether a socket has become readable: a loopback peer that
// sends to a sleeping process pays for waking it (a switch on each side,
// tens of microseconds on a virtual machine), and under load the next client
// or request is usually closer than that.
// PARLEY_SPIN_US: microseconds, 0 to 1000 (0 turns it off).
std::chrono::microseconds spin_limit() {
  long us = kDefaultSpinUs;
  if (const char *v = std::getenv("PARLEY_SPIN_US"); v && *v) {
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(v, &end, 10);
    if (errno == 0 && end && *end == '\0' && n >= 0 && n <= kMaxSpinUs) us = n;
  }
  return std::chrono::microseconds(us);
}

// The replay cache's memory limit: PARLEY_REPLAY_CACHE_MB when it holds a
// whole number of mebibytes from 1 to 65536; otherwise the library's default.
void set_replay_cache_limit() {
  const char *v = std::getenv("PARLEY_REPLAY_CACHE_MB");
  if (!v || !*v) return;
  char *end = nullptr;
  errno = 0;
  const long n = std::strtol(v, &end, 10);
  if (errno == 0 && end && *end == '\0' && n >= 1 && n <= 65536)
    krb_replay_cache_set_limit(static_cast<std::uint64_t>(n) << 20);
}

// Accept failures that leave the listening socket unusable; every other one
// (an aborted or reset connection, a network error, a signal, exhausted
// descriptors or memory) concerns one pending connection.
bool listening_socket_broken(int err) {
  return err == EBADF || err == EINVAL || err == ENOTSOCK || err == EFAULT ||
         err == EOPNOTSUPP;
}

bool out_of_resources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

bool would_block(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;
}

// Closes a descriptor on every way out.
struct Descriptor {
  int fd;
  explicit Descriptor(int d) : fd(d) {}
  ~Descriptor() {
    if (fd >= 0) soclose(fd);
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
};

// A connection's two ends, asked for as soon as it is accepted: a client
// that resets its connection later still has its failure reported.
struct Ends {
  sockaddr_in peer;
  sockaddr_in self;
};

bool query_ends(int ns, Ends &ends) {
  socklen_t namelen = sizeof ends.peer;
  if (getpeername(ns, reinterpret_cast<sockaddr *>(&ends.peer), &namelen) < 0) {
    std::printf("getpeername\n");
    return false;
  }
  namelen = sizeof ends.self;
  if (getsockname(ns, reinterpret_cast<sockaddr *>(&ends.self), &namelen) < 0) {
    std::printf("getsockname\n");
    return false;
  }
  return true;
}

// One connection's turn, from the handshake to the answer text. The
// connection holds its whole request (or what decides its refusal), so
// nothing here waits on the client.
void serve(int ns, Ends ends) {
  // Non-blocking since its accept.
  const Descriptor conn(ns);
  sockaddr_in &peername = ends.peer;
  sockaddr_in &myname = ends.self;

  char instance[NAME_SZ] = "*";
  char version[9] = {};
  ktext clt_ticket;
  auth_dat auth_data;
  des_schedule sched;
  // The session key sits in the verified data and its schedule.
  krb::WipeOnExit wipe_auth(auth_data), wipe_sched(sched);
  std::memset(&auth_data, 0, sizeof auth_data);

  errno = 0;
  const int status =
      krb_recvauth(AUTHOPT_MUTUAL, ns, &clt_ticket, kService, instance,
                   &peername, &myname, &auth_data, "", sched, version);
  const int saved_errno = errno;

  char retbuf[512];
  if (status != KRB_OK) {
    char text[128];
    krb::handshake_status_text(status, saved_errno, text, sizeof text);
    std::printf("Kerberos error: %s\n", text);
    std::snprintf(retbuf, sizeof retbuf, "Kerberos error: %s\n", text);
  } else {
    if (std::memcmp(version, kVersion, 8) != 0) {
      char shown[sizeof version];
      krb::printable(version, shown, sizeof shown);
      std::printf("Version mismatch: '%s' isn't '%s'", shown, kVersion);
    }
    char lname[NAME_SZ] = {};
    // The fallback does not fit lname; point at it instead.
    const char *local =
        krb_kntoln(&auth_data, lname) == KRB_OK ? lname : kNoLocalName;
    std::snprintf(
        retbuf, sizeof retbuf,
        "You are %.20s.%.20s@%.20s (local name %s),\n at address "
        "%s, version %s, cksum %ld\n",
        auth_data.pname, auth_data.pinst, auth_data.prealm, local,
        plat_inet_ntoa(peername.sin_addr.s_addr), version,
        static_cast<long>(static_cast<std::int32_t>(auth_data.checksum)));
  }

  // The reports are out before the client can see the answer.
  std::fflush(stdout);
  const int len = static_cast<int>(std::strlen(retbuf)) + 1;
  const ssize_t count =
      send(ns, retbuf, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  if (count < 0) {
    std::printf("send\n");
  } else if (count != len) {
    std::printf("write count incorrect: %d != %d\n", static_cast<int>(count),
                len);
  }
}

// Accepted connections waiting for their requests, oldest first. They all
// have the same time limit, so the oldest is also the first due.
class PendingSet {
 public:
  struct Entry {
    int fd;
    Ends ends;
    Clock::time_point deadline;
  };

  std::size_t size() const { return count_; }
  std::size_t capacity() const { return capacity_; }
  bool full() const { return count_ >= capacity_; }
  const Entry &operator[](std::size_t i) const { return items_[i]; }

  void add(const Entry &e) { items_[count_++] = e; }

  // Takes entry i out of the set; the caller owns its descriptor.
  int take(std::size_t i) {
    const int fd = items_[i].fd;
    for (std::size_t j = i + 1; j < count_; ++j) items_[j - 1] = items_[j];
    --count_;
    return fd;
  }

  void drop(std::size_t i, const char *why) {
    const std::uint32_t addr = items_[i].ends.peer.sin_addr.s_addr;
    soclose(take(i));
    std::printf("connection from %s %s\n", plat_inet_ntoa(addr), why);
  }

  // Descriptors have run out with this many connections held: keep the set
  // one short of that, which leaves one descriptor free, for the next accept
  // (whose newcomer then takes the oldest one's place) or for the key table
  // that the handshake opens.
  void shrink_to_fit() {
    capacity_ = count_ > 1 ? count_ - 1 : 1;
    while (count_ > 0 && count_ >= capacity_)
      drop(0, "dropped: out of descriptors");
  }

 private:
  std::array<Entry, kMaxPending> items_{};
  std::size_t count_ = 0;
  std::size_t capacity_ = kMaxPending;
};

// Whether connection fd can have its turn now: its request has arrived, or
// what has arrived already decides the refusal, or the client has stopped
// sending (the handshake then reads what there is and reports it). When it
// must wait, the socket is told to wake the poll only when the bytes still
// missing are there.
bool request_ready(int fd, short revents) {
  if (revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
  unsigned char head[krb::kMaxFrame];
  const ssize_t n = recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return !would_block(errno);
  if (n == 0) return true;  // end of the stream
  const krb::FrameNeed need = krb::frame_need(
      std::span<const unsigned char>(head, static_cast<std::size_t>(n)));
  if (need.ready) return true;
  const int lowat = static_cast<int>(need.bytes);
  setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat);
  return false;
}

int poll_timeout_ms(const PendingSet &pending, Clock::time_point now) {
  if (pending.size() == 0) return -1;
  const auto left = pending[0].deadline - now;
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so that the wake finds the deadline passed.
  return static_cast<int>(
      std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Polls, first for up to `spin` without sleeping.
int wait_for_events(pollfd *fds, nfds_t n, int timeout_ms,
                    std::chrono::microseconds spin) {
  if (spin.count() > 0 && timeout_ms != 0) {
    const auto end = Clock::now() + spin;
    do {
      const int r = poll(fds, n, 0);
      if (r != 0) return r;
    } while (Clock::now() < end);
  }
  return poll(fds, n, timeout_ms);
}

class Server {
 public:
  Server(int listener, Clock::duration limit, std::chrono::microseconds spin)
      : s_(listener), limit_(limit), spin_(spin) {}

  // Returns only when the listening socket has failed.
  int run() {
    for (;;) {
      fds_[0] = {s_, out_of_descriptors_ ? short{0} : short{POLLIN}, 0};
      const std::size_t held = pending_.size();
      for (std::size_t i = 0; i < held; ++i)
        fds_[i + 1] = {pending_[i].fd, POLLIN | POLLRDHUP, 0};
      int timeout = poll_timeout_ms(pending_, Clock::now());
      if (out_of_descriptors_ &&
          (timeout < 0 || timeout > kOutOfDescriptorsWaitMs))
        timeout = kOutOfDescriptorsWaitMs;
      const int r = wait_for_events(fds_.data(), held + 1, timeout, spin_);
      if (r < 0 && errno != EINTR) {
        _perror("parley_s: poll");
        return 1;
      }
      out_of_descriptors_ = false;
      if (r > 0) serve_ready(held);
      drop_overdue();
      if (fds_[0].revents & (POLLERR | POLLNVAL)) {
        std::printf("getpeername\n");
        return 1;
      }
      if (fds_[0].revents & POLLIN) {
        if (!accept_waiting()) return 1;
      }
      // Each connection's report is visible at once, also when the output
      // is a file.
      std::fflush(stdout);
    }
  }

 private:
  // Gives their turns to the connections that can have them, in the order
  // they came. fds_[1..held] matches pending_ as the poll saw it.
  void serve_ready(std::size_t held) {
    std::size_t at = 0;  // position in pending_ of the entry for fds_[i]
    const auto now = Clock::now();
    for (std::size_t i = 1; i <= held; ++i) {
      if (fds_[i].revents == 0) {
        ++at;
        continue;
      }
      // Whatever came after the deadline, the connection's time is up: the
      // limit runs from the accept, not from its latest bytes.
      if (pending_[at].deadline <= now) {
        pending_.drop(at, "timed out");
        continue;
      }
      if (!request_ready(fds_[i].fd, fds_[i].revents)) {
        ++at;
        continue;
      }
      // The low-water mark stays: the handshake's reads do not wait, so it
      // no longer matters.
      const Ends ends = pending_[at].ends;
      serve(pending_.take(at), ends);
    }
  }

  void drop_overdue() {
    const auto now = Clock::now();
    while (pending_.size() > 0 && pending_[0].deadline <= now)
      pending_.drop(0, "timed out");
  }

  // Accepts what the listen queue holds. False when the listening socket
  // has failed.
  bool accept_waiting() {
    for (int i = 0; i <= kBacklog; ++i) {
      // Non-blocking from the start: nothing waits on a pending connection,
      // and its turn must not either.
      const int ns =
          accept4(s_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (ns >= 0) {
        Ends ends;
        if (!query_ends(ns, ends)) {
          soclose(ns);
          continue;
        }
        // Room for the newcomer: the set keeps the youngest.
        if (pending_.full()) pending_.drop(0, "dropped: too many pending");
        pending_.add({ns, ends, Clock::now() + limit_});
        short_reported_ = false;
        continue;
      }
      const int err = errno;
      if (would_block(err)) return true;
      if (err == EINTR) continue;
      // The failed accept shows as the failed peer query that follows it
      // (once, while descriptors stay short).
      if (!out_of_resources(err) || !short_reported_)
        std::printf("getpeername\n");
      if (listening_socket_broken(err)) return false;
      if (out_of_resources(err)) {
        short_reported_ = true;
        if ((err == EMFILE || err == ENFILE) && pending_.size() > 0) {
          pending_.shrink_to_fit();
          continue;
        }
        // Nothing of ours to give back: wait a moment instead of spinning.
        out_of_descriptors_ = true;
        return true;
      }
    }
    return true;
  }

  int s_;
  Clock::duration limit_;
  std::chrono::microseconds spin_;
  PendingSet pending_;
  std::array<pollfd, kMaxPending + 1> fds_{};
  bool out_of_descriptors_ = false;
  bool short_reported_ = false;
};

constexpr char kHelp[] =
    "parley_s: the parley demonstration server. Listens on the parley TCP\n"
    "port on every interface and answers each client in turn: it verifies\n"
    "the client's request with the service key table, proves itself back,\n"
    "and sends one text saying who the client is (or why it was refused).\n"
    "Other arguments are ignored; it runs until it is stopped.\n"
    "Usage: parley_s\n"
    "\n"
    "Options:\n"
    "  -h,--help   Print this help message and exit\n"
    "  --version   Display program version information and exit\n"
    "\n"
    "Files: krb.cnf and services in /etc, or in the directory named by ETC;\n"
    "the key table /etc/srvtab (ETC moves it too).\n"
    "Environment: PARLEY_IO_TIMEOUT, the seconds a connection has to send\n"
    "its request (default 30); PARLEY_SPIN_US, the microseconds it polls\n"
    "before it sleeps (default 100, 0 to 1000); PARLEY_REPLAY_CACHE_MB, the\n"
    "mebibytes its record of accepted requests may take (default 32);\n"
    "PARLEY_PORT_FILE, a file to write the port number to once it listens\n"
    "(with a services entry of port 0, the kernel chooses the port).\n"
    "Exit status: 1 when the listening socket fails; it has no successful\n"
    "end.\n";

// PARLEY_PORT_FILE names where whoever started the server learns the port
// it listens on: the services entry may say port 0, the kernel's choice.
// False, with the reason on standard error, when it cannot be written.
bool write_port_file(int s) {
  const char *path = std::getenv("PARLEY_PORT_FILE");
  if (!path || !*path) return true;
  std::uint16_t port = 0;
  std::string error;
  if (plat::write_port_file(path, s, port, error)) return true;
  std::fprintf(stderr, "parley_s: PARLEY_PORT_FILE %s\n", error.c_str());
  return false;
}

// --help or --version as the first argument: answers it and gives the exit
// status; -1 otherwise.
int answer_help(int argc, char **argv) {
  if (argc < 2) return -1;
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("parley_s %s\n", PARLEY_VERSION_STRING);
    return 0;
  }
  return -1;
}

}  // namespace

int main(int argc, char **argv) {
  if (int rc = answer_help(argc, argv); rc >= 0) return rc;
  // A client that closes early must not kill the server through a write.
  signal(SIGPIPE, SIG_IGN);

  const servent *sp = plat_getservbyname(kService, "tcp");
  if (!sp) {
    std::fprintf(stderr, "unknown service %s/tcp; check /etc/services\n",
                 kService);
    return 1;
  }
  // A request captured before this start is not taken after it; the port
  // is bound only once the clock has passed the start's second, so that
  // every client's request is dated after it.
  set_replay_cache_limit();
  krb_replay_cache_start();

  sockaddr_in myname;
  std::memset(&myname, 0, sizeof myname);
  myname.sin_port = static_cast<in_port_t>(sp->s_port);
  myname.sin_family = AF_INET;

  const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) {
    std::printf("parley_s: socket");
    return 1;
  }
  // A restarted server can bind again at once, while connections of the
  // previous one are still in TIME_WAIT.
  const int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(s, reinterpret_cast<const sockaddr *>(&myname), sizeof myname) < 0) {
    std::printf("parley_s: bind");
    return 1;
  }
  if (listen(s, kBacklog) < 0) {
    _perror("parley_s: listen");
    return 1;
  }
  if (!write_port_file(s)) return 1;
  // Inherited by every accepted connection. The server writes the proof
  // and then the text and closes, waiting for nothing in between: corked,
  // the two leave with the close in one segment (the same bytes), and the
  // client wakes once for both. TCP_NODELAY keeps anything that is pushed
  // early from waiting for the client's delayed acknowledgement.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(s, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  // Likewise inherited: a pending connection wakes the poll only once the
  // protocol version has come.
  const int lowat = 8;
  setsockopt(s, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat);
  Server server(s, io_timeout(), spin_limit());
  return server.run();
}
