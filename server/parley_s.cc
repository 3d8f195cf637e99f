// parley_s - the demonstration server: listens on the parley port, and for
// each connection in turn verifies the client's authentication request with
// the service key table, proves itself back, and sends the client one text
// saying who it is (or why its request was refused).
//
// It never ends by itself. A failure that belongs to one connection (an
// aborted accept, an address query, a send, an I/O time limit) is reported
// and ends that connection only; a failure of the listening socket ends the
// server with status 1.
//
// Environment: PARLEY_IO_TIMEOUT, seconds (default 30), bounds the time that
// one connection may take, from its accept to its answer, so that a silent
// or slow client cannot hold the one-at-a-time server. PARLEY_SPIN_US,
// microseconds (default 100, 0 to 1000; 0 turns it off), bounds how long the
// server asks without sleeping for the next connection or request.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "krb.h"
#include "platform.h"
#include "secret.h"

namespace {

constexpr char kService[] = "parley";
constexpr char kVersion[] = "VERSION9";
constexpr char kNoLocalName[] = "*No local name returned by krb_kntoln*";
constexpr int kBacklog = 10;
constexpr double kDefaultIoTimeout = 30.0;  // seconds
constexpr double kMaxIoTimeout = 86400.0;
constexpr long kDefaultSpinUs = 100;
constexpr long kMaxSpinUs = 1000;

// The per-connection time limit: PARLEY_IO_TIMEOUT when it holds a positive
// number of seconds, otherwise the default.
timeval io_timeout() {
  double seconds = kDefaultIoTimeout;
  if (const char *v = std::getenv("PARLEY_IO_TIMEOUT"); v && *v) {
    char *end = nullptr;
    const double d = std::strtod(v, &end);
    if (end && *end == '\0' && std::isfinite(d) && d > 0 && d <= kMaxIoTimeout)
      seconds = d;
  }
  timeval tv;
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((seconds - std::floor(seconds)) * 1e6);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  return tv;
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

bool timed_out(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;
}

// The whole turn of a connection has a deadline as well as each read and
// write: a client that sends a byte now and then would otherwise pass every
// per-call limit. When the timer fires, the connection is shut down, which
// ends any read or write on it at once.
volatile sig_atomic_t deadline_fd = -1;
volatile sig_atomic_t deadline_passed = 0;

extern "C" void on_deadline(int) {
  const int saved = errno;
  if (deadline_fd >= 0) shutdown(deadline_fd, SHUT_RDWR);
  deadline_passed = 1;
  errno = saved;
}

class Deadline {
 public:
  Deadline(int fd, const timeval &limit) {
    deadline_passed = 0;
    deadline_fd = fd;
    itimerval t{};
    t.it_value = limit;
    setitimer(ITIMER_REAL, &t, nullptr);
  }
  ~Deadline() {
    // Disarmed before the descriptor is closed and its number reused.
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    deadline_fd = -1;
  }
  Deadline(const Deadline &) = delete;
  Deadline &operator=(const Deadline &) = delete;
  bool passed() const { return deadline_passed != 0; }
};

// Before the accept and before the request is read, the server asks for a
// short while, without sleeping, whether the socket has become readable: a
// loopback peer that sends to a sleeping process pays for waking it (a
// switch on each side, tens of microseconds on a virtual machine), and under
// load the next client or request is usually closer than that. After the
// limit the call sleeps as before; the same calls run in the same order.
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

// Returns once fd is readable or in error (the caller's call then sees
// which), or when the limit has passed.
void spin_until_readable(int fd, std::chrono::microseconds limit) {
  if (limit.count() <= 0) return;
  const auto end = std::chrono::steady_clock::now() + limit;
  pollfd p{fd, POLLIN, 0};
  do {
    if (poll(&p, 1, 0) != 0) return;
  } while (std::chrono::steady_clock::now() < end);
}

// The text of a handshake status. Besides the protocol's codes (0 to 255)
// the handshake passes on stream failures: a negative result of a failed
// write, or an error number above the table.
void status_text(int status, int saved_errno, char *out, std::size_t size) {
  if (status >= 0 && status <= 255) {
    std::snprintf(out, size, "%s", krb_err_txt[status]);
  } else if (status > 255) {
    std::snprintf(out, size, "stream error: %s", std::strerror(status));
  } else if (saved_errno != 0) {
    std::snprintf(out, size, "stream error: %s", std::strerror(saved_errno));
  } else {
    std::snprintf(out, size, "stream error");
  }
}

// Closes the accepted connection on every way out of its turn.
struct Connection {
  int fd;
  ~Connection() {
    if (fd >= 0) soclose(fd);
  }
};

// One connection's turn, from the address queries to the answer text.
// The per-call I/O time limits and TCP_NODELAY are set on the listening
// socket, and every accepted connection inherits them.
void serve(int ns, sockaddr_in &peername, socklen_t namelen,
           const timeval &limit, std::chrono::microseconds spin) {
  Connection conn{ns};
  const Deadline deadline(ns, limit);

  if (getpeername(ns, reinterpret_cast<sockaddr *>(&peername), &namelen) < 0) {
    std::printf("getpeername\n");
    return;
  }
  sockaddr_in myname;
  namelen = sizeof myname;
  if (getsockname(ns, reinterpret_cast<sockaddr *>(&myname), &namelen) < 0) {
    std::printf("getsockname\n");
    return;
  }

  char instance[NAME_SZ] = "*";
  char version[9] = {};
  ktext clt_ticket;
  auth_dat auth_data;
  des_schedule sched;
  // The session key sits in the verified data and its schedule.
  krb::WipeOnExit wipe_auth(auth_data), wipe_sched(sched);
  std::memset(&auth_data, 0, sizeof auth_data);

  spin_until_readable(ns, spin);
  errno = 0;
  const int status =
      krb_recvauth(AUTHOPT_MUTUAL, ns, &clt_ticket, kService, instance,
                   &peername, &myname, &auth_data, "", sched, version);
  const int saved_errno = errno;

  if (status != KRB_OK && (timed_out(saved_errno) || deadline.passed())) {
    std::printf("connection from %s timed out\n",
                plat_inet_ntoa(peername.sin_addr.s_addr));
    return;
  }

  char retbuf[512];
  if (status != KRB_OK) {
    char text[128];
    status_text(status, saved_errno, text, sizeof text);
    std::printf("Kerberos error: %s\n", text);
    std::snprintf(retbuf, sizeof retbuf, "Kerberos error: %s\n", text);
  } else {
    if (std::memcmp(version, kVersion, 8) != 0)
      std::printf("Version mismatch: '%s' isn't '%s'", version, kVersion);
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
  if (count < 0 && deadline.passed()) {
    std::printf("connection from %s timed out\n",
                plat_inet_ntoa(peername.sin_addr.s_addr));
  } else if (count < 0) {
    std::printf("send\n");
  } else if (count != len) {
    std::printf("write count incorrect: %d != %d\n", static_cast<int>(count),
                len);
  }
}

}  // namespace

int main() {
  // A client that closes early must not kill the server through a write.
  signal(SIGPIPE, SIG_IGN);
  struct sigaction alarm_action {};
  alarm_action.sa_handler = on_deadline;
  sigemptyset(&alarm_action.sa_mask);
  // Other calls (the log on standard output, the key table) just go on; the
  // shut-down connection ends whatever waits on it.
  alarm_action.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &alarm_action, nullptr);

  const servent *sp = plat_getservbyname(kService, "tcp");
  if (!sp) {
    std::fprintf(stderr, "unknown service %s/tcp; check /etc/services\n",
                 kService);
    return 1;
  }
  sockaddr_in myname;
  std::memset(&myname, 0, sizeof myname);
  myname.sin_port = static_cast<in_port_t>(sp->s_port);
  myname.sin_family = AF_INET;

  const int s = socket(AF_INET, SOCK_STREAM, 0);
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
  // Inherited by every accepted connection. The server writes the proof
  // and then the text and closes, waiting for nothing in between: corked,
  // the two leave with the close in one segment (the same bytes), and the
  // client wakes once for both. TCP_NODELAY keeps anything that is pushed
  // early from waiting for the client's delayed acknowledgement.
  const timeval limit = io_timeout();
  const std::chrono::microseconds spin = spin_limit();
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(s, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  for (;;) {
    sockaddr_in peername;
    socklen_t namelen = sizeof peername;
    spin_until_readable(s, spin);
    const int ns = accept(s, reinterpret_cast<sockaddr *>(&peername), &namelen);
    if (ns < 0) {
      const int err = errno;
      // A signal, or the receive time limit that the listening socket
      // carries for its connections: no connection came, so wait again.
      if (err == EINTR || timed_out(err)) continue;
      // The failed accept shows as the failed peer query that follows it.
      std::printf("getpeername\n");
      std::fflush(stdout);
      if (listening_socket_broken(err)) return 1;
      // Give exhausted resources a moment instead of spinning on them.
      if (out_of_resources(err))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    serve(ns, peername, namelen, limit, spin);
    // Each connection's report is visible at once, also when the output is
    // a file.
    std::fflush(stdout);
  }
}
