// dump_stream.h - a dump of the principal database written and read row by
// row, so that neither side holds more than a buffer whatever the realm's
// size. Database::dump_to and load_from are built on these; the scale
// benchmark writes the dumps of its generated realms with DumpWriter.
//
// The layout (dump.cc has it in full): a version line, the realm, the
// master key's check value, one line per principal, the count, and a CBC
// checksum under a variant of the master key over every byte before it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database.h"
#include "db_backend.h"
#include "des.h"
#include "posix_io.h"

namespace kdc {

// The checksum of a dump, fed in pieces of any length: equal to
// des_cbc_cksum over all of them at once (zero iv, the last block padded
// with zeros).
class DumpChecksum {
 public:
  explicit DumpChecksum(const des_cblock master);
  ~DumpChecksum();
  DumpChecksum(const DumpChecksum &) = delete;
  DumpChecksum &operator=(const DumpChecksum &) = delete;

  void feed(std::string_view bytes);
  // The checksum of everything fed; feeding ends.
  void finish(unsigned char out[8]);

 private:
  des_schedule sched_ = {};
  unsigned char chain_[8] = {};
  unsigned char carry_[8] = {};
  std::size_t carried_ = 0;
};

// Writes a dump to a temporary file beside its path, renamed into place by
// finish(): a dump cut short by a fault never replaces a good one.
class DumpWriter {
 public:
  explicit DumpWriter(const des_cblock master) : sum_(master) {}
  ~DumpWriter();  // an unfinished dump's temporary file is removed
  DumpWriter(const DumpWriter &) = delete;
  DumpWriter &operator=(const DumpWriter &) = delete;

  // Opens the temporary file (0600) and writes the header.
  DbStatus begin(const std::string &path, const MetaRow &meta);
  DbStatus row(const SealedRow &row);
  // The count and checksum lines; the file flushed to disk and renamed.
  DbStatus finish();

  std::uint64_t rows() const { return rows_; }
  const std::string &error() const { return error_; }

 private:
  DbStatus put(std::string_view bytes);
  DbStatus flush();

  DumpChecksum sum_;
  std::string path_, tmp_;
  plat::Fd fd_;
  std::vector<char> buf_;
  char realm_[NAME_SZ] = {};
  std::uint64_t rows_ = 0;
  std::string error_;
};

}  // namespace kdc
