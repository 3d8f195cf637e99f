// log_file.h - the checked opening of a daemon's log file.
#pragma once

#include <string>

namespace parley::daemon {

// Opens `path` for appending as a daemon's log: created 0640 when missing,
// never through a symbolic link, without blocking (a FIFO put there cannot
// hang the start), and only a regular file of the effective user that
// others cannot write. The descriptor, or -1 with the reason in `error`.
int open_log_file(const std::string &path, std::string &error);

}  // namespace parley::daemon
