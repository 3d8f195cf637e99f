// The pooled session keys; see session_keys.h.
#include "session_keys.h"

#include <pthread.h>

#include <cstring>
#include <mutex>

#include "posix_io.h"
#include "secret.h"

namespace kdc {
namespace {

constexpr std::size_t kPoolKeys = 64;

struct Pool {
  unsigned char bytes[kPoolKeys * sizeof(des_cblock)] = {};
  std::size_t next = sizeof bytes;  // first unused byte; all used at start
  ~Pool() { krb::wipe(bytes, sizeof bytes); }
};
Pool pool;

// Moving next to the end makes session_key refill before it serves again, instead of handing out
// wiped zeros.
void empty_pool() {
  krb::wipe(pool.bytes, sizeof pool.bytes);
  pool.next = sizeof pool.bytes;
}

bool refill() {
  // Registered once, before any bytes arrive; as the child handler it leaves the parent's pool
  // intact.
  static std::once_flag fork_handler;
  std::call_once(fork_handler,
                 [] { pthread_atfork(nullptr, nullptr, empty_pool); });
  if (!plat::fill_random(pool.bytes, sizeof pool.bytes)) {
    empty_pool();
    return false;
  }
  pool.next = 0;
  return true;
}

}  // namespace

DbStatus session_key(des_cblock key) {
  for (;;) {
    // With 8-byte keys the pool holds 512 bytes: at next = 504 the last key is still served, at
    // 512 a refill comes first.
    if (pool.next + sizeof(des_cblock) > sizeof pool.bytes && !refill()) {
      krb::wipe(key, sizeof(des_cblock));
      return DbStatus::io_error;
    }
    std::memcpy(key, pool.bytes + pool.next, sizeof(des_cblock));
    krb::wipe(pool.bytes + pool.next, sizeof(des_cblock));
    pool.next += sizeof(des_cblock);
    // Parity is set first so that the weak-key test sees the final key; a weak one is dropped and
    // the loop draws again.
    des_fixup_key_parity(key);
    if (!des_is_weak_key(key)) return DbStatus::ok;
  }
}

void reset_session_keys() {
  empty_pool();
}

}  // namespace kdc
