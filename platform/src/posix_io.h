// posix_io.h - the small POSIX helpers the libraries, the KDC and the tools
// share: owners of a descriptor and of a FILE, calls retried after EINTR,
// whole socket transfers, random bytes, bounded name copies, the checked open
// of a file that holds a secret, and the append of one whole record under a
// lock. Internal to the project (the target platform_internal); not installed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace plat {

// Owns a descriptor: closed when the owner goes, unless released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd &&other) noexcept : fd_(other.release()) {}
  Fd &operator=(Fd &&other) noexcept {
    reset(other.release());
    return *this;
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  // Closes now and reports close's result: a writer must know that the
  // bytes it wrote reached the file. 0 when nothing was open.
  int close();

 private:
  int fd_ = -1;
};

struct FileCloser {
  void operator()(std::FILE *f) const {
    if (f) std::fclose(f);
  }
};
// Owns a FILE stream: closed when the owner goes.
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The calls below retry after EINTR and otherwise return what the system
// call returned (errno kept).
int open_retry(const char *path, int flags, mode_t mode = 0);
ssize_t read_retry(int fd, void *buf, std::size_t n);
ssize_t write_retry(int fd, const void *buf, std::size_t n);
int flock_retry(int fd, int operation);
int ftruncate_retry(int fd, off_t size);
pid_t waitpid_retry(pid_t pid, int *status, int options);

// Reads exactly n bytes; false at the end of the file or on an error first.
bool read_exact(int fd, void *buf, std::size_t n);
// Reads until n bytes are in, the file ends or a read fails; the count
// read (errno kept when a read failed).
std::size_t read_upto(int fd, void *buf, std::size_t n);
// Writes all n bytes, continuing after a partial write; false on an error.
bool write_all(int fd, const void *buf, std::size_t n);

// Sends all n bytes on a stream socket, continuing after a partial send;
// false on an error. MSG_NOSIGNAL: a closed peer fails the send with EPIPE
// instead of raising SIGPIPE.
bool send_all(int fd, const void *buf, std::size_t n);
// Receives exactly n bytes from a stream socket; false on an error, or with
// errno ECONNRESET when the peer closes first.
bool recv_exact(int fd, void *buf, std::size_t n);
// The same loops with their counts, for callers that tell the two ends
// apart: the bytes moved; `ended` when the peer closed (a receive) or a
// send moved nothing before all n passed, otherwise a call failed (errno
// kept) or all passed.
std::size_t recv_upto(int fd, void *buf, std::size_t n, bool &ended);
std::size_t send_upto(int fd, const void *buf, std::size_t n, bool &ended);

// Fills all n bytes from the kernel's random source (getrandom), continuing
// after EINTR and short reads; false when the source fails (buf is then
// partly filled).
bool fill_random(void *buf, std::size_t n);

// Copies the NUL-terminated `in` into out[cap] when it fits (at most cap - 1
// characters); otherwise leaves `out` alone and returns false. A name that
// does not fit is refused, never cut to another name.
inline bool copy_bounded(char *out, std::size_t cap, const char *in) {
  if (!out || !in || cap == 0) return false;
  const std::size_t n = strnlen(in, cap);
  if (n >= cap) return false;
  std::memcpy(out, in, n + 1);
  return true;
}
template <std::size_t N>
bool copy_bounded(char (&out)[N], const char *in) {
  return copy_bounded(out, N, in);
}
// The same for the bytes of `in`, a text that carries its length (a field
// of a file or a database row): they and a NUL go into out[cap] when they
// fit, otherwise `out` is left alone.
inline bool copy_bounded(char *out, std::size_t cap, std::string_view in) {
  if (!out || cap == 0 || in.size() >= cap) return false;
  if (!in.empty()) std::memcpy(out, in.data(), in.size());
  out[in.size()] = '\0';
  return true;
}
template <std::size_t N>
bool copy_bounded(char (&out)[N], std::string_view in) {
  return copy_bounded(out, N, in);
}

// What the checked open of a secret-holding file found.
enum class SecretFile {
  ok,              // open, and passed every test
  missing,         // nothing at the path
  link,            // a symbolic link (never followed)
  not_regular,     // a directory, FIFO, device, ...
  not_owner,       // a regular file of another user
  open_to_others,  // mode bits the rule forbids are set
  error,           // open or fstat failed otherwise (errno kept)
};

// Who may own the file, and which mode bits it must not have.
struct SecretFileRule {
  uid_t owner;
  bool root_may_own = false;
  mode_t forbidden_mode = 0;  // e.g. 077: nobody but the owner
};

// Opens `path` with `flags` (O_CREAT is not for this: see create callers),
// never through a symbolic link and without blocking on a FIFO put in the
// file's place, and judges the opened descriptor: a regular file, owned as
// `rule` says, without forbidden mode bits. On ok, `out` owns the
// descriptor; otherwise `out` is left closed.
SecretFile open_secret_file(const char *path, int flags,
                            const SecretFileRule &rule, Fd &out);

// Opens `path` as open_secret_file does, but judges only that it is a
// regular file, whoever owns it: a file read for what it says, not trusted
// for it (a key table listed or checked). Never `not_owner` or
// `open_to_others`.
SecretFile open_regular_file(const char *path, int flags, Fd &out);

// Checks an already open descriptor by the same rule (a file created or
// opened by other means).
SecretFile check_secret_file(int fd, const SecretFileRule &rule);
// The same judgement of what stat saw (a file checked by path, not opened).
SecretFile judge_secret_file(const struct stat &st, const SecretFileRule &rule);
// The same by path, without following a link (lstat): for a file that
// another library opens by name. `st` receives what lstat saw.
SecretFile check_secret_path(const char *path, const SecretFileRule &rule,
                             struct stat &st);

// The one wording of a refusal, for every file the programs check: `what`
// names the file ("key table", "ticket file") and the text says why it is
// not one the program will use, and what to do: "not a regular file (a
// symbolic link); <what> not yours", "<what> not yours (owned by another
// user)", "<what> open to group or others (chmod 600 it)" where the
// rule forbids reading, "<what> writable by others (...)" where it forbids
// writing only. For missing and error, the system's text for errno (call it
// before anything else can change errno). Empty for ok.
std::string file_check_text(SecretFile verdict, const SecretFileRule &rule,
                            std::string_view what);

enum class Append {
  ok,
  lock_failed,  // no exclusive lock could be had
  failed,       // nothing, or only a part that was cut back, was written
};

// Appends one whole record to `fd` (opened with O_APPEND): under an
// exclusive advisory lock, in one write, so it never interleaves with
// another appender's record; a short write is cut back off so that readers
// never meet a torn record. The lock is released before returning.
Append append_record(int fd, const void *record, std::size_t n);

// Replaces the file at `path` with `text`, whole: written to a new file
// beside it with `mode`, then renamed over it, so a reader sees the old
// file or the new one, never a part. A symbolic link at `path` is
// replaced, never followed. False, with the reason in `error`, when it
// cannot be done; the old file then stays as it was.
bool replace_file(const std::string &path, std::string_view text, mode_t mode,
                  std::string &error);

// The port the IPv4 socket `fd` is bound to, into `port` (a server asked
// for port 0 learns there which one the kernel gave), and, unless `path` is
// empty, written to `path` as one line ("88\n"), replaced whole, so that
// whoever started the server reads it from there. False, with the reason
// in `error`, when either cannot be done.
bool write_port_file(const std::string &path, int fd, std::uint16_t &port,
                     std::string &error);

}  // namespace plat
