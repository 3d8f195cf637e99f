// key_table.h - a service key table as a whole, for parley_admin srvtab
// --list, --prune and --delete, and the newest key of a principal in it
// for parley_login --srvtab: every record read, the ones to keep chosen,
// and the table written anew with one rename, so that a server reading it
// meanwhile sees the old table or the new one, never a part of either.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "srvtab.h"

namespace parley::tools {

// The records of a table in file order; the keys are wiped when it goes.
struct KeyTable {
  std::vector<krb::SrvtabRecord> records;
  bool damaged = false;  // the file ended inside a record after these
  KeyTable() = default;
  KeyTable(const KeyTable &) = delete;
  KeyTable &operator=(const KeyTable &) = delete;
  ~KeyTable();
};

// Reads the table at `path`, a regular file reached without a symbolic
// link. False with a reason when it cannot be opened; a table cut short
// inside a record is read up to there and marked damaged.
bool read_key_table(const std::string &path, KeyTable &table,
                    std::string &error);

// Keeps of each principal (service, instance and realm) only the record
// with the highest key version, the first of equal ones. The number of
// records removed.
std::size_t keep_newest(KeyTable &table);

// Removes the records of service.instance, of `realm` unless it is empty,
// and of version `kvno` unless it is negative. The number removed.
std::size_t remove_records(KeyTable &table, const char *service,
                           const char *instance, const char *realm, int kvno);

// Changes the user's own key table (a regular file not open to others)
// under an exclusive lock: reads it, lets `change` remove records and
// return how many, and when that is not 0 writes the rest to a new file
// (0600) beside it, synced, renamed over the old one. A damaged table is
// left alone. False with a reason on any failure; the table is then as it
// was. `removed` gets what `change` returned.
bool edit_key_table(const std::string &path,
                    const std::function<std::size_t(KeyTable &)> &change,
                    std::size_t &removed, std::string &error);

// The key of service.instance@realm with the highest key version in the
// user's own key table at `path` (a regular file, not a link, that nobody
// else can read or write), for a service that logs in with its key. False
// with a reason naming the file.
bool newest_key(const std::string &path, const char *service,
                const char *instance, const char *realm, krb::SrvtabRecord &out,
                std::string &error);

}  // namespace parley::tools
