// session_keys.h - the session keys of the tickets the KDC issues, drawn
// from the operating system's random source in bulk: one getrandom call
// serves kPoolKeys keys, so that a busy KDC does not make a system call per
// request. Bytes are wiped as they are taken, and the whole pool when the
// process forks (a worker must never hand out its parent's bytes) and when
// it exits.
//
// Threads: one thread per process, as the KDC's loop is.
#pragma once

#include <cstddef>

#include "database.h"
#include "des.h"

namespace kdc {

// A fresh session key: odd parity, not weak or semi-weak. DbStatus::ok, or
// io_error when the random source fails (the key is then zero).
DbStatus session_key(des_cblock key);

// Empties the pool, wiping it (tests; the fork handler does the same).
void reset_session_keys();

}  // namespace kdc
