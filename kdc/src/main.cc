// parley_kdc: the realm's key distribution centre. A thin UDP loop around
// the request handler: one thread per process, one group of datagrams at a
// time (kdc::RequestGroup); with
// --workers N, N such processes share the port (SO_REUSEPORT), each with its
// own socket and its own database connection, and the kernel spreads the
// clients over them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "constants.h"
#include "daemon.h"
#include "database.h"
#include "db_backend.h"
#include "handler.h"
#include "kdc_log.h"
#include "kdc_metrics.h"
#include "krb.h"
#include "parley_version.h"
#include "platform.h"
#include "posix_io.h"
#include "printable.h"
#include "secret.h"
#include "tool_common.h"

namespace {

volatile std::sig_atomic_t stop_signal = 0;
volatile std::sig_atomic_t reload_signal = 0;

extern "C" void on_stop(int sig) {
  stop_signal = sig;
}
extern "C" void on_reload(int) {
  reload_signal = 1;
}

// Largest datagram taken in; anything longer is not a request of ours.
constexpr std::size_t kMaxDatagram = 2048;

struct Options : kdc::DaemonOptions {
  int workers = 1;
  int cache_mb = static_cast<int>(kdc::kDefaultCacheBytes >> 20);
};

// What --metrics counts: a block per process in memory all of them share
// (mapped before the workers fork), each process adding to its own.
kdc::KdcMetrics metrics;

// The --metrics file, written by the first process: all processes' counts,
// every 10 s and once more at exit.
struct MetricsFile {
  using Clock = parley::daemon::metrics::Schedule::Clock;
  parley::daemon::metrics::File file;
  parley::daemon::metrics::Schedule schedule{Clock::now()};

  bool on() const { return file.on(); }
  int wait_ms() const { return on() ? schedule.wait_ms(Clock::now()) : -1; }
  void write_if_due() {
    if (on() && schedule.due(Clock::now())) write();
  }
  void write() {
    file.write(metrics.text());
    schedule.written(Clock::now());
  }
};

// The log lines of one group of datagrams, written with one write: a line
// each written and flushed alone cost a system call per request.
class GroupLog {
 public:
  explicit GroupLog(std::FILE *out) : out_(out) {}
  ~GroupLog() { flush(); }
  GroupLog(const GroupLog &) = delete;
  GroupLog &operator=(const GroupLog &) = delete;

  void add(const sockaddr_in &from, const kdc::RequestLog &log, bool replied) {
    // The time is formatted once a second, not once a line.
    const std::time_t now = plat_time();
    if (now != when_time_ || when_[0] == 0) {
      std::tm tm{};
      gmtime_r(&now, &tm);
      std::strftime(when_, sizeof when_, "%Y-%m-%dT%H:%M:%SZ", &tm);
      when_time_ = now;
    }
    const char *when = when_;
    char addr[INET_ADDRSTRLEN];
    dotted(from.sin_addr, addr);
    const char *kind = log.type == AUTH_MSG_KDC_REQUEST    ? "AS"
                       : log.type == AUTH_MSG_APPL_REQUEST ? "TGS"
                                                           : "?";
    const char *client = log.client[0] ? log.client : "-";
    const char *service = log.service[0] ? log.service : "-";
    char line[kLine];
    std::size_t len = 0;
    if (log.status == KRB_OK) {
      // The line of every answered request, put together by hand: the
      // general formatter took a twentieth of a request's instructions.
      char life[4];
      const auto [end, ec] = std::to_chars(life, life + sizeof life, log.life);
      const std::string_view parts[] = {
          when,
          " ",
          addr,
          " ",
          kind,
          " ",
          client,
          " ",
          service,
          " OK life ",
          std::string_view(life, ec == std::errc{} ? end - life : 0),
          "\n"};
      for (std::string_view part : parts) {
        const std::size_t n = std::min(part.size(), sizeof line - 1 - len);
        std::memcpy(line + len, part.data(), n);
        len += n;
      }
    } else {
      const int n = std::snprintf(
          line, sizeof line, "%s %s %s %s %s %s %d %s%s%s\n", when, addr, kind,
          client, service, replied ? "ERROR" : "DROPPED", log.status,
          krb_err_txt[log.status & 0xff], log.reason[0] ? ": " : "",
          log.reason);
      if (n < 0) return;
      len = static_cast<std::size_t>(n);
    }
    // A line longer than the buffer is cut, keeping its newline (a whole
    // line ends with one already).
    len = std::min(len, sizeof line - 1);
    if (len == 0) return;
    line[len - 1] = '\n';
    if (used_ + len > sizeof text_) flush();
    std::memcpy(text_ + used_, line, len);
    used_ += len;
  }

  // Writes what the groups logged (before anything else writes to the log).
  void flush() {
    if (used_ > 0) std::fwrite(text_, 1, used_, out_);
    used_ = 0;
    held_ = false;
    std::fflush(out_);
  }

  // Between the groups of a steady stream: the lines wait for a few more
  // groups (a write each group was a system call per group), but never
  // longer than kHoldLines. The loop flushes before it waits.
  void flush_if_due() {
    if (used_ == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (!held_) {
      held_ = true;
      held_since_ = now;
    }
    if (used_ >= sizeof text_ / 2 || now - held_since_ >= kHoldLines) flush();
  }

 private:
  static constexpr std::size_t kLine = 512;
  static constexpr auto kHoldLines = std::chrono::milliseconds(20);

  // The dotted form of an IPv4 address (inet_ntop formats it with sprintf).
  static void dotted(in_addr a, char out[INET_ADDRSTRLEN]) {
    const auto *b = reinterpret_cast<const unsigned char *>(&a.s_addr);
    char *p = out;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) *p++ = '.';
      p = std::to_chars(p, out + INET_ADDRSTRLEN - 1, b[i]).ptr;
    }
    *p = '\0';
  }

  bool held_ = false;
  std::chrono::steady_clock::time_point held_since_{};
  std::FILE *out_;
  std::time_t when_time_ = 0;
  char when_[32] = {};
  char text_[16 * 1024];
  std::size_t used_ = 0;
};

int bind_socket(const Options &o, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, o.address.c_str(), &a.sin_addr) != 1) {
    std::fprintf(stderr, "parley_kdc: %s: not an IPv4 address\n",
                 o.address.c_str());
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    _perror("parley_kdc: socket");
    return -1;
  }
  const int on = 1;
  if (o.workers > 1 &&
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    _perror("parley_kdc: SO_REUSEPORT");
    soclose(fd);
    return -1;
  }
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
    char text[96];
    std::snprintf(text, sizeof text, "parley_kdc: bind %s port %u",
                  o.address.c_str(), static_cast<unsigned>(port));
    _perror(text);
    soclose(fd);
    return -1;
  }
  return fd;
}

// Datagrams are taken from the socket and answered in groups: one recvmmsg
// takes up to kGroup of those waiting, one sendmmsg sends their answers, and
// one write logs them, so that a busy KDC makes three system calls a group
// rather than three a request. The loop owns two (Groups, on the heap: too
// large for the stack): on PostgreSQL the next group is taken, and its
// look-ups sent, before this one is answered.
constexpr unsigned kGroup = 32;
static_assert(kGroup <= kdc::RequestGroup::kMaxGroup);

struct Group {
  unsigned char in[kGroup][kMaxDatagram];
  sockaddr_in from[kGroup];
  iovec in_iov[kGroup];
  mmsghdr in_msg[kGroup];
  ktext reply[kGroup];
  iovec out_iov[kGroup];
  mmsghdr out_msg[kGroup];
  kdc::RequestLog log[kGroup];
  bool replied[kGroup];
  bool ignored[kGroup];  // not IPv4: neither answered nor logged
  kdc::RequestNames names[kGroup];
  kdc::PrincipalName lookups[2 * kGroup];
  std::chrono::steady_clock::time_point taken;  // for the latency counted
};
struct Groups {
  Group at[2];
};

// Takes the datagrams waiting, up to kGroup: how many, 0 when none is
// waiting, -1 on a fatal socket error.
int take_group(Group &group, int fd) {
  for (unsigned i = 0; i < kGroup; ++i) {
    group.in_iov[i] = {group.in[i], sizeof group.in[i]};
    group.in_msg[i] = {};
    msghdr &h = group.in_msg[i].msg_hdr;
    h.msg_name = &group.from[i];
    h.msg_namelen = sizeof group.from[i];
    h.msg_iov = &group.in_iov[i];
    h.msg_iovlen = 1;
  }
  for (;;) {
    const int n = ::recvmmsg(fd, group.in_msg, kGroup, MSG_DONTWAIT, nullptr);
    if (n > 0 && metrics.mapped())
      group.taken = std::chrono::steady_clock::now();
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    // A port-unreachable from an earlier reply, or the like: not fatal.
    if (errno == ECONNREFUSED) continue;
    _perror("parley_kdc: recvmmsg");
    return -1;
  }
}

// Sends the answers of the group's first n datagrams.
void send_group(Group &group, int fd, int n) {
  unsigned count = 0;
  for (int i = 0; i < n; ++i) {
    if (!group.replied[i]) continue;
    group.out_iov[count] = {group.reply[i].dat,
                            static_cast<std::size_t>(group.reply[i].length)};
    group.out_msg[count] = {};
    msghdr &h = group.out_msg[count].msg_hdr;
    h.msg_name = &group.from[i];
    h.msg_namelen = group.in_msg[i].msg_hdr.msg_namelen;
    h.msg_iov = &group.out_iov[count];
    h.msg_iovlen = 1;
    ++count;
  }
  for (unsigned sent = 0; sent < count;) {
    const int r = ::sendmmsg(fd, group.out_msg + sent, count - sent, 0);
    if (r > 0) {
      sent += static_cast<unsigned>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      _perror("parley_kdc: sendmmsg");
      ++sent;  // that answer is lost; the client will ask again
    }
  }
}

// What anybody can send by the thousand, summed up per source and minute
// rather than a line each.
struct Summaries {
  parley::daemon::MinuteSummary junk = kdc::junk_summary();
  parley::daemon::MinuteSummary errors = kdc::error_summary();

  void flush(std::FILE *out, std::uint32_t now, bool all = false) {
    junk.flush(out, now, all);
    errors.flush(out, now, all);
  }
  // How long the loop may wait before a summary is due; -1: for ever.
  int wait_ms(std::uint32_t now) const {
    const int a = junk.wait_ms(now), b = errors.wait_ms(now);
    return a < 0 ? b : b < 0 ? a : std::min(a, b);
  }
};

// The principals the group's first n requests name, asked of the database
// server in one round trip (the answer is taken by the first look-up that
// needs it, or by the next prefetch).
void prefetch_group(kdc::Database &db, Group &group, int n) {
  std::size_t count = 0;
  for (int i = 0; i < n; ++i) {
    kdc::RequestNames &names = group.names[i];
    names.count = 0;
    if (group.from[i].sin_family != AF_INET ||
        (group.in_msg[i].msg_hdr.msg_flags & MSG_TRUNC))
      continue;
    kdc::request_names(db, group.in[i], group.in_msg[i].msg_len, names);
    for (std::size_t k = 0; k < names.count; ++k)
      group.lookups[count++] = {names.name[k], names.instance[k]};
  }
  db.prefetch_begin({group.lookups, count});
}

// Answers the group's first n datagrams.
void answer_group(kdc::Database &db, kdc::RequestGroup &handler, Group &group,
                  int n, int fd, std::FILE *log_out, GroupLog &lines,
                  Summaries &summaries) {
  db.begin_reads();
  // The requests are answered together (see kdc::RequestGroup), the
  // datagrams that are not for the handler left out.
  kdc::GroupDatagram datagrams[kGroup];
  int of[kGroup];  // the group's index of each datagram handed over
  std::size_t count = 0;
  for (int i = 0; i < n; ++i) {
    kdc::RequestLog &log = group.log[i];
    group.replied[i] = false;
    group.ignored[i] = group.from[i].sin_family != AF_INET;
    if (group.ignored[i]) continue;
    const mmsghdr &m = group.in_msg[i];
    if (m.msg_hdr.msg_flags & MSG_TRUNC) {
      log = kdc::RequestLog{};
      log.status = INTKT_PROTOCOL;  // too long to be one of ours
      continue;
    }
    datagrams[count] = {group.in[i], m.msg_len, group.from[i].sin_addr.s_addr,
                        &group.reply[i], &log};
    of[count++] = i;
  }
  handler.answer(db, datagrams, count, static_cast<std::uint32_t>(plat_time()));
  for (std::size_t j = 0; j < count; ++j)
    group.replied[of[j]] = datagrams[j].answered;
  db.end_reads();
  send_group(group, fd, n);
  if (metrics.mapped()) {
    const auto ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now() - group.taken)
            .count());
    for (int i = 0; i < n; ++i)
      if (!group.ignored[i])
        metrics.request(group.log[i], group.replied[i], ns);
    metrics.cache(db.take_counters());
  }
  const auto now = static_cast<std::uint32_t>(plat_time());
  for (int i = 0; i < n; ++i) {
    if (group.ignored[i]) continue;
    const kdc::RequestLog &log = group.log[i];
    // Junk and refusals are summed up per source and minute: a flood of
    // them must not fill the disk with a line a datagram.
    const std::uint32_t source = group.from[i].sin_addr.s_addr;
    if (kdc::is_junk(log, group.replied[i])) {
      lines.flush();
      summaries.junk.count_only(log_out, source, now, group.replied[i] ? 1 : 0,
                                log.status);
    } else if (log.status == KRB_OK) {
      lines.add(group.from[i], log, group.replied[i]);
    } else {
      lines.flush();
      if (summaries.errors.count(log_out, source, now, 0, log.status))
        lines.add(group.from[i], log, group.replied[i]);
    }
  }
  lines.flush_if_due();
}

// Answers the datagrams waiting, group after group, until none is waiting
// or a stop or reload signal comes (`signal`; the group taken is answered
// first). ppoll delivers such a signal only when no datagram is ready, so
// under a steady stream it would wait for ever: it is taken between groups
// here. On PostgreSQL the next group is taken, and its look-ups sent to the
// server, before this one is answered: the server answers them while this
// group is worked on. False on a fatal socket error.
bool answer_waiting(kdc::Database &db, kdc::RequestGroup &handler,
                    Groups &groups, int fd, std::FILE *log_out, GroupLog &lines,
                    Summaries &summaries, MetricsFile *file,
                    const sigset_t &stops, int &signal) {
  signal = 0;
  Group *now = &groups.at[0], *next = &groups.at[1];
  int n = take_group(*now, fd);
  if (n <= 0) return n == 0;
  const bool ahead = db.caches();
  if (ahead) prefetch_group(db, *now, n);
  // A stop or reload is looked for once a millisecond at most: a system
  // call between every two groups was one more per group than the echo.
  auto next_look = std::chrono::steady_clock::time_point{};
  for (;;) {
    int m = 0;
    const timespec no_wait{};
    const auto t = std::chrono::steady_clock::now();
    int sig = 0;
    if (t >= next_look) {
      next_look = t + std::chrono::milliseconds(1);
      sig = sigtimedwait(&stops, nullptr, &no_wait);
    }
    if (sig > 0)
      signal = sig;
    else if ((m = take_group(*next, fd)) < 0)
      return false;
    if (ahead) {
      if (m > 0)
        prefetch_group(db, *next, m);
      else
        db.prefetch_end();
    }
    answer_group(db, handler, *now, n, fd, log_out, lines, summaries);
    // Under a steady stream the loop never waits: the file is due here too.
    if (file) file->write_if_due();
    if (m == 0 || signal != 0) {
      lines.flush();
      return true;
    }
    std::swap(now, next);
    n = m;
  }
}

// A lost and a regained database server are logged once each.
void log_database_notices(kdc::Database &db, std::FILE *out) {
  db.set_notice([out](const std::string &line) {
    std::fprintf(out, "parley_kdc: %s\n", line.c_str());
    std::fflush(out);
  });
}

// What SIGHUP does: the log file is opened anew (logrotate moved it), the
// database and the stash too (parley_admin change-master-key wrote a new
// stash), and the workers are told to do the same. A database that cannot
// be opened now leaves the one in use in place.
struct Reload {
  kdc::DaemonLog &log;
  std::vector<pid_t> workers;
  const Options *options = nullptr;
  std::unique_ptr<kdc::Database> *db = nullptr;

  void operator()() const {
    std::string error;
    if (log.reopen(error))
      std::fprintf(log.stream(), "parley_kdc: SIGHUP: log reopened\n");
    else
      std::fprintf(log.stream(),
                   "parley_kdc: SIGHUP: cannot reopen the log: %s\n",
                   error.c_str());
    if (options && db) reopen_database();
    std::fflush(log.stream());
    for (pid_t pid : workers) ::kill(pid, SIGHUP);
  }

  void reopen_database() const {
    std::unique_ptr<kdc::Database> fresh;
    std::string detail;
    const kdc::DbStatus s = kdc::Database::open(
        options->database, options->stash, fresh, &detail, true);
    if (s == kdc::DbStatus::ok &&
        std::strcmp(fresh->realm(), (*db)->realm()) == 0) {
      log_database_notices(*fresh, log.stream());
      fresh->set_cache_limit(static_cast<std::size_t>(options->cache_mb) << 20);
      *db = std::move(fresh);
      std::fprintf(log.stream(), "parley_kdc: SIGHUP: database reopened\n");
    } else {
      std::fprintf(log.stream(),
                   "parley_kdc: SIGHUP: database not reopened (%s); the "
                   "open one stays in use\n",
                   s == kdc::DbStatus::ok ? "another realm" : detail.c_str());
    }
  }
};

// Set before the port is bound: a signal that comes before serve() waits
// is kept as a flag, and SIGHUP never ends a process that is starting.
void catch_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = on_reload;
  sigaction(SIGHUP, &sa, nullptr);
}

// `file`: the first process's --metrics file (nullptr in a worker).
int serve(std::unique_ptr<kdc::Database> &db, int fd, const Reload &reload,
          MetricsFile *file) {
  std::FILE *log_out = reload.log.stream();
  // The groups' pages are touched once here: groups grow with the load, and
  // the process's memory is then the same from its first request on.
  const auto groups = std::make_unique<Groups>();
  krb::wipe(groups.get(), sizeof *groups);
  // SIGTERM, SIGINT and SIGHUP stay blocked except while waiting, so that a
  // request is seen by ppoll and never lost between two datagrams.
  sigset_t stops, waiting;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGHUP);
  sigprocmask(SIG_BLOCK, &stops, &waiting);
  sigdelset(&waiting, SIGTERM);
  sigdelset(&waiting, SIGINT);
  sigdelset(&waiting, SIGHUP);

  Summaries summaries;
  GroupLog lines(log_out);
  kdc::RequestGroup handler;
  while (!stop_signal) {
    if (reload_signal) {
      reload_signal = 0;
      reload();
    }
    pollfd p{fd, POLLIN, 0};
    // The wait ends when a summary is due in the log, or the metrics file.
    int due = summaries.wait_ms(static_cast<std::uint32_t>(plat_time()));
    if (file && file->on()) {
      const int m = file->wait_ms();
      due = due < 0 ? m : std::min(due, m);
    }
    const timespec until{due / 1000, (due % 1000) * 1000000L};
    int r = ::ppoll(&p, 1, due < 0 ? nullptr : &until, &waiting);
    summaries.flush(log_out, static_cast<std::uint32_t>(plat_time()));
    if (file) file->write_if_due();
    if (r < 0) {
      if (errno == EINTR) continue;
      _perror("parley_kdc: poll");
      return 1;
    }
    // The datagrams waiting now are answered in groups that share one read
    // transaction, which saves most of the database's locking per request;
    // a group is short so that parley_admin never waits long to write.
    for (;;) {
      int sig = 0;
      if (!answer_waiting(*db, handler, *groups, fd, log_out, lines, summaries,
                          file, stops, sig))
        return 1;
      if (sig == SIGHUP) {
        reload();
        continue;
      }
      if (sig > 0) stop_signal = sig;
      break;
    }
  }
  summaries.flush(log_out, static_cast<std::uint32_t>(plat_time()), true);
  std::fprintf(log_out, "parley_kdc: stopped by signal %d\n",
               static_cast<int>(stop_signal));
  std::fflush(log_out);
  return 0;
}

// Reads the command line into `o`: -1 to go on, else the exit status.
int parse_command_line(int argc, char **argv, Options &o) {
  CLI::App app{
      "parley_kdc: the key distribution centre of one realm. Answers initial\n"
      "and ticket-granting requests over UDP from the principal database."};
  app.set_version_flag("--version",
                       std::string("parley_kdc ") + PARLEY_VERSION_STRING);
  app.footer(
      "krb.cnf and services are read from the directory named by ETC, else "
      "/etc\n(services: then the system's database). The realm is made with "
      "parley_admin.\n"
      "Stops on SIGTERM or SIGINT; SIGHUP reopens the log file and the "
      "database. Exit status: "
      "0\nstopped, 1 the database, stash, port, user or log cannot be used, "
      "2 wrong\ncommand line.");
  kdc::add_daemon_options(
      app, o,
      {"a PostgreSQL URI (postgresql://...) or connection string (host=... "
       "dbname=...)",
       "UDP port (default: the kerberos/udp service)", "log"});
  app.add_option("-w,--workers", o.workers,
                 "Processes serving the port together (default: 1)")
      ->check(CLI::Range(1, 64));
  app.add_option("--cache-size", o.cache_mb,
                 "On PostgreSQL, the most memory each process's cache of "
                 "principals takes, in MiB (default: " +
                     std::to_string(o.cache_mb) + ")")
      ->check(CLI::Range(1, 4096));
  // Errors begin with the program's name, as every tool's do.
  return parley::cli::parse_command_line(app, argc, argv);
}

// Fills what the command line left out: the realm from krb.cnf, the paths
// under the state directory, the port of kerberos/udp. -1 to go on, else
// the exit status.
int complete_defaults(Options &o, std::uint16_t &port) {
  if (int rc = kdc::complete_daemon_paths(o, "parley_kdc"); rc >= 0) return rc;
  port = static_cast<std::uint16_t>(o.port < 0 ? 0 : o.port);
  if (o.port < 0) {
    const servent *sv = plat_getservbyname(krb::kKdcService, "udp");
    if (!sv) {
      std::fprintf(stderr,
                   "parley_kdc: kerberos/udp: unknown service; give --port\n");
      return 1;
    }
    port = ntohs(static_cast<std::uint16_t>(sv->s_port));
  }
  return -1;
}

// The log goes to --log (appended, checked as log_file.h says), to syslog,
// or to standard error. False, with the reason on standard error, when it
// cannot be opened.
bool open_log(const Options &o, kdc::DaemonLog &log) {
  if (o.syslog) {
    if (log.open_syslog("parley_kdc")) return true;
    std::fprintf(stderr, "parley_kdc: cannot log to syslog: %s\n",
                 std::strerror(errno));
    return false;
  }
  std::string why;
  if (o.log_file.empty() ||
      log.open_file(o.log_file, &parley::daemon::open_log_file, why))
    return true;
  std::fprintf(stderr, "parley_kdc: log %s: %s\n", o.log_file.c_str(),
               why.c_str());
  return false;
}

// The database of the realm served. False, with the reason on standard
// error, when it cannot be opened or serves another realm.
bool open_database(const Options &o, std::unique_ptr<kdc::Database> &db,
                   std::string *unreachable = nullptr) {
  std::string detail;
  kdc::DbStatus s = kdc::Database::open(o.database, o.stash, db, &detail, true);
  // A database server that cannot be reached is waited for (see
  // wait_for_database), when the caller does.
  if (s == kdc::DbStatus::unavailable && unreachable) {
    *unreachable = detail;
    return false;
  }
  if (s != kdc::DbStatus::ok) {
    // A realm taken from a missing krb.cnf is the built-in one: say so.
    const std::string note = s == kdc::DbStatus::no_file && !o.realm_given
                                 ? krb::missing_config_note()
                                 : "";
    std::fprintf(stderr, "parley_kdc: %s (%s)%s%s\n", kdc::db_status_text(s),
                 detail.c_str(),
                 s == kdc::DbStatus::no_file
                     ? "; create the realm first with parley_admin create-realm"
                     : "",
                 note.c_str());
    return false;
  }
  if (o.realm_given && o.realm != db->realm()) {
    std::fprintf(stderr, "parley_kdc: %s serves realm %s, not %s\n",
                 kdc::location_text(o.database).c_str(), db->realm(),
                 o.realm.c_str());
    return false;
  }
  // Every ticket of the realm is sealed under its own ticket-granting key:
  // without it the KDC could answer nothing but errors. (A server that
  // cannot be reached just now is waited for as usual.)
  kdc::Principal tgs;
  s = db->get(krb::kTgsName, db->realm(), tgs);
  static const des_cblock kNull = {};
  if (s == kdc::DbStatus::not_found || s == kdc::DbStatus::corrupt ||
      (s == kdc::DbStatus::ok && std::memcmp(tgs.key, kNull, 8) == 0)) {
    std::fprintf(stderr,
                 "parley_kdc: %s holds no usable key for %s, the "
                 "realm's own ticket-granting key (%s): realm %s not served; "
                 "load a whole dump of the realm or create it again\n",
                 kdc::location_text(o.database).c_str(),
                 krb::principal_text(krb::kTgsName, db->realm(), db->realm())
                     .c_str(),
                 s == kdc::DbStatus::ok ? "a null key" : kdc::db_status_text(s),
                 db->realm());
    return false;
  }
  return true;
}

// Drops every datagram waiting on the sockets: nothing is answered while
// the database cannot be reached, and a client then asks the next KDC.
// How many were dropped.
long drop_waiting(const std::vector<int> &fds) {
  long n = 0;
  unsigned char buf[kMaxDatagram];
  for (int fd : fds)
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++n;
  return n;
}

// The KDC on a PostgreSQL server that cannot be reached at its start: the
// ports are bound and the service manager told so, with its status; the
// server is asked again each second, every datagram meanwhile is dropped
// unanswered, and the KDC serves as soon as the database opens. False when
// a signal stops the wait (`rc` 0) or the database fails otherwise (`rc`
// 1, said on standard error).
bool wait_for_database(const Options &o, const std::vector<int> &fds,
                       std::uint16_t port, kdc::DaemonLog &log,
                       std::unique_ptr<kdc::Database> &db, std::string why,
                       int &rc) {
  std::FILE *out = log.stream();
  std::fprintf(out,
               "parley_kdc %s: on %s port %u; database unreachable (%s): "
               "answering nothing until it connects\n",
               PARLEY_VERSION_STRING, o.address.c_str(),
               static_cast<unsigned>(port), why.c_str());
  std::fflush(out);
  plat_notify(
      "READY=1\nSTATUS=Database unreachable: answering nothing until it "
      "connects");
  long dropped = 0;
  std::vector<pollfd> polls;
  for (int fd : fds) polls.push_back({fd, POLLIN, 0});
  for (;;) {
    if (stop_signal) {
      std::fprintf(out, "parley_kdc: stopped by signal %d\n",
                   static_cast<int>(stop_signal));
      rc = 0;
      return false;
    }
    if (reload_signal) {
      reload_signal = 0;
      std::string error;
      if (!log.reopen(error))
        std::fprintf(out, "parley_kdc: SIGHUP: cannot reopen the log: %s\n",
                     error.c_str());
    }
    const timespec second{1, 0};
    ::ppoll(polls.data(), polls.size(), &second, nullptr);
    dropped += drop_waiting(fds);
    std::string again;
    if (open_database(o, db, &again)) break;
    if (again.empty()) {
      rc = 1;
      return false;
    }
  }
  std::fprintf(out,
               "parley_kdc: database connected; %ld datagrams went "
               "unanswered meanwhile\n",
               dropped);
  return true;
}

// One further worker process, in the child after fork: it serves its own
// socket, bound with the others before any privilege was dropped, opens
// the database anew (a database connection must not cross a fork, so the
// inherited one is never used or closed here) and ends with the first
// process. Does not return.
[[noreturn]] void run_worker(const Options &o, pid_t first,
                             const std::vector<int> &fds, std::size_t mine,
                             kdc::DaemonLog &log) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != first) ::_exit(0);
  for (std::size_t i = 0; i < fds.size(); ++i)
    if (i != mine) soclose(fds[i]);
  std::FILE *log_out = log.stream();
  std::unique_ptr<kdc::Database> own;
  std::string detail;
  const kdc::DbStatus s =
      kdc::Database::open(o.database, o.stash, own, &detail, true);
  if (s != kdc::DbStatus::ok) {
    std::fprintf(log_out, "parley_kdc: worker: %s (%s)\n",
                 kdc::db_status_text(s), detail.c_str());
    std::fflush(log_out);
    ::_exit(1);
  }
  log_database_notices(*own, log_out);
  const int wfd = fds[mine];
  own->set_cache_limit(static_cast<std::size_t>(o.cache_mb) << 20);
  metrics.use_block(mine);
  const int wrc = serve(own, wfd, Reload{log, {}, &o, &own}, nullptr);
  soclose(wfd);
  own.reset();
  std::fflush(log_out);
  ::_exit(wrc);
}

// Serves on fds[0] in this process and, with --workers N, each further
// socket in a process of its own; the others are stopped when this one
// stops.
int serve_with_workers(const Options &o, std::unique_ptr<kdc::Database> &db,
                       const std::vector<int> &fds, kdc::DaemonLog &log) {
  const pid_t first = ::getpid();
  Reload reload{log, {}, &o, &db};
  for (std::size_t i = 1; i < fds.size(); ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) {
      _perror("parley_kdc: fork");
      break;
    }
    if (pid == 0) run_worker(o, first, fds, i, log);
    reload.workers.push_back(pid);
  }
  for (std::size_t i = 1; i < fds.size(); ++i) soclose(fds[i]);
  MetricsFile file{{o.metrics_file, "parley_kdc", log.stream()}};
  file.write();
  int rc = serve(db, fds[0], reload, &file);
  soclose(fds[0]);
  const std::vector<pid_t> &workers = reload.workers;
  for (pid_t pid : workers) ::kill(pid, SIGTERM);
  for (pid_t pid : workers) ::waitpid(pid, nullptr, 0);
  // The workers' last counts are in: the file's last writing.
  file.write();
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (int rc = parse_command_line(argc, argv, o); rc >= 0) return rc;
  std::uint16_t port = 0;
  if (int rc = complete_defaults(o, port); rc >= 0) return rc;
  // Every worker's socket is bound before root is given up, while a port
  // below 1024 still can be. With --user the log and the database are
  // opened after the drop, as the user who keeps them (so that a log
  // reopened on SIGHUP is theirs too); without, the log comes first, so
  // that a log that cannot be used is said before anything else.
  catch_signals();
  kdc::DaemonLog log;
  if (o.user.empty() && !open_log(o, log)) return 1;
  std::vector<int> fds;
  for (int i = 0; i < o.workers; ++i) {
    const int fd = bind_socket(o, port);
    if (fd < 0) return 1;
    fds.push_back(fd);
    // With --port 0 the first socket learns the kernel's choice, and the
    // other workers' sockets share that port.
    std::string error;
    if (i == 0 && !plat::write_port_file(o.port_file, fd, port, error)) {
      std::fprintf(stderr, "parley_kdc: --port-file %s\n", error.c_str());
      return 1;
    }
  }
  if (!o.user.empty()) {
    std::string error;
    if (!kdc::drop_privileges(o.user, error)) {
      std::fprintf(stderr, "parley_kdc: --user: %s; not going on\n",
                   error.c_str());
      return 1;
    }
    if (!open_log(o, log)) return 1;
  }
  std::FILE *log_out = log.stream();
  std::unique_ptr<kdc::Database> db;
  std::string unreachable;
  if (!open_database(o, db, &unreachable)) {
    int rc = 1;
    if (unreachable.empty() ||
        !wait_for_database(o, fds, port, log, db, unreachable, rc))
      return rc;
  }
  db->set_cache_limit(static_cast<std::size_t>(o.cache_mb) << 20);
  log_database_notices(*db, log_out);
  if (!o.metrics_file.empty() &&
      !metrics.map(static_cast<std::size_t>(o.workers))) {
    std::fprintf(stderr, "parley_kdc: --metrics: %s\n", std::strerror(errno));
    return 1;
  }

  std::fprintf(log_out, "parley_kdc %s: realm %s on %s port %u\n",
               PARLEY_VERSION_STRING, db->realm(), o.address.c_str(),
               static_cast<unsigned>(port));
  std::fflush(log_out);
  // The port is bound: a service manager waiting for us may start what
  // depends on the KDC.
  const std::string ready =
      std::string("READY=1\nSTATUS=Serving realm ") + db->realm();
  if (plat_notify(ready.c_str()) < 0)
    std::fprintf(log_out, "parley_kdc: cannot notify the service manager: %s\n",
                 std::strerror(errno));
  return serve_with_workers(o, db, fds, log);
}
