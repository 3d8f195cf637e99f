// server.h - parley_admind's connection loop: one thread, one poll set.
//
// Each accepted connection first sends its framed authentication request;
// the handshake (krb_recvauth, with its replay cache) runs only once the
// whole request has arrived, so a slow or silent client never holds up
// another. Then the connection sends sealed requests, each answered at once
// from the database. Every connection has a deadline (for its handshake,
// between requests, and in all); their number is bounded, and when the set
// is full the oldest connection that has not authenticated yet is dropped.
// Sources that fail to authenticate often are answered later and later.
//
// One audit line per request goes to the log: UTC time, source address,
// principal, operation, target, outcome. Never a key or a password.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "acl.h"
#include "database.h"
#include "operations.h"

namespace admind {

struct ServerLimits {
  std::size_t max_connections = 64;
  int handshake_ms = 10'000;  // from accept to a whole request
  int idle_ms = 30'000;       // between requests
  int session_ms = 300'000;   // a whole connection: the ticket's lifetime
  // Failed authentications from one source within a minute before its
  // later answers are delayed, and the most they are delayed.
  int failures_before_delay = 5;
  int max_delay_ms = 10'000;
};

// Set from signal handlers; the loop looks at them between events.
struct ServerSignals {
  volatile std::sig_atomic_t stop = 0;
  volatile std::sig_atomic_t reload = 0;
};

class Server {
 public:
  // `listen_fd` is a bound, listening TCP socket (taken over: made
  // non-blocking, closed with the server). `log` receives the audit lines.
  // `reload_acl` is called on SIGHUP; it returns false (with a reason) to
  // keep the ACL in force.
  Server(int listen_fd, kdc::Database &db, Operations &ops, Acl acl,
         ServerLimits limits, std::FILE *log);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Where SIGHUP reads the ACL again from, and what else it does first
  // (reopen the log).
  void set_acl_path(std::string path) { acl_path_ = std::move(path); }
  void set_on_hangup(std::function<void()> fn) { on_hangup_ = std::move(fn); }

  // Serves until `signals.stop` is set. False when the socket layer fails.
  bool run(ServerSignals &signals);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string acl_path_;
  std::function<void()> on_hangup_;
};

}  // namespace admind
