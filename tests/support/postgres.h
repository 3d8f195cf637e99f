// postgres.h - the throw-away PostgreSQL servers that scripts/test starts,
// as the tests see them: connection strings in environment variables, and a
// fresh database per test, dropped again at its end.
//
//   PARLEY_PG_PRIMARY      connection string of the primary (no dbname)
//   PARLEY_PG_STANDBY      the same for its streaming hot standby
//   PARLEY_PG_OUTAGE       a server of its own that a test may stop
//   PARLEY_PG_OUTAGE_CTL   a command that takes "stop" or "start" for it
//   PARLEY_PG_REQUIRED     when set, a test without the servers fails
//                          instead of skipping (scripts/test sets it)
#pragma once

#include <chrono>
#include <string>

namespace parley::test {

// The value of a PARLEY_PG_* variable, or "" when it is not set.
std::string pg_env(const char *name);

// Whether the tests must have the servers (PARLEY_PG_REQUIRED).
bool pg_required();

// Skips the test (or fails it, when the servers are required) when the
// variable `name` is not set. Use as: PARLEY_NEED_PG("PARLEY_PG_PRIMARY");
#define PARLEY_NEED_PG(name)                                           \
  do {                                                                 \
    if (::parley::test::pg_env(name).empty()) {                        \
      if (::parley::test::pg_required()) FAIL() << name " is not set"; \
      GTEST_SKIP() << "no PostgreSQL server: " name                    \
                      " is not set (scripts/test starts one)";         \
    }                                                                  \
  } while (0)

// A new, empty database on the server of `server` (a connection string
// without dbname); dropped, with whatever is connected to it, at the end.
class PgDatabase {
 public:
  explicit PgDatabase(std::string server);
  ~PgDatabase();
  PgDatabase(const PgDatabase &) = delete;
  PgDatabase &operator=(const PgDatabase &) = delete;

  bool ok() const { return ok_; }
  const std::string &name() const { return name_; }
  // The connection string of this database on `server` (another server of
  // the same cluster, such as the standby, by default the one it was made
  // on).
  std::string conninfo(const std::string &server = {}) const;

 private:
  std::string server_, name_;
  bool ok_ = false;
};

// Runs one SQL command without parameters on `conninfo`; "" when it worked,
// else the server's message. For the tests' own set-up only.
std::string pg_command(const std::string &conninfo, const std::string &sql);

// Waits until `conninfo` answers `sql` with a first value equal to `want`,
// or `limit` passes. For waiting on replication.
bool pg_wait_for(const std::string &conninfo, const std::string &sql,
                 const std::string &want, std::chrono::milliseconds limit);

}  // namespace parley::test
