// stash.h - the master key stash: the file (0600) that holds the realm's
// master key in the clear on each machine that opens the database.
//
// A stash holds one master key or several, each with its version (the
// version of the rows sealed under it). Two forms:
//   - one key: its 8 bytes and nothing else (what every stash was before
//     versions existed); its version is the database's current one;
//   - several keys: "parleymk", a count byte (1 to kMaxStashKeys), then per
//     key its version byte (1 to 255) and its 8 bytes; the last key is the
//     newest.
// A stash with several keys lives only while the master key is changed:
// the new key is added beside the old one, every row is re-sealed, and the
// old key is dropped again.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "database.h"
#include "des.h"

namespace kdc {

// Who a stash file is, to notice that it was replaced or rewritten.
struct StashIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  long long mtime_ns = -1;
  bool operator==(const StashIdentity &) const = default;
};

struct StashKeys {
  struct Key {
    std::uint8_t version = 0;  // 0: a one-key stash, the database's current
    des_cblock key = {};
  };
  Key keys[kMaxStashKeys];
  int count = 0;
  StashIdentity source;    // the file the keys were read from
  StashIdentity rejected;  // a later file whose keys could not be used

  StashKeys() = default;
  StashKeys(const StashKeys &other);
  StashKeys &operator=(const StashKeys &other);
  ~StashKeys();

  // The key of `version`, or nullptr.
  const Key *find(std::uint8_t version) const;
};

// Reads the stash at `path` (checked as db_files.h says: 0600, ours, no
// link). ok; no_file, insecure_file, no_access; corrupt when the bytes are
// not a stash (a key of bad parity, a weak key, a repeated version).
DbStatus read_stash_file(const std::string &path, StashKeys &out,
                         std::string &error);

// Makes `path` hold `keys`: the one-key form when there is one key, else
// the versioned form; written beside it and renamed into place (0600).
DbStatus write_stash_file(const std::string &path, const StashKeys &keys,
                          std::string &error);

// The identity of the file at `path` now (size -1 when it cannot be seen).
StashIdentity stash_identity(const std::string &path);

}  // namespace kdc
