// db_files.h - the checked opening of the files that hold keys: the SQLite
// database, the master key stash and dump files.
#pragma once

#include <sys/stat.h>

#include <string>

#include "database.h"
#include "posix_io.h"

namespace kdc {

using plat::Fd;

// "<path>: <strerror(errno)>".
std::string errno_text(const std::string &path);

// Opens `path` with `flags` without following a symbolic link and without
// blocking on a FIFO, and checks it: a regular file owned by the effective
// user, writable by no one else, and with `private_only` open to no one
// else at all. no_file when it is missing, insecure_file when a check fails
// (the reason names the file as `what`, by default "master key stash" for a
// private file, else "file").
DbStatus open_checked(const std::string &path, int flags, bool private_only,
                      Fd &out, std::string &error, const char *what = nullptr);

// The same checks by path, without opening the file (lstat): for the SQLite
// database, where a descriptor of our own must never be closed while SQLite
// has the file open (closing any descriptor of a file drops every POSIX lock
// the process holds on it). `st` receives what lstat saw.
DbStatus check_path(const std::string &path, bool private_only, struct stat &st,
                    std::string &error);

// The directory that holds `path` belongs to the effective user or root and
// is writable by no one else.
DbStatus check_directory(const std::string &path, std::string &error);

// Makes `path` hold exactly `bytes`: written 0600 to a new file beside it,
// flushed, then renamed into place, so that a crash leaves the old file or
// the new one whole, never a part.
DbStatus replace_file(const std::string &path, const unsigned char *bytes,
                      std::size_t n, std::string &error);

// The same in two steps, for a file written piece by piece: a new 0600 file
// beside `path` (its name in `tmp`), then, once written, flushed and
// renamed into place. The caller removes `tmp` when it gives up between.
DbStatus open_replacement(const std::string &path, std::string &tmp, Fd &fd,
                          std::string &error);
DbStatus commit_replacement(Fd &fd, const std::string &tmp,
                            const std::string &path, std::string &error);

}  // namespace kdc
