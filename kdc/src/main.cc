// parley_kdc: the realm's key distribution centre. A thin UDP loop around
// handle_request: one thread per process, one datagram at a time; with
// --workers N, N such processes share the port (SO_REUSEPORT), each with its
// own socket and its own database connection, and the kernel spreads the
// clients over them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "database.h"
#include "handler.h"
#include "krb.h"
#include "parley_version.h"
#include "platform.h"

namespace {

volatile std::sig_atomic_t stop_signal = 0;

extern "C" void on_stop(int sig) {
  stop_signal = sig;
}

// Largest datagram taken in; anything longer is not a request of ours.
constexpr std::size_t kMaxDatagram = 2048;
// Requests answered in one read transaction of the database at most.
constexpr int kReadGroup = 64;

struct Options {
  std::string realm;
  std::string database;
  std::string stash;
  std::string address = "0.0.0.0";
  int port = 0;
  std::string log_file;
  int workers = 1;
};

void log_line(std::FILE *out, const sockaddr_in &from,
              const kdc::RequestLog &log, bool replied) {
  char when[32];
  std::time_t now = plat_time();
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  char addr[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
  const char *kind = log.type == AUTH_MSG_KDC_REQUEST    ? "AS"
                     : log.type == AUTH_MSG_APPL_REQUEST ? "TGS"
                                                         : "?";
  const char *client = log.client[0] ? log.client : "-";
  const char *service = log.service[0] ? log.service : "-";
  if (log.status == KRB_OK)
    std::fprintf(out, "%s %s %s %s %s OK life %u\n", when, addr, kind, client,
                 service, static_cast<unsigned>(log.life));
  else
    std::fprintf(out, "%s %s %s %s %s %s %d %s\n", when, addr, kind, client,
                 service, replied ? "ERROR" : "DROPPED", log.status,
                 krb_err_txt[log.status & 0xff]);
  std::fflush(out);
}

// A lost and a regained database server are logged once each.
void log_database_notices(kdc::Database &db, std::FILE *out) {
  db.set_notice([out](const std::string &line) {
    std::fprintf(out, "parley_kdc: %s\n", line.c_str());
    std::fflush(out);
  });
}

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

// Takes one datagram and answers it. False on a fatal socket error; sets
// `drained` when no datagram is waiting.
bool answer_one(kdc::Database &db, int fd, unsigned char *buf, std::size_t cap,
                ktext &reply, kdc::RequestLog &log, std::FILE *log_out,
                bool &drained) {
  for (;;) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, cap, MSG_TRUNC,
                           reinterpret_cast<sockaddr *>(&from), &from_len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        drained = true;
        return true;
      }
      // A port-unreachable from an earlier reply, or the like: not fatal.
      if (errno == ECONNREFUSED) continue;
      _perror("parley_kdc: recvfrom");
      return false;
    }
    if (from.sin_family != AF_INET) continue;
    bool replied = false;
    if (static_cast<std::size_t>(n) > cap) {
      log = kdc::RequestLog{};
      log.status = INTKT_PROTOCOL;  // too long to be one of ours
    } else {
      replied = kdc::handle_request(
          db, buf, static_cast<std::size_t>(n), from.sin_addr.s_addr,
          static_cast<std::uint32_t>(plat_time()), reply, log);
    }
    if (replied &&
        ::sendto(fd, reply.dat, static_cast<std::size_t>(reply.length), 0,
                 reinterpret_cast<const sockaddr *>(&from), from_len) < 0)
      _perror("parley_kdc: sendto");
    log_line(log_out, from, log, replied);
    return true;
  }
}

int serve(kdc::Database &db, int fd, std::FILE *log_out) {
  // SIGTERM and SIGINT stay blocked except while waiting, so that a stop
  // request is seen by ppoll and never lost between two datagrams.
  sigset_t stops, waiting;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigprocmask(SIG_BLOCK, &stops, &waiting);
  sigdelset(&waiting, SIGTERM);
  sigdelset(&waiting, SIGINT);
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  unsigned char buf[kMaxDatagram];
  ktext reply;
  kdc::RequestLog log;
  while (!stop_signal) {
    pollfd p{fd, POLLIN, 0};
    int r = ::ppoll(&p, 1, nullptr, &waiting);
    if (r < 0) {
      if (errno == EINTR) continue;
      _perror("parley_kdc: poll");
      return 1;
    }
    // The datagrams waiting now are answered in groups that share one read
    // transaction, which saves most of the database's locking per request;
    // a group is short so that parley_admin never waits long to write.
    bool drained = false;
    while (!drained) {
      db.begin_reads();
      for (int handled = 0; handled < kReadGroup; ++handled) {
        if (!answer_one(db, fd, buf, sizeof buf, reply, log, log_out,
                        drained)) {
          db.end_reads();
          return 1;
        }
        if (drained) break;
      }
      db.end_reads();
      // ppoll delivers a stop request only when no datagram is ready, so
      // under a steady stream it would wait for ever: take it here.
      const timespec no_wait{};
      if (int sig = sigtimedwait(&stops, nullptr, &no_wait); sig > 0) {
        stop_signal = sig;
        break;
      }
    }
  }
  std::fprintf(log_out, "parley_kdc: stopped by signal %d\n",
               static_cast<int>(stop_signal));
  std::fflush(log_out);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  CLI::App app{
      "parley_kdc: the key distribution centre of one realm. Answers initial\n"
      "and ticket-granting requests over UDP from the principal database."};
  app.set_version_flag("--version",
                       std::string("parley_kdc ") + PARLEY_VERSION_STRING);
  app.footer(
      "krb.cnf and services are read from the directory named by ETC, else "
      "/etc\n(services: then the system's database). The realm is made with "
      "parley_admin.\n"
      "Stops on SIGTERM or SIGINT. Exit status: 0 stopped, 1 the database, "
      "stash,\nport or log cannot be used, 2 wrong command line.");
  app.add_option("-r,--realm", o.realm,
                 "Realm to serve (default: the local realm of krb.cnf)");
  app.add_option("-d,--database", o.database,
                 "Principal database: an SQLite file (default: "
                 "/var/lib/parley/<realm>.db), or a PostgreSQL URI "
                 "(postgresql://...) or connection string (host=... "
                 "dbname=...)");
  app.add_option("-s,--stash", o.stash,
                 "Master key stash (default: /var/lib/parley/<realm>.stash)");
  app.add_option("-p,--port", o.port,
                 "UDP port (default: the kerberos/udp service)")
      ->check(CLI::Range(1, 65535));
  app.add_option("-a,--address", o.address,
                 "IPv4 address to listen on (default: every address)");
  app.add_option("-l,--log", o.log_file,
                 "Append the log to this file (default: standard error)");
  app.add_option("-w,--workers", o.workers,
                 "Processes serving the port together (default: 1)")
      ->check(CLI::Range(1, 64));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }

  if (o.realm.empty()) {
    char lrealm[NAME_SZ] = {};
    if (krb_get_lrealm(lrealm, 1) != KRB_OK || !lrealm[0]) {
      std::fprintf(stderr,
                   "parley_kdc: no local realm in krb.cnf; give --realm\n");
      return 1;
    }
    o.realm = lrealm;
  }
  if (!kdc::valid_realm(o.realm.c_str())) {
    std::fprintf(stderr, "parley_kdc: %s: not a realm name\n", o.realm.c_str());
    return 2;
  }
  if (o.database.empty()) o.database = "/var/lib/parley/" + o.realm + ".db";
  if (o.stash.empty()) o.stash = "/var/lib/parley/" + o.realm + ".stash";

  std::uint16_t port = static_cast<std::uint16_t>(o.port);
  if (port == 0) {
    const servent *sv = plat_getservbyname("kerberos", "udp");
    if (!sv) {
      std::fprintf(stderr,
                   "parley_kdc: kerberos/udp: unknown service; give --port\n");
      return 1;
    }
    port = ntohs(static_cast<std::uint16_t>(sv->s_port));
  }

  std::FILE *log_out = stderr;
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> log_file(nullptr,
                                                            &std::fclose);
  if (!o.log_file.empty()) {
    int lfd =
        ::open(o.log_file.c_str(),
               O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    std::FILE *f = lfd >= 0 ? ::fdopen(lfd, "a") : nullptr;
    if (!f) {
      if (lfd >= 0) ::close(lfd);
      std::fprintf(stderr, "parley_kdc: %s: %s\n", o.log_file.c_str(),
                   std::strerror(errno));
      return 1;
    }
    log_file.reset(f);
    log_out = f;
  }

  std::unique_ptr<kdc::Database> db;
  std::string detail;
  kdc::DbStatus s = kdc::Database::open(o.database, o.stash, db, &detail, true);
  if (s != kdc::DbStatus::ok) {
    std::fprintf(stderr, "parley_kdc: %s (%s)%s\n", kdc::db_status_text(s),
                 detail.c_str(),
                 s == kdc::DbStatus::no_file
                     ? "; create the realm first with parley_admin create-realm"
                     : "");
    return 1;
  }
  if (o.realm != db->realm()) {
    std::fprintf(stderr, "parley_kdc: %s serves realm %s, not %s\n",
                 kdc::location_text(o.database).c_str(), db->realm(),
                 o.realm.c_str());
    return 1;
  }

  log_database_notices(*db, log_out);
  int fd = bind_socket(o, port);
  if (fd < 0) return 1;
  std::fprintf(log_out, "parley_kdc %s: realm %s on %s port %u\n",
               PARLEY_VERSION_STRING, db->realm(), o.address.c_str(),
               static_cast<unsigned>(port));
  std::fflush(log_out);

  // The other workers: each opens the database and binds the port anew (a
  // database connection must not cross a fork, so the inherited one is
  // never used or closed there), and ends with the first one.
  const pid_t first = ::getpid();
  std::vector<pid_t> workers;
  for (int i = 1; i < o.workers; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) {
      _perror("parley_kdc: fork");
      break;
    }
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != first) ::_exit(0);
      soclose(fd);
      std::unique_ptr<kdc::Database> own;
      s = kdc::Database::open(o.database, o.stash, own, &detail, true);
      if (s != kdc::DbStatus::ok) {
        std::fprintf(log_out, "parley_kdc: worker: %s (%s)\n",
                     kdc::db_status_text(s), detail.c_str());
        std::fflush(log_out);
        ::_exit(1);
      }
      log_database_notices(*own, log_out);
      const int wfd = bind_socket(o, port);
      if (wfd < 0) ::_exit(1);
      const int wrc = serve(*own, wfd, log_out);
      soclose(wfd);
      own.reset();
      std::fflush(log_out);
      ::_exit(wrc);
    }
    workers.push_back(pid);
  }
  int rc = serve(*db, fd, log_out);
  soclose(fd);
  for (pid_t pid : workers) ::kill(pid, SIGTERM);
  for (pid_t pid : workers) ::waitpid(pid, nullptr, 0);
  return rc;
}
