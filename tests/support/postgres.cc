/*
 * Gives tests databases of their own through libpq, with helpers that run SQL and wait for an
 * answer. Connections are opened inside the helpers and finished there, so no session outlasts a
 * call. PgDatabase creates its database in the constructor and drops it in the destructor, both
 * through pg_command while connected to the postgres database; ok() tells whether the creation
 * worked.
 */
#include "support/postgres.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace parley::test {
namespace {

// Together with the process id this keeps names apart: process 4321 makes parley_t4321_0, then
// parley_t4321_1.
std::atomic<int> databases_made{0};

// Replaces libpq's default processor, which prints notices on stderr.
extern "C" void quiet(void *, const char *) {}

}  // namespace

std::string pg_env(const char *name) {
  const char *v = std::getenv(name);
  return v ? v : "";
}

bool pg_required() {
  return !pg_env("PARLEY_PG_REQUIRED").empty();
}

std::string pg_command(const std::string &conninfo, const std::string &sql) {
  PGconn *c = PQconnectdb(conninfo.c_str());
  std::string error;
  bool failed = true;
  if (PQstatus(c) != CONNECTION_OK) {
    // Copied into a std::string, because PQfinish frees the connection's message.
    error = PQerrorMessage(c);
  } else {
    PQsetNoticeProcessor(c, quiet, nullptr);
    PGresult *r = PQexec(c, sql.c_str());
    const ExecStatusType st = PQresultStatus(r);
    failed = st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK;
    if (failed) error = PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(c);
  // libpq can fail with no message (a result it could not allocate has
  // none); that is still a failure, not "".
  if (error.empty() && failed) error = "the command failed";
  return error;
}

bool pg_wait_for(const std::string &conninfo, const std::string &sql,
                 const std::string &want, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A new connection for every attempt, so a server that is not up yet, or a standby that lacks
    // the database so far, just counts as not seen.
    PGconn *c = PQconnectdb(conninfo.c_str());
    bool seen = false;
    if (PQstatus(c) == CONNECTION_OK) {
      PGresult *r = PQexec(c, sql.c_str());
      seen = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 &&
             want == PQgetvalue(r, 0, 0);
      PQclear(r);
    }
    PQfinish(c);
    if (seen) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

PgDatabase::PgDatabase(std::string server) : server_(std::move(server)) {
  // Digits only: the name is pasted into the command, which takes no
  // parameters.
  name_ = "parley_t" + std::to_string(::getpid()) + "_" +
          std::to_string(databases_made.fetch_add(1));
  ok_ = pg_command(server_ + " dbname=postgres", "CREATE DATABASE " + name_) ==
        "";
}

PgDatabase::~PgDatabase() {
  // Drops only a database that this object created.
  if (ok_)
    pg_command(server_ + " dbname=postgres",
               "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}

std::string PgDatabase::conninfo(const std::string &server) const {
  return (server.empty() ? server_ : server) + " dbname=" + name_;
}

}  // namespace parley::test
