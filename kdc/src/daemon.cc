/*
 * Takes a daemon from its command line to an unprivileged process with somewhere to log. Options
 * land in one struct where an empty string means "not given"; complete_daemon_paths turns those
 * gaps into default paths and answers -1 to go on, or an exit status. drop_privileges has to run
 * after whatever needs root, binding the port above all, because it cannot be undone. DaemonLog
 * owns one stdio stream, over a file or over a cookie that cuts text into syslog messages, and
 * reopen changes the descriptor beneath it so that code holding the FILE pointer can go on
 * writing.
 */
#include "daemon.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <syslog.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "constants.h"
#include "database.h"
#include "krb.h"

namespace kdc {

void add_daemon_options(CLI::App &app, DaemonOptions &o, const DaemonHelp &h) {
  app.add_option("-r,--realm", o.realm,
                 "Realm to serve (default: the database's; the local realm "
                 "of krb.cnf names the default files)");
  app.add_option("-d,--database", o.database,
                 std::string("Principal database: an SQLite file (default: ") +
                     krb::kStateDir + "/<realm>.db), or " + h.database_kinds +
                     ", without a password");
  app.add_option("--database-file", o.database_file,
                 "Read the database's location from the first line of this "
                 "file (yours, mode 0600), which may hold a password");
  app.add_option("-s,--stash", o.stash,
                 std::string("Master key stash (default: ") + krb::kStateDir +
                     "/<realm>.stash)");
  app.add_option("-p,--port", o.port,
                 h.port + "; 0: any free port, the kernel's choice")
      ->check(CLI::Range(0, 65535));
  app.add_option("--port-file", o.port_file,
                 "Once the port is bound, write its number to this file "
                 "(replaced whole), for whoever started the daemon with "
                 "--port 0");
  app.add_option("-a,--address", o.address,
                 "IPv4 address to listen on (default: every address)");
  auto *log_opt = app.add_option(
      "-l,--log", o.log_file,
      std::string("Append the ") + h.log_kind +
          " to this file (default: standard error); SIGHUP reopens it");
  app.add_flag("--syslog", o.syslog,
               "Send the log to syslog (facility daemon) instead")
      ->excludes(log_opt);
  app.add_option("-u,--user", o.user,
                 "Once the port is bound (as root), become this user for "
                 "good: its groups, group and user");
  app.add_option("--metrics", o.metrics_file,
                 "Every 10 s and at exit, replace this file with the counts "
                 "(Prometheus' text format, for a node exporter's textfile "
                 "collector)");
}

int complete_daemon_paths(DaemonOptions &o, const char *program) {
  if (int rc = take_database_location(o.database, o.database_file, program);
      rc >= 0)
    return rc;
  // Recorded before the default is filled in below, so that a realm named on the command line can
  // still be told from one taken from krb.cnf.
  o.realm_given = !o.realm.empty();
  // One missing path is enough to need a realm. With both paths given and no --realm, the realm
  // stays empty and the checks below pass it by.
  if (!o.realm_given && (o.database.empty() || o.stash.empty())) {
    char lrealm[NAME_SZ] = {};
    if (krb_get_lrealm(lrealm, 1) != KRB_OK || !lrealm[0]) {
      std::fprintf(stderr, "%s: no local realm in krb.cnf; give --realm\n",
                   program);
      return 1;
    }
    o.realm = lrealm;
  }
  if (!o.realm.empty() && !valid_realm(o.realm.c_str())) {
    std::fprintf(stderr, "%s: %s: not a realm name\n", program,
                 o.realm.c_str());
    return 2;
  }
  const std::string dir = krb::kStateDir;
  if (o.database.empty()) o.database = dir + "/" + o.realm + ".db";
  if (o.stash.empty()) o.stash = dir + "/" + o.realm + ".stash";
  return -1;
}

bool drop_privileges(const std::string &user, std::string &error) {
  passwd pw{};
  passwd *found = nullptr;
  // The strings of `pw` live in this buffer. If it is too small, `found` stays null and the error
  // code in rc is what gets reported.
  std::vector<char> buf(16384);
  const int rc =
      ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found);
  if (!found) {
    error = user + ": " + (rc ? std::strerror(rc) : "no such user");
    return false;
  }
  const uid_t uid = pw.pw_uid;
  const gid_t gid = pw.pw_gid;
  if (uid == 0) {
    error = user + ": is root; name an unprivileged user";
    return false;
  }
  // Groups first: once the user id is not root, they can no longer change.
  if (::initgroups(user.c_str(), gid) != 0) {
    error = "cannot take the groups of " + user + ": " + std::strerror(errno);
    return false;
  }
  if (::setresgid(gid, gid, gid) != 0) {
    error = "cannot take the group of " + user + ": " + std::strerror(errno);
    return false;
  }
  // The saved id is set along with the other two: a saved id of 0 would let the process switch
  // back to root.
  if (::setresuid(uid, uid, uid) != 0) {
    error = "cannot become " + user + ": " + std::strerror(errno);
    return false;
  }
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  if (::getresuid(&ru, &eu, &su) != 0 || ::getresgid(&rg, &eg, &sg) != 0 ||
      ru != uid || eu != uid || su != uid || rg != gid || eg != gid ||
      sg != gid) {
    error = "the ids of " + user + " did not all take";
    return false;
  }
  if (::setuid(0) == 0 || ::setgid(0) == 0) {
    error = "root could be regained after becoming " + user;
    return false;
  }
  return true;
}

namespace {

// The syslog stream: text written to it is cut into lines, each sent as
// one message; a line too long for one is sent in pieces.
struct SyslogCookie {
  DaemonLog::LineSink sink;
  std::string pending;
};

constexpr std::size_t kMaxLine = 2048;

void to_syslog(const char *line) {
  ::syslog(LOG_INFO, "%s", line);
}

void emit(SyslogCookie &c, std::size_t n) {
  std::string line = c.pending.substr(0, n);
  c.sink(line.c_str());
}

// Reports all n bytes as taken, so stdio has nothing to retry. For example, 5000 bytes without a
// newline go out as two pieces of 2048, and 904 bytes wait in `pending` for a newline, more text
// or the close.
ssize_t syslog_write(void *cookie, const char *data, std::size_t n) {
  auto &c = *static_cast<SyslogCookie *>(cookie);
  c.pending.append(data, n);
  for (;;) {
    const std::size_t nl = c.pending.find('\n');
    if (nl == std::string::npos && c.pending.size() < kMaxLine) break;
    if (nl != std::string::npos && nl <= kMaxLine) {
      emit(c, nl);
      c.pending.erase(0, nl + 1);
    } else {
      emit(c, kMaxLine);
      c.pending.erase(0, kMaxLine);
    }
  }
  return static_cast<ssize_t>(n);
}

// Runs from fclose, after stdio has flushed its own buffer. A last line without a newline is sent
// here, and the cookie is freed.
int syslog_close(void *cookie) {
  auto *c = static_cast<SyslogCookie *>(cookie);
  if (!c->pending.empty()) emit(*c, c->pending.size());
  delete c;
  return 0;
}

}  // namespace

DaemonLog::~DaemonLog() {
  if (out_) std::fclose(out_);
}

bool DaemonLog::open_file(const std::string &path, FileOpener opener,
                          std::string &error) {
  const int fd = opener(path, error);
  if (fd < 0) return false;
  std::FILE *f = ::fdopen(fd, "a");
  if (!f) {
    error = std::strerror(errno);
    ::close(fd);
    return false;
  }
  // The old stream is closed once the new one is ready, so each failure above leaves the log where
  // it was. A pointer obtained earlier from stream() ends here; reopen, unlike this method, keeps
  // it valid.
  if (out_) std::fclose(out_);
  out_ = f;
  path_ = path;
  opener_ = opener;
  syslog_ = false;
  return true;
}

bool DaemonLog::open_syslog(const char *ident, LineSink sink) {
  // Owned here until fopencookie succeeds; from then on the stream owns it and syslog_close
  // deletes it.
  auto *cookie = new SyslogCookie{sink ? sink : &to_syslog, {}};
  cookie_io_functions_t io{};
  io.write = &syslog_write;
  io.close = &syslog_close;
  std::FILE *f = ::fopencookie(cookie, "w", io);
  if (!f) {
    delete cookie;
    return false;
  }
  // openlog keeps the pointer and not a copy, so `ident` must outlive the logging.
  if (!sink) ::openlog(ident, LOG_PID | LOG_NDELAY, LOG_DAEMON);
  if (out_) std::fclose(out_);
  out_ = f;
  path_.clear();
  syslog_ = true;
  return true;
}

bool DaemonLog::reopen(std::string &error) {
  if (!out_ || path_.empty()) return true;
  const int fd = opener_(path_, error);
  if (fd < 0) return false;
  // The stream's descriptor now names the new file; the old one is closed
  // by dup3, after the lines still buffered for it went out.
  std::fflush(out_);
  // dup3 keeps the descriptor number stdio already uses. Close-on-exec has to be asked for again,
  // as it is not carried over from fd.
  const bool ok = ::dup3(fd, ::fileno(out_), O_CLOEXEC) >= 0;
  if (!ok) error = std::strerror(errno);
  ::close(fd);
  return ok;
}

}  // namespace kdc
