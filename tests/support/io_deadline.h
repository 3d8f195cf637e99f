// io_deadline.h - time limits on the sockets a test talks through, so that a
// peer that never answers (a garbled proof, a length that promises more
// than comes) fails the read or write in seconds instead of holding the
// test until ctest's limit.
#pragma once

#include <chrono>

namespace parley::test {

using namespace std::chrono_literals;

// Every blocking receive and send on `fd` gives up after `limit`.
bool set_io_deadline(int fd, std::chrono::milliseconds limit = 5s);

// A connected AF_UNIX stream pair, both ends with set_io_deadline(limit).
bool socket_pair_with_deadline(int fds[2],
                               std::chrono::milliseconds limit = 5s);

}  // namespace parley::test
