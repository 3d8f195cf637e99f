// server.h - parley_admind's connection loop: one thread, one poll set.
//
// Each accepted connection first sends its framed authentication request;
// the handshake (krb_recvauth, with its replay cache) runs only once the
// whole request has arrived, so a slow or silent client never holds up
// another. Then the connection sends sealed requests, each answered at once
// from the database. Every connection has a deadline (for its handshake,
// between requests, and in all).
//
// Fair shares: an authenticated connection counts against its principal,
// which holds at most max_per_principal at once (a new one closes that
// principal's oldest). The set is bounded (max_connections, and what the
// descriptor limit leaves after a reserve for the database and the password
// check); when it is full, a newcomer takes the place of the connection
// idle longest, authenticated or not, but never of one in the middle of a
// request (part of a request read, or replies not yet taken). No source is
// ever made to wait: the KDC checks passwords, not this server.
//
// One audit line per request goes to the log: UTC time, source address,
// principal, operation, target, outcome. Never a key or a password.
// Connections that do not authenticate (anybody can open them by the
// thousand) are summed up per source and minute: the first few failures in
// full, then one line that says how many failed and how many were dropped
// before their request.
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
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
  std::size_t max_per_principal = 4;  // authenticated connections at once
};

// Failed handshakes of one source and minute logged in full; the rest are
// counted.
inline constexpr std::uint32_t kFailuresInFull = 5;

// What the server counts from its start, for whoever reports on it.
struct ServerCounts {
  std::uint64_t open = 0;      // connections held now
  std::uint64_t accepted = 0;  // connections taken in
  std::uint64_t evicted = 0;   // closed to make room for a newer one
  std::uint64_t failed_authentications = 0;
  // Requests by operation (Op's value; 0: one that could not be read) and
  // outcome (Status's value).
  static constexpr std::size_t kOps = 8, kStatuses = 7;
  std::uint64_t operations[kOps][kStatuses] = {};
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
  // Called from the loop every `period` (the first time one period after
  // run() starts), between events: for a file of the counts.
  void set_periodic(std::function<void()> fn,
                    std::chrono::milliseconds period) {
    periodic_ = std::move(fn);
    period_ = period;
  }

  // Serves until `signals.stop` is set. False when the socket layer fails.
  bool run(ServerSignals &signals);
  // The counts so far (while run() serves: from its own thread).
  ServerCounts counts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string acl_path_;
  std::function<void()> on_hangup_;
  std::function<void()> periodic_;
  std::chrono::milliseconds period_{0};
};

}  // namespace admind
