// The pooled session keys; see session_keys.h.
#include "session_keys.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "posix_io.h"
#include "secret.h"

namespace kdc {
namespace {

// Counted in the child by a fork handler: a pool drawn before it is stale.
std::atomic<unsigned> forks{0};

void count_fork() {
  forks.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

SessionKeyPool::~SessionKeyPool() {
  reset();
}

// Putting next_ at the end makes the following take draw anew.
void SessionKeyPool::reset() {
  krb::wipe(bytes_, sizeof bytes_);
  next_ = sizeof bytes_;
}

bool SessionKeyPool::refill() {
  static std::once_flag fork_handler;
  // Registered before the first draw, so a fork after any draw is counted in the child.
  std::call_once(fork_handler,
                 [] { pthread_atfork(nullptr, nullptr, count_fork); });
  forks_ = forks.load(std::memory_order_relaxed);
  if (!plat::fill_random(bytes_, sizeof bytes_)) {
    reset();
    return false;
  }
  next_ = 0;
  return true;
}

DbStatus SessionKeyPool::take(des_cblock key) {
  if (forks_ != forks.load(std::memory_order_relaxed)) reset();
  for (;;) {
    // The pool holds 2048 bytes: at next_ 2040 the last key is still served, at 2048 a refill
    // comes first.
    if (next_ + sizeof(des_cblock) > sizeof bytes_ && !refill()) {
      krb::wipe(key, sizeof(des_cblock));
      return DbStatus::io_error;
    }
    std::memcpy(key, bytes_ + next_, sizeof(des_cblock));
    krb::wipe(bytes_ + next_, sizeof(des_cblock));
    next_ += sizeof(des_cblock);
    // Parity is set before the weak-key test because DES weak keys are listed with their parity
    // bits. A weak key is dropped and the loop takes the next 8 bytes.
    des_fixup_key_parity(key);
    if (!des_is_weak_key(key)) return DbStatus::ok;
  }
}

}  // namespace kdc
