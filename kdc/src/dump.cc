// Dumps of the principal database: what `parley_admin dump` writes and
// `load` reads, for backups, restores and moves between backends.
//
// A dump is text, one record a line:
//
//   parley-dump 1
//   realm EXAMPLE.ORG
//   master-check 0123456789abcdef
//   principals 2
//   krbtgt.EXAMPLE.ORG 1 255 2147483647 0 <32 hex digits: the sealed key>
//   alice. 3 96 1767225600 0 <32 hex digits>
//   end <16 hex digits>
//
// A principal is name.instance (the name holds no dot; an empty instance
// leaves the dot), then key version, maximum life, expiry and attributes in
// decimal. Keys stay sealed under the master key, so a dump loads only
// beside the stash of its realm. The last line is a CBC checksum of every
// byte before it under a variant of the master key: a dump that was cut,
// damaged or altered by anyone without the master key does not check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "database.h"
#include "db_backend.h"
#include "db_files.h"
#include "parse_result.h"
#include "posix_io.h"
#include "secret.h"

namespace kdc {
namespace {

constexpr char kMagic[] = "parley-dump 1";
// Larger than any realm this system serves (some 700,000 principals).
constexpr off_t kMaxDumpBytes = 64 * 1024 * 1024;
// "a. 1 1 0 0 " and 32 hex digits, with the newline.
constexpr std::size_t kShortestPrincipalLine = 44;

void hex(std::string &out, const unsigned char *p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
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
  if (text.empty() || text.size() > 10) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  return out <= max;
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

// Reads the lines of a dump; false with a reason at the first fault.
class DumpReader {
 public:
  explicit DumpReader(std::string_view text) : rest_(text) {}

  bool line(std::string_view &out) {
    const std::size_t nl = rest_.find('\n');
    if (nl == std::string_view::npos) return false;  // cut short
    out = rest_.substr(0, nl);
    rest_.remove_prefix(nl + 1);
    ++number_;
    return true;
  }
  bool at_end() const { return rest_.empty(); }
  int number() const { return number_; }

 private:
  std::string_view rest_;
  int number_ = 0;
};

bool parse_principal(std::string_view line, SealedRow &row) {
  std::string_view f[6];
  unsigned long long kvno, life, expiry, attributes;
  if (!fields(line, f, 6)) return false;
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

// The structure of a dump, before its checksum is known to be right.
// `body_len` is the length of what the checksum covers. Parse::ok, or
// bad_version (the first line is not this version's) or malformed, with the
// line and the fault in `error`.
krb::Parse parse_dump(std::string_view text, MetaRow &meta,
                      std::vector<SealedRow> &rows, std::size_t &body_len,
                      unsigned char checksum[8], std::string &error) {
  DumpReader in(text);
  std::string_view l, f[2];
  auto bad = [&](const char *what, krb::Parse p = krb::Parse::malformed) {
    error = "line " + std::to_string(in.number()) + ": " + what;
    return p;
  };
  if (!in.line(l) || l != kMagic)
    return bad("not a database dump of this version", krb::Parse::bad_version);
  if (!in.line(l) || !fields(l, f, 2) || f[0] != "realm" ||
      !plat::copy_bounded(meta.realm, f[1]))
    return bad("no realm");
  if (!in.line(l) || !fields(l, f, 2) || f[0] != "master-check" ||
      !unhex(f[1], meta.master_check, 8))
    return bad("no master key check");
  unsigned long long count = 0;
  if (!in.line(l) || !fields(l, f, 2) || f[0] != "principals" ||
      !number(f[1], 10000000, count))
    return bad("no principal count");
  meta.format = 1;
  rows.clear();
  // The count is the file's word: room is made only for the rows its
  // bytes can hold, so that a short file claiming millions cannot make a
  // large allocation.
  rows.reserve(std::min(static_cast<std::size_t>(count),
                        text.size() / kShortestPrincipalLine));
  for (unsigned long long i = 0; i < count; ++i) {
    SealedRow row;
    if (!in.line(l)) return bad("cut short");
    if (!parse_principal(l, row)) return bad("malformed principal");
    rows.push_back(row);
  }
  if (!in.line(l)) return bad("cut short before the checksum");
  if (!fields(l, f, 2) || f[0] != "end" || !unhex(f[1], checksum, 8))
    return bad("no checksum line");
  if (!in.at_end()) return bad("bytes after the checksum");
  body_len = text.size() - l.size() - 1;
  return krb::Parse::ok;
}

}  // namespace

void Database::dump_checksum(std::string_view text,
                             unsigned char out[8]) const {
  // A variant of the master key, so that the key that seals the rows is not
  // also the one that checks the file.
  des_cblock key;
  des_schedule sched;
  krb::WipeOnExit wipe_key(key), wipe_sched(sched);
  for (int i = 0; i < 8; ++i) key[i] = master_[i] ^ 0xf0;
  des_fixup_key_parity(key);
  des_key_sched(key, sched);
  const des_cblock zero = {};
  des_cbc_cksum(reinterpret_cast<const unsigned char *>(text.data()), out,
                static_cast<std::int32_t>(text.size()), sched, zero);
}

DbStatus Database::dump_to(const std::string &file) {
  MetaRow meta;
  std::vector<SealedRow> rows;
  DbStatus s = snapshot(meta, rows);
  if (s != DbStatus::ok) return s;
  std::string text =
      std::string(kMagic) + "\nrealm " + meta.realm + "\nmaster-check ";
  hex(text, meta.master_check, 8);
  text += "\nprincipals " + std::to_string(rows.size()) + "\n";
  for (const SealedRow &row : rows) {
    text += std::string(row.name) + "." + row.instance + " " +
            std::to_string(row.kvno) + " " + std::to_string(row.max_life) +
            " " + std::to_string(row.expiry) + " " +
            std::to_string(row.attributes) + " ";
    hex(text, row.key, 16);
    text += "\n";
  }
  if (text.size() > static_cast<std::size_t>(kMaxDumpBytes) - 64) {
    error_ = "too many principals for a dump";
    return DbStatus::io_error;
  }
  unsigned char sum[8];
  dump_checksum(text, sum);
  text += "end ";
  hex(text, sum, 8);
  text += "\n";
  return replace_file(file,
                      reinterpret_cast<const unsigned char *>(text.data()),
                      text.size(), error_);
}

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
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    error = errno_text(file);
    return finish(DbStatus::io_error);
  }
  if (st.st_size > kMaxDumpBytes) {
    error = file + ": too large for a dump";
    return finish(DbStatus::corrupt);
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  // A file cut short meanwhile leaves a text the parser refuses.
  text.resize(plat::read_upto(fd.get(), text.data(), text.size()));

  MetaRow meta;
  std::vector<SealedRow> rows;
  std::size_t body_len = 0;
  unsigned char sum[8];
  if (parse_dump(text, meta, rows, body_len, sum, error) != krb::Parse::ok) {
    error =
        file + ": damaged or truncated dump (" + error + "); nothing loaded";
    return finish(DbStatus::corrupt);
  }
  // The stash must be the dump's before its checksum can be checked.
  Database check;
  s = read_stash(stash_path, check, error);
  if (s != DbStatus::ok) return finish(s);
  const bool found = check.select_master(meta.master_check);
  unsigned char expect[8];
  check.dump_checksum(std::string_view(text).substr(0, body_len), expect);
  const bool same = std::memcmp(expect, sum, 8) == 0;
  if (!found) {
    error = stash_path + ": not the master key of the dump in " + file +
            "; nothing loaded";
    return finish(DbStatus::wrong_master_key);
  }
  if (!same) {
    error = file + ": damaged dump (checksum does not match); nothing loaded";
    return finish(DbStatus::corrupt);
  }
  s = load(location, stash_path, meta, rows, &error);
  if (s != DbStatus::ok) error += "; nothing loaded";
  return finish(s);
}

}  // namespace kdc
