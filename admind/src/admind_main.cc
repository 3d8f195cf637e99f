// parley_admind: remote administration and password changes for one realm.
// Runs beside the realm's database and stash, opens the database read-write
// through the database module, and serves parley_passwd and
// parley_admin --remote over TCP (see server.h for the loop and
// docs/admin-protocol.md for what travels).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "acl.h"
#include "admind_metrics.h"
#include "constants.h"
#include "daemon.h"
#include "database.h"
#include "krb.h"
#include "log_file.h"
#include "metrics.h"
#include "operations.h"
#include "parley_version.h"
#include "platform.h"
#include "posix_io.h"
#include "protocol.h"
#include "server.h"
#include "tool_common.h"

namespace {

// The handlers take no argument but the signal number, so the flags they set live here; main hands
// the same object to server.run, which gives the flags their effect outside signal context.
admind::ServerSignals signals;

// Only sets a flag, because a handler may interrupt the program inside malloc or stdio, where
// closing files or logging could deadlock or corrupt state.
extern "C" void on_stop(int) {
  signals.stop = 1;
}
extern "C" void on_hangup(int) {
  signals.reload = 1;
}

struct Options : kdc::DaemonOptions {
  std::string acl;
  std::size_t min_password_length = kdc::kMinPasswordLength;
  std::size_t max_connections = 64;
  std::size_t max_per_principal = 4;
};

// Returns 1 so that a caller can report and leave in one statement, as in "return fail(...)";
// listen_on ignores the value because its own failure result is -1.
int fail(const std::string &message) {
  std::fprintf(stderr, "parley_admind: %s\n", message.c_str());
  return 1;
}

int parse_command_line(int argc, char **argv, Options &o) {
  CLI::App app{
      "parley_admind: remote administration and password changes for one\n"
      "realm. Serves parley_passwd and parley_admin --remote over TCP from\n"
      "the principal database; clients authenticate as themselves to\n"
      "parley_admin.kerberos with a ticket from an initial exchange."};
  app.set_version_flag("--version",
                       std::string("parley_admind ") + PARLEY_VERSION_STRING);
  app.footer(
      "krb.cnf and services are read from the directory named by ETC, else "
      "/etc\n(services: then the system's database). SIGHUP reopens the log "
      "and reads\nthe ACL again; SIGTERM or SIGINT stops. Exit status: 0 "
      "stopped, 1 the\ndatabase, stash, ACL, port, user or log cannot be "
      "used, 2 wrong command\nline.");
  kdc::add_daemon_options(
      app, o,
      {"a PostgreSQL URI or connection string (the primary)",
       "TCP port (default: the parley-admin/tcp service, else " +
           std::to_string(admind::kDefaultPort) + ")",
       "audit log"});
  app.add_option("--acl", o.acl,
                 "ACL file of the administrators' rights (default: none; "
                 "then only own password changes are served)");
  app.add_option("--min-password-length", o.min_password_length,
                 "Fewest characters a new password may have (default " +
                     std::to_string(kdc::kMinPasswordLength) + ")")
      ->check(CLI::Range(1, 255));
  app.add_option("--max-connections", o.max_connections,
                 "Connections served at once (default: 64)")
      ->check(CLI::Range(1, 4096));
  app.add_option("--max-per-principal", o.max_per_principal,
                 "Authenticated connections one principal may hold at once; "
                 "a new one closes its oldest (default: 4)")
      ->check(CLI::Range(1, 4096));
  // Errors begin with the program's name, as every tool's do.
  return parley::cli::parse_command_line(app, argc, argv);
}

// The port: --port, else parley-admin/tcp from the services files, else
// the documented default.
std::uint16_t service_port(int option) {
  if (option >= 0) return static_cast<std::uint16_t>(option);
  if (const servent *sv = plat_getservbyname(admind::kTcpService, "tcp"))
    return ntohs(static_cast<std::uint16_t>(sv->s_port));
  return admind::kDefaultPort;
}

// Returns a listening socket that the caller owns, or -1 after the reason has been printed to
// standard error; no log is open yet at this point.
int listen_on(const std::string &address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // inet_pton takes dotted numbers only and gives 0 for other text, so a host name is refused here
  // and not looked up.
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    fail(address + ": not an IPv4 address");
    return -1;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    _perror("parley_admind: socket");
    return -1;
  }
  // Lets a restarted server bind again while connections of the previous run still linger in
  // TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 ||
      ::listen(fd, 64) != 0) {
    const std::string text =
        "parley_admind: bind " + address + " port " + std::to_string(port);
    // Printed before the socket is closed, because close may change errno.
    _perror(text.c_str());
    ::close(fd);
    return -1;
  }
  return fd;
}

// The log goes to --log (appended, checked as the KDC's is), to syslog, or
// to standard error. -1 to go on, else the exit status.
int open_log(const Options &o, kdc::DaemonLog &log) {
  if (o.syslog) {
    if (log.open_syslog("parley_admind")) return -1;
    return fail(std::string("cannot log to syslog: ") + std::strerror(errno));
  }
  std::string why;
  if (!o.log_file.empty() &&
      !log.open_file(o.log_file, &parley::daemon::open_log_file, why))
    return fail("log " + o.log_file + ": " + why);
  return -1;
}

void catch_signals() {
  // Zeroed, so SA_RESTART is not set: a blocking call interrupted by one of these signals can
  // return EINTR, which gives the loop a chance to see the flag.
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = on_stop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = on_hangup;
  sigaction(SIGHUP, &sa, nullptr);
  // Writing to a connection the client has closed would otherwise kill the whole process; ignored,
  // the signal becomes an EPIPE error on that one write.
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (int rc = parse_command_line(argc, argv, o); rc >= 0) return rc;
  krb_debug = 0;
  if (int rc = kdc::complete_daemon_paths(o, "parley_admind"); rc >= 0)
    return rc;

  // The port is bound while a port below 1024 still can be; then root is
  // given up, and the log, the ACL and the database are opened as the user
  // who keeps them.
  catch_signals();
  std::uint16_t port = service_port(o.port);
  const int fd = listen_on(o.address, port);
  if (fd < 0) return 1;
  // With --port 0, the kernel's choice.
  if (std::string error; !plat::write_port_file(o.port_file, fd, port, error))
    return fail("--port-file " + error);
  if (!o.user.empty()) {
    std::string error;
    if (!kdc::drop_privileges(o.user, error))
      return fail("--user: " + error + "; not going on");
  }
  kdc::DaemonLog log;
  if (int rc = open_log(o, log); rc >= 0) return rc;
  std::FILE *log_out = log.stream();

  admind::Acl acl;
  std::string error;
  if (!o.acl.empty() && !admind::Acl::load(o.acl, acl, error))
    return fail(error);

  std::unique_ptr<kdc::Database> db;
  std::string detail;
  const kdc::DbStatus s = kdc::Database::open(o.database, o.stash, db, &detail);
  if (s != kdc::DbStatus::ok)
    return fail(std::string(kdc::db_status_text(s)) + " (" + detail + ")" +
                (s == kdc::DbStatus::no_file
                     ? "; create the realm first with parley_admin "
                       "create-realm"
                     : ""));
  if (o.realm_given && o.realm != db->realm())
    return fail(kdc::location_text(o.database) + " serves realm " +
                db->realm() + ", not " + o.realm);
  // Every request of an admin server writes or may: on a standby each would
  // fail, so it does not start there.
  bool standby = false;
  if (db->is_standby(standby) == kdc::DbStatus::ok && standby)
    return fail(kdc::location_text(o.database) +
                " is a read-only standby: run parley_admind with --database "
                "naming the primary, where writes go");
  kdc::Principal service;
  if (db->get(admind::kServiceName, admind::kServiceInstance, service) !=
      kdc::DbStatus::ok)
    return fail(
        "parley_admin.kerberos is not in the database; add it with: "
        "parley_admin add --random-key parley_admin.kerberos");

  kdc::PasswordRules rules;
  rules.min_length = o.min_password_length;
  admind::Operations ops(*db, rules);
  admind::ServerLimits limits;
  limits.max_connections = o.max_connections;
  limits.max_per_principal = o.max_per_principal;
  admind::Server server(fd, *db, ops, std::move(acl), limits, log_out);
  server.set_acl_path(o.acl);
  server.set_on_hangup([&log] {
    std::string why;
    if (log.reopen(why))
      std::fprintf(log.stream(), "parley_admind: SIGHUP: log reopened\n");
    else
      std::fprintf(log.stream(),
                   "parley_admind: SIGHUP: cannot reopen the log: %s\n",
                   why.c_str());
    std::fflush(log.stream());
  });
  // --metrics: the counts every 10 s and at exit.
  parley::daemon::metrics::File metrics_file(o.metrics_file, "parley_admind",
                                             log_out);
  if (metrics_file.on()) {
    metrics_file.write(admind::metrics_text(server.counts()));
    server.set_periodic(
        [&] { metrics_file.write(admind::metrics_text(server.counts())); },
        parley::daemon::metrics::Schedule::kPeriod);
  }
  std::fprintf(log_out, "parley_admind %s: realm %s on %s port %u\n",
               PARLEY_VERSION_STRING, db->realm(), o.address.c_str(),
               static_cast<unsigned>(port));
  std::fflush(log_out);
  // The port is bound and the database open: a service manager waiting for
  // us may start what depends on the admin server.
  if (plat_notify("READY=1") < 0)
    std::fprintf(log_out,
                 "parley_admind: cannot notify the service manager: %s\n",
                 std::strerror(errno));
  if (!server.run(signals)) {
    _perror("parley_admind: poll");
    return 1;
  }
  metrics_file.write(admind::metrics_text(server.counts()));
  std::fprintf(log_out, "parley_admind: stopped\n");
  std::fflush(log_out);
  return 0;
}
