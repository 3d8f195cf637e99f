// Dumps of the principal database: what `parley_admin dump` writes and
// `load` reads, for backups, restores and moves between backends. Both
// stream: a dump is written row by row from one read transaction, and read
// and checked row by row into one write transaction, so that a realm of any
// size needs no more memory than a buffer.
//
// A dump is text, one record a line:
//
//   parley-dump 2
//   realm EXAMPLE.ORG
//   master-check 0123456789abcdef
//   krbtgt.EXAMPLE.ORG@EXAMPLE.ORG 1 255 2147483647 0 <32 hex digits: the
//                                                         sealed key>
//   alice.@EXAMPLE.ORG 3 96 1767225600 0 <32 hex digits>
//   principals 2
//   end <16 hex digits>
//
// A principal is name.instance@realm (the name holds no dot; an empty
// instance leaves the dot; the realm is the dump's), then key version,
// maximum life, expiry and attributes in decimal. Keys stay sealed under the
// master key, so a dump loads only beside the stash of its realm. The last line
// is a CBC checksum of every byte before it under a variant of the master key:
// a dump that was cut, damaged or altered by anyone without the master key does
// not check.
//
// Version 1 (still read) gave the count before the rows ("principals N"
// as its fourth line), which a writer that streams cannot know yet, and
// its principals without their realm.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "constants.h"
#include "database.h"
#include "db_backend.h"
#include "db_files.h"
#include "dump_stream.h"
#include "posix_io.h"
#include "printable.h"
#include "secret.h"

namespace kdc {
namespace {

constexpr std::string_view kMagicPrefix = "parley-dump ";
constexpr int kDumpVersion = 2;
// Longer than any line a dump holds (a principal line is at most 130).
constexpr std::size_t kMaxLine = 256;
// What is read and written at a time.
constexpr std::size_t kBufferBytes = 1 << 20;

constexpr char kDigits[] = "0123456789abcdef";

void hex(std::string &out, const unsigned char *p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool unhex(std::string_view text, unsigned char *out, std::size_t n) {
  if (text.size() != 2 * n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

bool number(std::string_view text, unsigned long long max,
            unsigned long long &out) {
  if (text.empty() || text.size() > 20) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (out > (max - digit) / 10) return false;
    out = out * 10 + digit;
  }
  return true;
}

// Splits `line` at single spaces into exactly `n` fields.
bool fields(std::string_view line, std::string_view *out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t sp = line.find(' ');
    if (i + 1 < n) {
      if (sp == std::string_view::npos) return false;
      out[i] = line.substr(0, sp);
      line.remove_prefix(sp + 1);
    } else {
      if (sp != std::string_view::npos) return false;
      out[i] = line;
    }
  }
  return true;
}

// A principal's line; `realm` receives its realm (empty in version 1).
bool parse_principal(std::string_view line, int version, SealedRow &row,
                     std::string_view &realm) {
  std::string_view f[6];
  unsigned long long kvno, life, expiry, attributes;
  if (!fields(line, f, 6) || f[0].find('\0') != std::string_view::npos)
    return false;
  realm = {};
  if (version >= 2) {
    const std::size_t at = f[0].find('@');
    if (at == std::string_view::npos) return false;
    realm = f[0].substr(at + 1);
    f[0] = f[0].substr(0, at);
  }
  const std::size_t dot = f[0].find('.');
  if (dot == std::string_view::npos ||
      !plat::copy_bounded(row.name, f[0].substr(0, dot)) ||
      !plat::copy_bounded(row.instance, f[0].substr(dot + 1)) ||
      !number(f[1], 255, kvno) || !number(f[2], 255, life) ||
      !number(f[3], 0xffffffffull, expiry) ||
      !number(f[4], 0xffffffffull, attributes) || !unhex(f[5], row.key, 16))
    return false;
  row.kvno = static_cast<std::uint8_t>(kvno);
  row.max_life = static_cast<std::uint8_t>(life);
  row.expiry = static_cast<std::uint32_t>(expiry);
  row.attributes = static_cast<std::uint32_t>(attributes);
  return true;
}

char *put_decimal(char *p, std::uint64_t v) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *p++ = digits[--n];
  return p;
}

char *put_text(char *p, const char *s) {
  const std::size_t n = strnlen(s, NAME_SZ - 1);
  std::memcpy(p, s, n);
  return p + n;
}

// The line of a principal, with its newline, into `buf` (kMaxLine bytes).
std::size_t format_principal(const SealedRow &row, const char *realm,
                             char *buf) {
  char *p = put_text(buf, row.name);
  *p++ = '.';
  p = put_text(p, row.instance);
  *p++ = '@';
  p = put_text(p, realm);
  for (std::uint64_t v :
       {std::uint64_t{row.kvno}, std::uint64_t{row.max_life},
        std::uint64_t{row.expiry}, std::uint64_t{row.attributes}}) {
    *p++ = ' ';
    p = put_decimal(p, v);
  }
  *p++ = ' ';
  for (unsigned char b : row.key) {
    *p++ = kDigits[b >> 4];
    *p++ = kDigits[b & 15];
  }
  *p++ = '\n';
  return static_cast<std::size_t>(p - buf);
}

// Reads a dump's lines through one buffer, feeding the checksum with every
// byte before the line last taken.
class DumpReader {
 public:
  enum class Next { line, end_of_file, cut_short, too_long, read_error };

  DumpReader(int fd, const des_cblock master)
      : fd_(fd), sum_(master), buf_(kBufferBytes) {}
  ~DumpReader() { krb::wipe(buf_.data(), buf_.size()); }

  Next line(std::string_view &out) {
    for (;;) {
      const char *start = buf_.data() + begin_;
      const void *nl = std::memchr(start, '\n', end_ - begin_);
      if (nl) {
        const auto n =
            static_cast<std::size_t>(static_cast<const char *>(nl) - start);
        if (n >= kMaxLine) return Next::too_long;
        out = {start, n};
        line_start_ = begin_;
        begin_ += n + 1;
        ++number_;
        return Next::line;
      }
      if (end_ - begin_ >= kMaxLine) return Next::too_long;
      if (eof_) return begin_ == end_ ? Next::end_of_file : Next::cut_short;
      // Everything before the unread rest is fed, then the rest moves to
      // the front and more is read behind it.
      sum_.feed({buf_.data() + fed_, begin_ - fed_});
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = fed_ = line_start_ = 0;
      const ssize_t got =
          plat::read_retry(fd_, buf_.data() + end_, buf_.size() - end_);
      if (got < 0) return Next::read_error;
      if (got == 0) eof_ = true;
      end_ += static_cast<std::size_t>(got);
    }
  }

  // The checksum of every byte before the line last taken.
  void checksum_before_last_line(unsigned char out[8]) {
    sum_.feed({buf_.data() + fed_, line_start_ - fed_});
    fed_ = line_start_;
    sum_.finish(out);
  }

  std::uint64_t number() const { return number_; }

 private:
  int fd_;
  DumpChecksum sum_;
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0, fed_ = 0, line_start_ = 0;
  bool eof_ = false;
  std::uint64_t number_ = 0;
};

}  // namespace

// ---- The checksum ------------------------------------------------------

DumpChecksum::DumpChecksum(const des_cblock master) {
  // A variant of the master key, so that the key that seals the rows is not
  // also the one that checks the file.
  des_cblock key;
  krb::WipeOnExit wipe_key(key);
  for (int i = 0; i < 8; ++i) key[i] = master[i] ^ 0xf0;
  des_fixup_key_parity(key);
  des_key_sched(key, sched_);
}

DumpChecksum::~DumpChecksum() {
  krb::wipe(sched_, sizeof sched_);
  krb::wipe(carry_, sizeof carry_);
}

void DumpChecksum::feed(std::string_view bytes) {
  auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
  std::size_t n = bytes.size();
  if (carried_) {
    const std::size_t take = std::min(n, 8 - carried_);
    std::memcpy(carry_ + carried_, p, take);
    carried_ += take;
    p += take;
    n -= take;
    if (carried_ < 8) return;
    des_cbc_cksum(carry_, chain_, 8, sched_, chain_);
    carried_ = 0;
  }
  // Whole blocks chain on: the last one is the next call's iv.
  const std::size_t whole = n & ~std::size_t{7};
  for (std::size_t done = 0; done < whole;) {
    const std::size_t step = std::min<std::size_t>(whole - done, 1 << 30);
    des_cbc_cksum(p + done, chain_, static_cast<std::int32_t>(step), sched_,
                  chain_);
    done += step;
  }
  std::memcpy(carry_, p + whole, n - whole);
  carried_ = n - whole;
}

void DumpChecksum::finish(unsigned char out[8]) {
  // des_cbc_cksum pads the last block with zeros.
  if (carried_)
    des_cbc_cksum(carry_, chain_, static_cast<std::int32_t>(carried_), sched_,
                  chain_);
  carried_ = 0;
  std::memcpy(out, chain_, 8);
}

// ---- Writing ----------------------------------------------------------------

DumpWriter::~DumpWriter() {
  if (!tmp_.empty()) {
    fd_.reset();
    ::unlink(tmp_.c_str());
  }
}

DbStatus DumpWriter::begin(const std::string &path, const MetaRow &meta) {
  path_ = path;
  DbStatus s = open_replacement(path, tmp_, fd_, error_);
  if (s != DbStatus::ok) return s;
  buf_.reserve(kBufferBytes);
  std::string head(kMagicPrefix);
  head += std::to_string(kDumpVersion);
  head += "\nrealm ";
  head += meta.realm;
  std::memcpy(realm_, meta.realm, sizeof realm_);
  head += "\nmaster-check ";
  hex(head, meta.master_check, 8);
  head += '\n';
  return put(head);
}

DbStatus DumpWriter::row(const SealedRow &row) {
  char line[kMaxLine];
  const std::size_t n = format_principal(row, realm_, line);
  ++rows_;
  return put({line, n});
}

DbStatus DumpWriter::put(std::string_view bytes) {
  if (buf_.size() + bytes.size() > kBufferBytes) {
    DbStatus s = flush();
    if (s != DbStatus::ok) return s;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  return DbStatus::ok;
}

DbStatus DumpWriter::flush() {
  sum_.feed({buf_.data(), buf_.size()});
  if (!plat::write_all(fd_.get(), buf_.data(), buf_.size())) {
    error_ = errno_text(tmp_);
    return DbStatus::io_error;
  }
  buf_.clear();
  return DbStatus::ok;
}

DbStatus DumpWriter::finish() {
  DbStatus s = put("principals " + std::to_string(rows_) + "\n");
  if (s == DbStatus::ok) s = flush();
  if (s != DbStatus::ok) return s;
  unsigned char sum[8];
  sum_.finish(sum);
  std::string tail = "end ";
  hex(tail, sum, 8);
  tail += '\n';
  if (!plat::write_all(fd_.get(), tail.data(), tail.size())) {
    error_ = errno_text(tmp_);
    return DbStatus::io_error;
  }
  s = commit_replacement(fd_, tmp_, path_, error_);
  tmp_.clear();  // renamed, or removed by commit_replacement
  return s;
}

DbStatus Database::dump_to(const std::string &file) {
  if (backend_->in_transaction()) end_reads();
  DbStatus s = backend_->begin(Txn::read);
  if (s != DbStatus::ok) return fail(s);
  TxnGuard txn(*backend_);
  MetaRow meta;
  s = backend_->read_meta(meta);
  if (s != DbStatus::ok) return fail(s);
  DumpWriter out(master_);
  s = out.begin(file, meta);
  if (s == DbStatus::ok)
    s = backend_->scan([&](const SealedRow &row) {
      DbStatus st = same_master(meta, row);
      return st == DbStatus::ok ? out.row(row) : st;
    });
  if (s == DbStatus::ok) s = txn.commit();
  if (s == DbStatus::refused) return s;
  if (s != DbStatus::ok) {
    error_ = out.error().empty() ? backend_->error() : out.error();
    return s;
  }
  s = out.finish();
  if (s != DbStatus::ok) error_ = out.error();
  return s;
}

// ---- Reading ------------------------------------------------------------

DbStatus Database::load_from(const std::string &file,
                             const std::string &location,
                             const std::string &stash_path,
                             std::string *detail) {
  std::string error;
  auto finish = [&](DbStatus s) {
    if (s != DbStatus::ok && detail) *detail = error;
    return s;
  };
  Fd fd;
  DbStatus s = open_checked(file, O_RDONLY, false, fd, error);
  if (s != DbStatus::ok) return finish(s);
  Database d;
  s = read_stash(stash_path, d, error);
  if (s != DbStatus::ok) return finish(s);
  // A stash that holds several master keys (during a change of the master
  // key) names the dump's by the check value in its header, which the
  // checksum, computed while reading, needs before the header is read.
  {
    char head[256];
    const ssize_t n = ::pread(fd.get(), head, sizeof head, 0);
    const std::string_view text(head, n > 0 ? static_cast<std::size_t>(n) : 0);
    constexpr std::string_view kCheck = "\nmaster-check ";
    const std::size_t at = text.find(kCheck);
    unsigned char check[8];
    if (at != std::string_view::npos &&
        unhex(text.substr(at + kCheck.size(), 16), check, 8))
      d.select_master(check);
  }

  DumpReader in(fd.get(), d.master_);
  std::string_view l, f[2];
  // From the first fault on, everything is rolled back and what was made
  // is removed.
  auto refuse = [&](DbStatus st, const std::string &what) {
    if (d.backend_) {
      d.backend_->rollback();
      d.backend_->discard();
    }
    error = what + "; nothing loaded";
    return finish(st);
  };
  auto damaged = [&](const std::string &what) {
    return refuse(DbStatus::corrupt,
                  file + ": damaged or truncated dump (line " +
                      std::to_string(in.number()) + ": " + what + ")");
  };
  // The next line, or why there is none.
  auto next = [&](std::string_view &out, std::string &why) {
    switch (in.line(out)) {
      case DumpReader::Next::line:
        return true;
      case DumpReader::Next::end_of_file:
      case DumpReader::Next::cut_short:
        why = "cut short";
        break;
      case DumpReader::Next::too_long:
        why = "a line too long";
        break;
      case DumpReader::Next::read_error:
        why = std::strerror(errno);
        break;
    }
    return false;
  };
  std::string why;

  // The header: version, realm, master key check (and version 1's count).
  int version = 0;
  if (!next(l, why) || l.substr(0, kMagicPrefix.size()) != kMagicPrefix ||
      (l.substr(kMagicPrefix.size()) != "1" &&
       l.substr(kMagicPrefix.size()) != "2")) {
    return refuse(DbStatus::corrupt,
                  file +
                      ": not a database dump of a version this program "
                      "reads");
  }
  version = l.back() - '0';
  MetaRow meta;
  meta.format = kFormatVersioned;
  if (!next(l, why) || !fields(l, f, 2) || f[0] != "realm" ||
      !plat::copy_bounded(meta.realm, f[1]) || !valid_realm(meta.realm))
    return damaged("no realm");
  if (!next(l, why) || !fields(l, f, 2) || f[0] != "master-check" ||
      !unhex(f[1], meta.master_check, 8))
    return damaged("no master key check");
  unsigned long long count = 0;
  // The count is the file's word: nothing is reserved for it, rows are
  // taken as they come.
  if (version == 1 &&
      (!next(l, why) || !fields(l, f, 2) || f[0] != "principals" ||
       !number(f[1], 0xffffffffull, count)))
    return damaged("no principal count");
  if (!d.master_matches(meta.master_check)) {
    return refuse(DbStatus::wrong_master_key,
                  stash_path + ": not the master key of the dump in " + file);
  }
  // The rows are stored as of that key's version in the stash given (1 for
  // a one-key stash).
  meta.master_kvno = d.master_kvno_;

  s = open_backend(location, true, false, d.backend_, d.error_);
  if (s == DbStatus::exists) s = DbStatus::not_empty;
  if (s != DbStatus::ok) return refuse(s, d.error_);
  s = d.backend_->begin(Txn::write);
  bool present = false;
  if (s == DbStatus::ok) s = d.backend_->has_schema(present);
  if (s == DbStatus::ok && present)
    return refuse(DbStatus::not_empty, "the database already holds a realm");
  if (s == DbStatus::ok) s = d.backend_->create_schema(meta);
  if (s == DbStatus::ok) s = d.backend_->load_begin();
  if (s != DbStatus::ok) return refuse(s, d.backend_->error());

  // The rows, each checked as it comes and stored while all are good. A
  // row that does not unseal is told only once the checksum holds: a
  // damaged file is said to be damaged.
  std::string row_fault;
  DbStatus row_status = DbStatus::ok;
  bool own_tgs = false;
  unsigned long long rows = 0;
  for (;;) {
    if (version == 1 && rows == count) break;
    if (!next(l, why)) return damaged(why);
    if (version == 2 && l.substr(0, 11) == "principals ") break;
    SealedRow row;
    krb::WipeOnExit wipe_row(row.key);
    std::string_view row_realm;
    if (!parse_principal(l, version, row, row_realm))
      return damaged("malformed principal");
    ++rows;
    row.mkvno = d.master_kvno_;
    if (!row_fault.empty()) continue;
    // The row's names as the dump writes them, shown as the programs show
    // bytes from a file: a damaged dump cannot write to the terminal.
    const std::string who =
        krb::printable(row.name) + "." + krb::printable(row.instance);
    if (version >= 2 && row_realm != meta.realm) {
      row_status = DbStatus::corrupt;
      row_fault = file + ": principal " + who + "@" +
                  krb::printable(std::string(row_realm).c_str()) +
                  " is of another realm than the realm " + meta.realm +
                  " the dump names";
      continue;
    }
    Principal clear;
    s = d.unseal_row(row, clear);
    if (s != DbStatus::ok) {
      row_status = s;
      row_fault = who + ": " + d.error_;
      continue;
    }
    s = d.backend_->load_row(row);
    if (s != DbStatus::ok) {
      row_status = s == DbStatus::exists ? DbStatus::corrupt : s;
      row_fault = s == DbStatus::exists ? who + " appears twice in the dump"
                                        : d.backend_->error();
      continue;
    }
    if (std::strcmp(row.name, krb::kTgsName) == 0 &&
        std::strcmp(row.instance, meta.realm) == 0)
      own_tgs = true;
  }
  if (version == 2 &&
      (!fields(l, f, 2) || !number(f[1], ~0ull, count) || count != rows))
    return damaged("the count is not the number of principals");
  if (!next(l, why))
    return damaged(why == "cut short" ? "cut short before the checksum" : why);
  unsigned char sum[8], expect[8];
  if (!fields(l, f, 2) || f[0] != "end" || !unhex(f[1], sum, 8))
    return damaged("no checksum line");
  in.checksum_before_last_line(expect);
  if (in.line(l) != DumpReader::Next::end_of_file)
    return damaged("bytes after the checksum");
  if (std::memcmp(expect, sum, 8) != 0)
    return refuse(DbStatus::corrupt,
                  file + ": damaged dump (checksum does not match)");
  if (!row_fault.empty()) return refuse(row_status, row_fault);
  // A dump carries its realm's own ticket-granting key: without it the
  // rows are not that realm's (a realm line changed, or a dump of part of
  // a realm), and no KDC could serve them.
  if (!own_tgs) {
    const std::string r = meta.realm;
    return refuse(DbStatus::corrupt,
                  file + ": the dump names realm " + r + " but holds no " +
                      krb::principal_text(krb::kTgsName, r.c_str(), r.c_str()) +
                      " (the realm's own ticket-granting key): its "
                      "principals are not those of realm " +
                      r);
  }
  s = d.backend_->load_end();
  if (s == DbStatus::exists)
    return refuse(DbStatus::corrupt, "a principal appears twice in the dump (" +
                                         d.backend_->error() + ")");
  if (s == DbStatus::ok) s = d.backend_->commit();
  if (s != DbStatus::ok) return refuse(s, d.backend_->error());
  return DbStatus::ok;
}

}  // namespace kdc
