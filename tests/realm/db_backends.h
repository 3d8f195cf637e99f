// db_backends.h - the one table of database backends that every database
// test runs on: an SQLite file, and a fresh database on the PostgreSQL
// primary that scripts/test starts (skipped, with a message, without it).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/postgres.h"
#include "support/temp_dir.h"

namespace parley::test {

enum class Store { sqlite, postgresql };

// Fresh places for realms: location(n) is the n-th database of the test's
// backend (a file in the test's directory, or a new database on the
// server), stash(n) its stash; other_location(n) the same on the other
// backend.
class KdcDatabase : public testing::TestWithParam<Store> {
 protected:
  // A test that uses other_location() asks for the server itself, with
  // PARLEY_NEED_PG("PARLEY_PG_PRIMARY").
  void SetUp() override {
    if (GetParam() == Store::postgresql) PARLEY_NEED_PG("PARLEY_PG_PRIMARY");
  }

  std::string location(int n = 0) { return place(GetParam(), n); }
  std::string other_location(int n = 0) {
    return place(
        GetParam() == Store::sqlite ? Store::postgresql : Store::sqlite,
        n + 100);
  }
  std::string stash(int n = 0) { return dir / file_name(n, ".stash"); }

  TempDir dir;

 private:
  // Built by appending: GCC 12 warns (-Wrestrict) about "r" + std::string
  // in optimised builds.
  static std::string file_name(int n, const char *suffix) {
    std::string name = std::to_string(n);
    name.insert(0, 1, 'r');
    name += suffix;
    return name;
  }
  std::string place(Store store, int n) {
    if (store == Store::sqlite) return dir / file_name(n, ".db");
    auto &db = pg_[n];
    if (!db) db = std::make_unique<PgDatabase>(pg_env("PARLEY_PG_PRIMARY"));
    EXPECT_TRUE(db->ok());
    return db->conninfo();
  }
  std::map<int, std::unique_ptr<PgDatabase>> pg_;
};

inline std::string store_name(const testing::TestParamInfo<Store> &i) {
  return i.param == Store::sqlite ? "SQLite" : "PostgreSQL";
}

}  // namespace parley::test
