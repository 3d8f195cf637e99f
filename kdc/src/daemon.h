// daemon.h - what the realm's daemons (parley_kdc, parley_admind) share to
// run as system services: giving up root for a dedicated user once the port
// is bound, and a log that is reopened on request (so that logrotate can
// move it away) or sent to syslog.
#pragma once

#include <cstdio>
#include <string>

namespace CLI {
class App;
}

namespace kdc {

// The options both daemons take: the realm and its files, where to listen,
// the log, the user to become.
struct DaemonOptions {
  std::string realm, database, stash;
  std::string database_file;  // --database-file: the location is in it
  bool realm_given = false;   // --realm: the database must serve that realm
  std::string address = "0.0.0.0";
  int port = -1;          // -1: the daemon's service; 0: any free port
  std::string port_file;  // --port-file: the port bound, once it is
  std::string log_file;
  bool syslog = false;
  std::string user;          // --user: who to become once the port is bound
  std::string metrics_file;  // --metrics: the counts, every 10 s and at exit
};

// What the two daemons word differently in their --help.
struct DaemonHelp {
  const char *database_kinds;  // after "an SQLite file (default: ...)"
  std::string port;            // the --port line
  const char *log_kind;        // "log", "audit log"
};

// Adds the DaemonOptions to `app`, in the order their --help shows them.
void add_daemon_options(CLI::App &app, DaemonOptions &o, const DaemonHelp &h);

// Without --realm the database names the realm served; krb.cnf's local realm
// is needed only to find the files at their default paths under the state
// directory. -1 to go on, else the exit status (1: no local realm, 2: not a
// realm name), the reason on standard error after "<program>: ".
int complete_daemon_paths(DaemonOptions &o, const char *program);

// Gives up root for good in favour of `user`: the supplementary groups
// become the user's, then the group and the user are set (real, effective
// and saved ids alike), and a return to root is tried and must fail. False,
// with the reason in `error`, when any step fails (an unknown user, root
// itself, a process that is not root): the caller must not go on then.
bool drop_privileges(const std::string &user, std::string &error);

// Where a daemon's log lines go: standard error at first, then a file or
// syslog. stream() stays the same FILE for the life of the process, so the
// code that writes lines never learns of a reopen.
class DaemonLog {
 public:
  // Takes one complete line (without its newline) to syslog; tests put
  // their own in place of syslog(3).
  using LineSink = void (*)(const char *line);

  DaemonLog() = default;
  ~DaemonLog();
  DaemonLog(const DaemonLog &) = delete;
  DaemonLog &operator=(const DaemonLog &) = delete;

  // Opens a log file for appending: a descriptor, or -1 with the reason in
  // `error` (parley::daemon::open_log_file is the daemons' checked open).
  using FileOpener = int (*)(const std::string &path, std::string &error);

  // Appends to `path`, opened with `opener` now and on every reopen. False
  // with the reason in `error`; the log stays where it was then.
  bool open_file(const std::string &path, FileOpener opener,
                 std::string &error);
  // Sends every line to syslog as `ident` (facility daemon, level info),
  // or to `sink` when one is given.
  bool open_syslog(const char *ident, LineSink sink = nullptr);
  // Opens the file's path anew in place of the descriptor held (the old
  // file was moved or removed by logrotate); the stream stays the same.
  // True with nothing to do for standard error or syslog. On failure the
  // old file stays in use and `error` says why (without the path).
  bool reopen(std::string &error);

  std::FILE *stream() const { return out_ ? out_ : stderr; }
  bool is_syslog() const { return syslog_; }

 private:
  std::FILE *out_ = nullptr;  // owned; null: standard error
  std::string path_;
  FileOpener opener_ = nullptr;
  bool syslog_ = false;
};

}  // namespace kdc
