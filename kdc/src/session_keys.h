// session_keys.h - the session keys of the tickets the KDC issues, drawn
// from the operating system's random source in bulk: one getrandom call
// serves kPoolKeys keys, so that a busy KDC does not make a system call per
// request. A pool belongs to whoever answers requests (the KDC's loop owns
// one inside its RequestGroup); nothing of it is process-wide.
//
// Bytes are wiped as they are taken and when the pool goes. A pool that
// finds the process has forked since it last drew wipes what it holds and
// draws anew: a worker never hands out its parent's bytes. (The one
// process-wide value is the count of forks that tells it so.)
//
// Threads: one pool per thread.
#pragma once

#include <cstddef>

#include "database.h"
#include "des.h"

namespace kdc {

class SessionKeyPool {
 public:
  // Eight groups of 32 ticket-granting requests a draw.
  static constexpr std::size_t kPoolKeys = 256;

  SessionKeyPool() = default;
  ~SessionKeyPool();
  SessionKeyPool(const SessionKeyPool &) = delete;
  SessionKeyPool &operator=(const SessionKeyPool &) = delete;

  // A fresh session key: odd parity, not weak or semi-weak. DbStatus::ok,
  // or io_error when the random source fails (the key is then zero).
  DbStatus take(des_cblock key);

  // Empties the pool, wiping it.
  void reset();

 private:
  bool refill();

  unsigned char bytes_[kPoolKeys * sizeof(des_cblock)] = {};
  std::size_t next_ = sizeof bytes_;  // first unused byte; all used at start
  unsigned forks_ = 0;                // the process's fork count at the draw
};

}  // namespace kdc
