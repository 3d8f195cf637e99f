// The database under crashes and concurrency: writers killed at any point of
// a write, concurrent read-modify-writes, and directories others can write.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database.h"
#include "db_backends.h"
#include "kdc_fixture.h"
#include "krb.h"
#include "support/process.h"

namespace parley::test {
namespace {

using kdc::Database;
using kdc::DbStatus;
using kdc::Principal;

class KdcDatabaseWriters : public KdcDatabase {
 protected:
  RunResult admin(const std::vector<std::string> &args) {
    std::vector<std::string> all = {"--database", location(), "--stash",
                                    stash()};
    all.insert(all.end(), args.begin(), args.end());
    return run(bin("parley_admin"), all);
  }
};

INSTANTIATE_TEST_SUITE_P(Backends, KdcDatabaseWriters,
                         testing::Values(Store::sqlite, Store::postgresql),
                         store_name);

// Each change reads the key version and writes the next one in one write
// transaction: none is lost or handed out twice, and the key table made
// afterwards holds the key the KDC reads.
TEST_P(KdcDatabaseWriters, ConcurrentKeyChangesTakeOneVersionEach) {
  {
    std::unique_ptr<Database> db;
    ASSERT_EQ(Database::create(location(), stash(), "R", db), DbStatus::ok);
  }
  ASSERT_EQ(admin({"add", "--random-key", "svc.host"}).status, 0);
  constexpr int kWriters = 20;
  std::vector<std::unique_ptr<Process>> writers;
  for (int i = 0; i < kWriters; ++i)
    writers.push_back(std::make_unique<Process>(
        bin("parley_admin"),
        std::vector<std::string>{"--database", location(), "--stash", stash(),
                                 "change", "--random-key", "svc.host"}));
  for (auto &w : writers) {
    RunResult r = w->wait(60s);
    EXPECT_EQ(r.status, 0) << r.err;
  }

  std::unique_ptr<Database> kdc;
  ASSERT_EQ(Database::open(location(), stash(), kdc, nullptr, true),
            DbStatus::ok);
  Principal now;
  ASSERT_EQ(kdc->get("svc", "host", now), DbStatus::ok);
  EXPECT_EQ(now.kvno, 1 + kWriters);

  const std::string table = dir / "srvtab";
  RunResult r = admin({"srvtab", "svc.host", "--file", table});
  ASSERT_EQ(r.status, 0) << r.err;
  char instance[NAME_SZ] = "host";
  char key[8];
  ASSERT_EQ(
      read_service_key("svc", instance, "R", now.kvno, table.c_str(), key), 0);
  EXPECT_EQ(std::memcmp(key, now.key, 8), 0);
}

// Realm R with the service svc (a random key) and `users` more principals
// u000, u001, ... with the same key, to make a write span many pages.
void create_realm_with_svc(const std::string &db_path,
                           const std::string &stash_path, int users) {
  std::unique_ptr<Database> db;
  ASSERT_EQ(Database::create(db_path, stash_path, "R", db), DbStatus::ok);
  Principal p;
  std::strcpy(p.name, "svc");
  ASSERT_EQ(kdc::random_key(p.key), DbStatus::ok);
  ASSERT_EQ(db->add(p), DbStatus::ok);
  for (int i = 0; i < users; ++i) {
    std::snprintf(p.name, sizeof p.name, "u%03d", i);
    ASSERT_EQ(db->add(p), DbStatus::ok);
  }
}

// A writer killed at many points of its write: a reader that was open all
// along and one opened afterwards (what a newly started KDC does) both see
// the last committed state, and the next writer goes on.
TEST(KdcDatabaseCrash, KilledWriterLeavesTheLastCommittedState) {
  TempDir dir;
  const std::string db_path = dir / "r.db", stash_path = dir / "r.stash";
  ASSERT_NO_FATAL_FAILURE(create_realm_with_svc(db_path, stash_path, 0));
  std::unique_ptr<Database> running;
  ASSERT_EQ(Database::open(db_path, stash_path, running, nullptr, true),
            DbStatus::ok);
  const std::vector<std::string> change = {
      "--database", db_path,        "--stash", stash_path,
      "change",     "--random-key", "svc"};
  Principal last;
  ASSERT_EQ(running->get("svc", "", last), DbStatus::ok);
  int killed = 0, finished = 0;
  for (int step = 0; step < 48; ++step) {
    Process writer(bin("parley_admin"), change);
    // The kill lands at a different point of the write each time: early in
    // start-up, while opening, inside the transaction, around the commit.
    std::this_thread::sleep_for(std::chrono::microseconds(step * 2000));
    writer.kill(SIGKILL);
    RunResult r = writer.wait(10s);
    (r.signal == SIGKILL ? killed : finished)++;

    for (int fresh = 0; fresh < 2; ++fresh) {
      std::unique_ptr<Database> reader;
      if (fresh) {
        ASSERT_EQ(Database::open(db_path, stash_path, reader, nullptr, true),
                  DbStatus::ok)
            << "step " << step;
      }
      Database &db = fresh ? *reader : *running;
      ASSERT_EQ(db.begin_reads(), DbStatus::ok) << "step " << step;
      Principal p, tgs;
      ASSERT_EQ(db.get("svc", "", p), DbStatus::ok) << "step " << step;
      ASSERT_EQ(db.get("krbtgt", "R", tgs), DbStatus::ok) << "step " << step;
      db.end_reads();
      // Either the old row or the new one, whole.
      ASSERT_TRUE(p.kvno == last.kvno || p.kvno == kdc::next_kvno(last.kvno))
          << "step " << step << (fresh ? " new" : " running")
          << " reader: " << int(p.kvno) << " after " << int(last.kvno);
      if (p.kvno == last.kvno) {
        EXPECT_EQ(std::memcmp(p.key, last.key, 8), 0) << "step " << step;
      }
      if (fresh) last = p;
    }
  }
  RunResult r = run(bin("parley_admin"), change);
  EXPECT_EQ(r.status, 0) << r.err;
  Principal p;
  ASSERT_EQ(running->get("svc", "", p), DbStatus::ok);
  EXPECT_EQ(p.kvno, kdc::next_kvno(last.kvno));
  // How many writers finished before their kill depends on the machine's
  // speed; at least the first ones are killed.
  EXPECT_GT(killed, 0);
  EXPECT_LT(finished, 48);
}

// The same with the real daemon: parley_admin killed at many points of a
// key change while parley_kdc serves the database. The running KDC answers
// alice every time, and a KDC started afterwards starts and answers.
TEST(KdcDatabaseCrash, KdcsServeThroughKilledWriters) {
  krb_debug = 0;
  AliceKdc kdc;
  ASSERT_TRUE(kdc.ok()) << kdc.process().err();
  const std::vector<std::string> add = {
      "--database", kdc.database(), "--stash", kdc.stash(),
      "add",        "--random-key", "svc.host"};
  ASSERT_EQ(run(bin("parley_admin"), add).status, 0);
  const std::vector<std::string> change = {
      "--database", kdc.database(), "--stash", kdc.stash(),
      "change",     "--random-key", "svc.host"};
  const ktext req = kdc.initial_request();
  auto answered = [&req](std::uint16_t port) {
    unsigned char answer[1500];
    const int n = exchange(port, req.dat, static_cast<std::size_t>(req.length),
                           answer, sizeof answer, 20);
    return n > 2 && (answer[1] >> 1) == AUTH_MSG_KDC_REPLY;
  };
  for (int step = 0; step < 24; ++step) {
    Process writer(bin("parley_admin"), change);
    std::this_thread::sleep_for(std::chrono::microseconds(step * 4000));
    writer.kill(SIGKILL);
    writer.wait(10s);
    EXPECT_TRUE(answered(kdc.port())) << "running KDC, step " << step;
    if (step % 6 == 5) {
      Process fresh(bin("parley_kdc"), kdc.args(0));
      const std::uint16_t port = wait_for_start_port(fresh);
      ASSERT_NE(port, 0) << fresh.err();
      EXPECT_TRUE(answered(port)) << "new KDC, step " << step << fresh.err();
      fresh.stop();
    }
  }
  kdc.process().stop();
}

// A writer that stops after `steps` steps of one big write transaction
// (begin, then updates of every principal with a one-page cache, so that
// changed pages leave the writer's memory, then the commit) and is killed
// there. Returns false when the child could not be run.
bool kill_writer_after(const std::string &db_path, int steps) {
  // done: child to parent, one byte a step done; go: parent to child, one
  // byte for each step the child may take.
  int done[2], go[2];
  if (::pipe(done) != 0) return false;
  if (::pipe(go) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(done[0]);
    ::close(go[1]);
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK)
      ::_exit(1);
    sqlite3_busy_timeout(db, 10000);
    const char *script[] = {
        "PRAGMA cache_size = 1",
        "BEGIN IMMEDIATE",
        "UPDATE principal SET attributes = attributes + 1"
        " WHERE name >= 'u' AND name < 'u5'",
        "UPDATE principal SET attributes = attributes + 1"
        " WHERE name >= 'u5' AND name < 'v'",
        "UPDATE principal SET kvno = kvno + 1 WHERE name = 'svc'",
        "COMMIT",
    };
    char c;
    for (const char *sql : script) {
      if (::read(go[0], &c, 1) != 1) ::_exit(1);
      if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        ::_exit(1);
      if (::write(done[1], "s", 1) != 1) ::_exit(1);
    }
    for (;;) ::pause();
  }
  ::close(done[1]);
  ::close(go[0]);
  char c;
  bool ok = true;
  for (int i = 0; ok && i < steps; ++i)
    ok = ::write(go[1], "g", 1) == 1 && ::read(done[0], &c, 1) == 1;
  // The child waits for its next "go" now: the kill lands right here.
  ::kill(pid, SIGKILL);
  ::close(done[0]);
  ::close(go[1]);
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && ok;
}

// The same at every step of a write that spans many pages: readers see the
// state before it until its commit, and after.
TEST(KdcDatabaseCrash, WriterKilledAtEachStepOfABigWrite) {
  TempDir dir;
  const std::string db_path = dir / "r.db", stash_path = dir / "r.stash";
  ASSERT_NO_FATAL_FAILURE(create_realm_with_svc(db_path, stash_path, 600));
  std::unique_ptr<Database> running;
  ASSERT_EQ(Database::open(db_path, stash_path, running, nullptr, true),
            DbStatus::ok);
  int kvno = 1;
  for (int steps = 0; steps <= 6; ++steps) {
    ASSERT_TRUE(kill_writer_after(db_path, steps));
    if (steps >= 6) ++kvno;  // the commit was done
    for (int fresh = 0; fresh < 2; ++fresh) {
      std::unique_ptr<Database> reader;
      if (fresh) {
        ASSERT_EQ(Database::open(db_path, stash_path, reader, nullptr, true),
                  DbStatus::ok)
            << "killed after step " << steps;
      }
      Database &db = fresh ? *reader : *running;
      Principal svc, user;
      ASSERT_EQ(db.get("svc", "", svc), DbStatus::ok) << steps;
      ASSERT_EQ(db.get("u599", "", user), DbStatus::ok) << steps;
      EXPECT_EQ(svc.kvno, kvno) << "killed after step " << steps;
      EXPECT_EQ(user.attributes, static_cast<unsigned>(kvno - 1)) << steps;
    }
  }
}

// The directory holds the write-ahead log: whoever may write there could
// plant one that changes what the KDC reads.
TEST(KdcDatabaseCrash, RefusesADirectoryOthersCanWrite) {
  TempDir dir;
  const std::string sub = dir / "db";
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  const std::string db_path = sub + "/r.db", stash_path = dir / "r.stash";
  {
    std::unique_ptr<Database> db;
    ASSERT_EQ(Database::create(db_path, stash_path, "R", db), DbStatus::ok);
  }
  for (mode_t mode : {0770, 0707, 0777}) {
    ASSERT_EQ(::chmod(sub.c_str(), mode), 0);
    std::unique_ptr<Database> db;
    std::string detail;
    for (bool read_only : {true, false}) {
      EXPECT_EQ(Database::open(db_path, stash_path, db, &detail, read_only),
                DbStatus::insecure_file)
          << std::oct << mode;
      EXPECT_NE(detail.find("directory writable by others"), std::string::npos)
          << detail;
    }
    EXPECT_EQ(Database::create(sub + "/new.db", dir / "new.stash", "R", db),
              DbStatus::insecure_file);
  }
  ASSERT_EQ(::chmod(sub.c_str(), 0755), 0);
  std::unique_ptr<Database> db;
  EXPECT_EQ(Database::open(db_path, stash_path, db, nullptr, true),
            DbStatus::ok);
}

}  // namespace
}  // namespace parley::test
