// KDCs on PostgreSQL: a primary and a standby serving one realm, a server
// that goes away for a moment, a new master key taken without a signal (on
// one machine, and in steps on several), and a realm moved between the
// backends with parley_admin dump and load.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "database.h"
#include "db_backends.h"
#include "e2e_realm.h"
#include "support/env_fixture.h"
#include "support/metrics_file.h"
#include "support/postgres.h"
#include "support/service.h"

namespace parley::test {
namespace {

constexpr char kRealm[] = "PG.REALM";

// How many times `needle` occurs in `hay`.
int count(const std::string &hay, const std::string &needle) {
  int n = 0;
  for (std::size_t at = hay.find(needle); at != std::string::npos;
       at = hay.find(needle, at + 1))
    ++n;
  return n;
}

std::string file_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string has_principal(const std::string &name) {
  return "SELECT count(*) FROM principal WHERE name = '" + name + "'";
}

// A realm holding alice on the primary, replicated to its hot standby: a
// LiveRealm for each (one stash), no KDC started yet.
class PrimaryAndStandby : public testing::Test {
 protected:
  void SetUp() override {
    PARLEY_NEED_PG("PARLEY_PG_PRIMARY");
    PARLEY_NEED_PG("PARLEY_PG_STANDBY");
    krb_debug = 0;
    files = RealmFiles::write(env, kRealm, {"kdc-a", "kdc-b"});
    pg = std::make_unique<PgDatabase>(pg_env("PARLEY_PG_PRIMARY"));
    ASSERT_TRUE(pg->ok());
    standby_db = pg->conninfo(pg_env("PARLEY_PG_STANDBY"));
    primary = std::make_unique<LiveRealm>(env, kRealm, kKdcA);
    primary->set_database(pg->conninfo());
    primary->create({{"alice", "amber-lantern-7"}});
    standby = std::make_unique<LiveRealm>(env, kRealm, kKdcB);
    standby->set_database(standby_db);
    ASSERT_TRUE(pg_wait_for(standby_db, has_principal("alice"), "1", 20s));
  }
  void TearDown() override {
    standby.reset();
    primary.reset();
  }

  EnvFixture env;
  RealmFiles files{};
  std::unique_ptr<PgDatabase> pg;
  std::string standby_db;
  std::unique_ptr<LiveRealm> primary, standby;
};

TEST_F(PrimaryAndStandby, ServeOneRealm) {
  ASSERT_TRUE(primary->start_kdc(files.port())) << primary->kdc()->err();
  ASSERT_TRUE(standby->start_kdc(files.port())) << standby->kdc()->err();

  RunResult r = login("alice", "amber-lantern-7");
  ASSERT_EQ(r.status, 0) << r.err;
  primary->kdc()->stop();
  r = login("alice", "amber-lantern-7");
  ASSERT_EQ(r.status, 0) << r.err;

  // Written on the primary, served by the standby's KDC once replicated.
  r = primary->admin({"add", "--password-stdin", "bob"}, "bob-password\n");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(pg_wait_for(standby_db, has_principal("bob"), "1", 20s));
  r = login("bob", "bob-password");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(standby->kdc()->err(), " 255 "), 0) << standby->kdc()->err();
  // A KDC never writes: the standby would refuse it, and so does the
  // session on the primary->
  EXPECT_EQ(count(primary->kdc()->err(), "read-only"), 0);
}

// A write sent to a hot standby says where writes go, for each kind of
// write; parley_admind, whose every request may write, does not start
// there.
TEST_F(PrimaryAndStandby, WritesNameThePrimary) {
  const std::vector<std::vector<std::string>> writes = {
      {"add", "--random-key", "bob"},
      {"change", "--random-key", "alice"},
      {"delete", "-f", "alice"},
      {"change-master-key"},
  };
  const std::string stash_before = file_text(standby->stash());
  for (const auto &args : writes) {
    RunResult r = standby->admin(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.err.find("the database is a read-only standby: writes go to "
                         "the primary"),
              std::string::npos)
        << args[0] << ": " << r.err;
  }
  EXPECT_EQ(file_text(standby->stash()), stash_before);
  RunResult r = standby->admin({"list"});
  EXPECT_EQ(r.status, 0) << r.err;  // reads are served

  r = run(bin("parley_admind"),
          {"--database", standby_db, "--stash", standby->stash(), "--address",
           kKdcA, "--port", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is a read-only standby: run parley_admind with "
                       "--database naming the primary"),
            std::string::npos)
      << r.err;
}

// The server of PARLEY_PG_OUTAGE, one test at a time: ctest runs the tests
// of this program in processes of their own at once, and one test's stop
// must not fall into another's run. The lock (on a file beside the control
// command) is held for the test's life; the server is started again however
// the test ends. Made before the test's database on that server.
class OutageServer {
 public:
  OutageServer()
      : lock_(::open((pg_env("PARLEY_PG_OUTAGE_CTL") + ".lock").c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (lock_ >= 0) ::flock(lock_, LOCK_EX);
  }
  bool stop() {
    stopped_ = true;
    return run(pg_env("PARLEY_PG_OUTAGE_CTL"), {"stop"}, {}, 60s).status == 0;
  }
  bool start() {
    stopped_ = false;
    return run(pg_env("PARLEY_PG_OUTAGE_CTL"), {"start"}, {}, 60s).status == 0;
  }
  void start_if_stopped() {
    if (stopped_) start();
  }
  ~OutageServer() {
    start_if_stopped();
    if (lock_ >= 0) ::close(lock_);
  }

 private:
  int lock_;
  bool stopped_ = false;
};

// A realm holding alice on the server of PARLEY_PG_OUTAGE, its KDC not yet
// started.
class OutageRealm : public testing::Test {
 protected:
  void SetUp() override {
    PARLEY_NEED_PG("PARLEY_PG_OUTAGE");
    PARLEY_NEED_PG("PARLEY_PG_OUTAGE_CTL");
    krb_debug = 0;
    files = RealmFiles::write(env, kRealm, {"kdc-a"});
    server = std::make_unique<OutageServer>();
    pg = std::make_unique<PgDatabase>(pg_env("PARLEY_PG_OUTAGE"));
    ASSERT_TRUE(pg->ok());
    realm = std::make_unique<LiveRealm>(env, kRealm, kKdcA);
    realm->set_database(pg->conninfo());
    realm->create({{"alice", "amber-lantern-7"}});
  }
  void TearDown() override {
    realm.reset();
    if (server) server->start_if_stopped();
    pg.reset();
    server.reset();
  }

  EnvFixture env;
  RealmFiles files{};
  std::unique_ptr<OutageServer> server;
  std::unique_ptr<PgDatabase> pg;
  std::unique_ptr<LiveRealm> realm;
};

TEST_F(OutageRealm, AnswersFromItsCacheWhileTheServerIsAwayThenReconnects) {
  const std::string metrics = env.path("kdc.prom");
  ASSERT_TRUE(realm->start_kdc(files.port(), {"--metrics", metrics}))
      << realm->kdc()->err();
  int logins = 0;
  RunResult r = login("alice", "amber-lantern-7");
  ASSERT_EQ(r.status, 0) << r.err;
  ++logins;

  ASSERT_TRUE(server->stop());
  // Past the cache's fresh time the KDC asks the server, finds it gone, and
  // answers from the cache (for up to kCacheStaleSeconds).
  std::this_thread::sleep_for(
      std::chrono::milliseconds(kdc::kCacheFreshSeconds * 1000 + 200));
  r = login("alice", "amber-lantern-7");
  EXPECT_EQ(r.status, 0) << r.err;
  ++logins;
  EXPECT_TRUE(
      realm->kdc()->wait_for_output("lost the PostgreSQL server", 2s, true))
      << realm->kdc()->err();
  ASSERT_TRUE(server->start());
  // Each login asks the KDC, which makes the connection again by itself.
  bool back = false;
  for (int i = 0; i < 50 && !back; ++i) {
    r = login("alice", "amber-lantern-7");
    EXPECT_EQ(r.status, 0) << r.err;
    ++logins;
    back =
        realm->kdc()->wait_for_output("PostgreSQL server again", 200ms, true);
  }
  ASSERT_TRUE(back) << realm->kdc()->err();
  r = realm->admin({"add", "--password-stdin", "carol"}, "cobalt-rowan-3\n");
  ASSERT_EQ(r.status, 0) << r.err;
  r = login("carol", "cobalt-rowan-3");
  EXPECT_EQ(r.status, 0) << r.err;
  ++logins;

  const std::string log = realm->kdc()->err();
  EXPECT_EQ(count(log, "lost the PostgreSQL server"), 1) << log;
  EXPECT_EQ(count(log, "PostgreSQL server again"), 1) << log;
  EXPECT_EQ(count(log, " 255 "), 0) << log;
  // The metrics file says the same: every login answered, one connection
  // made again, the three principals in the cache.
  ASSERT_TRUE(realm->kdc()->stop().status == 0);
  const std::string text = file_text(metrics);
  EXPECT_EQ(promtool_findings(text), "");
  EXPECT_EQ(
      unexpected_samples(
          text,
          {{R"(parley_kdc_requests_total{type="AS",outcome="ok",status="0"})",
            static_cast<double>(logins)},
           {"parley_kdc_database_reconnects_total", 1},
           {"parley_kdc_cache_rows", 3}}),
      "");
}

// NOTIFY_SOCKET for the processes started while it lives.
class NotifyEnv {
 public:
  explicit NotifyEnv(const std::string &path) {
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~NotifyEnv() { ::unsetenv("NOTIFY_SOCKET"); }
};

// A KDC started while its server is down: it binds its port, says so once,
// answers nothing (clients move on) and serves once the server is back,
// without a restart.
TEST_F(OutageRealm, StartsWhileTheServerIsDownAndServesOnceItIsUp) {
  ASSERT_TRUE(server->stop());

  NotifyListener manager(env.path("notify"));
  ASSERT_GE(manager.fd(), 0);
  NotifyEnv notify(env.path("notify"));
  ASSERT_TRUE(realm->start_kdc(files.port())) << realm->kdc()->err();
  EXPECT_TRUE(realm->kdc()->wait_for_output(
      "database unreachable (cannot connect", 10s, true))
      << realm->kdc()->err();
  // Started (its port is bound), and saying what it waits for.
  EXPECT_EQ(manager.next(10s),
            "READY=1\nSTATUS=Database unreachable: answering nothing until "
            "it connects");
  {
    ShortKdcWait short_wait;
    RunResult r = login("alice", "amber-lantern-7");
    EXPECT_NE(r.status, 0) << r.out;
  }
  EXPECT_TRUE(realm->kdc()->running());
  ASSERT_TRUE(server->start());
  ASSERT_TRUE(realm->kdc()->wait_for_output("database connected", 20s, true))
      << realm->kdc()->err();
  EXPECT_EQ(manager.next(10s),
            std::string("READY=1\nSTATUS=Serving realm ") + kRealm);
  RunResult r = login("alice", "amber-lantern-7");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string log = realm->kdc()->err();
  EXPECT_EQ(count(log, "database unreachable"), 1) << log;
  EXPECT_EQ(count(log, " ERROR "), 0) << log;
}

// parley_admin change-master-key on the KDC's machine: the KDC takes the
// new stash by itself, and no request goes unanswered or fails.
class NewMasterKey : public KdcDatabase {};
INSTANTIATE_TEST_SUITE_P(Backends, NewMasterKey,
                         testing::Values(Store::sqlite, Store::postgresql),
                         store_name);

TEST_P(NewMasterKey, KdcTakesItByItself) {
  krb_debug = 0;
  EnvFixture env;
  const RealmFiles files = RealmFiles::write(env, kRealm, {"kdc-a"});
  LiveRealm realm(env, kRealm, kKdcA);
  if (GetParam() == Store::postgresql) realm.set_database(location());
  realm.create({{"alice", "amber-lantern-7"}, {"bob", "bob-password"}},
               {"parley.host"});
  ASSERT_TRUE(realm.start_kdc(files.port())) << realm.kdc()->err();
  ASSERT_EQ(login("alice", "amber-lantern-7").status, 0);

  RunResult r = realm.admin({"change-master-key"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("takes it by itself"), std::string::npos) << r.out;
  r = login("bob", "bob-password");
  EXPECT_EQ(r.status, 0) << r.err;
  r = login("alice", "amber-lantern-7");
  EXPECT_EQ(r.status, 0) << r.err;
  r = realm.admin({"srvtab", "parley.host", "--file", env.path("srvtab")});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string log = realm.kdc()->err();
  EXPECT_EQ(count(log, " ERROR "), 0) << log;
  EXPECT_EQ(count(log, "DROPPED"), 0) << log;
  EXPECT_EQ(count(log, "stash " + realm.stash() + " taken again"), 1) << log;
}

// The change in steps, as on several machines: two KDCs of one PostgreSQL
// database, each with its own copy of the stash, serve through every step.
TEST(PostgresKdc, MasterKeyChangedInStepsWithoutAnOutage) {
  PARLEY_NEED_PG("PARLEY_PG_PRIMARY");
  krb_debug = 0;
  EnvFixture env;
  const RealmFiles files = RealmFiles::write(env, kRealm, {"kdc-a", "kdc-b"});
  PgDatabase pg(pg_env("PARLEY_PG_PRIMARY"));
  ASSERT_TRUE(pg.ok());
  LiveRealm a(env, kRealm, kKdcA, "a");
  LiveRealm b(env, kRealm, kKdcB, "b");
  a.set_database(pg.conninfo());
  b.set_database(pg.conninfo());
  a.create({{"alice", "amber-lantern-7"}});
  auto copy_stash = [&] {
    std::filesystem::copy_file(
        a.stash(), b.stash(),
        std::filesystem::copy_options::overwrite_existing);
  };
  copy_stash();
  ASSERT_TRUE(a.start_kdc(files.port())) << a.kdc()->err();
  ASSERT_TRUE(b.start_kdc(files.port())) << b.kdc()->err();
  // Each KDC alone: krb.cnf names one at a time.
  auto both_serve = [&](const char *when, const char *user,
                        const char *password) {
    for (const char *host : {"kdc-a", "kdc-b"}) {
      env.write_krb_cnf(std::string(kRealm) + "\n" + kRealm + " " + host +
                        "\n");
      RunResult r = login(user, password);
      EXPECT_EQ(r.status, 0) << when << ", " << host << ": " << r.err;
    }
  };
  both_serve("before", "alice", "amber-lantern-7");
  RunResult r = a.admin({"change-master-key", "--add-key"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("--reseal"), std::string::npos) << r.out;
  both_serve("after --add-key", "alice", "amber-lantern-7");
  copy_stash();
  r = a.admin({"change-master-key", "--reseal"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A row neither KDC has seen, sealed under the new key.
  r = a.admin({"add", "--password-stdin", "bob"}, "bob-password\n");
  ASSERT_EQ(r.status, 0) << r.err;
  both_serve("after --reseal", "bob", "bob-password");
  r = a.admin({"change-master-key", "--drop-old-key"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = a.admin({"add", "--password-stdin", "carol"}, "cobalt-rowan-3\n");
  ASSERT_EQ(r.status, 0) << r.err;
  both_serve("after --drop-old-key", "carol", "cobalt-rowan-3");
  for (LiveRealm *k : {&a, &b}) {
    const std::string log = k->kdc()->err();
    EXPECT_EQ(count(log, " ERROR "), 0) << log;
    EXPECT_EQ(count(log, "DROPPED"), 0) << log;
  }
}

// parley_admin dump and load as a site runs them: the realm moved to the
// other backend serves the same login with the same keys, and a dump cut
// short loads nothing.
class DumpAndLoad : public KdcDatabase {};
INSTANTIATE_TEST_SUITE_P(Backends, DumpAndLoad,
                         testing::Values(Store::sqlite, Store::postgresql),
                         store_name);

TEST_P(DumpAndLoad, MoveTheRealmToTheOtherBackend) {
  PARLEY_NEED_PG("PARLEY_PG_PRIMARY");  // one side is always PostgreSQL
  krb_debug = 0;
  EnvFixture env;
  const RealmFiles files = RealmFiles::write(env, kRealm, {"kdc-a"});
  LiveRealm from(env, kRealm, kKdcA, "from");
  from.set_database(location());
  from.create({{"alice", "amber-lantern-7"}}, {"parley.host"});
  const std::string dump = env.path("realm.dump");
  RunResult r = from.admin({"dump", dump});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(dump.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  LiveRealm to(env, kRealm, kKdcA, "to");
  to.set_database(other_location());
  std::filesystem::copy_file(from.stash(), to.stash());  // the stash goes along
  {
    const std::string cut = env.path("cut.dump");
    const auto size = std::filesystem::file_size(dump);
    std::filesystem::copy_file(dump, cut);
    std::filesystem::resize_file(cut, size / 2);
    r = to.admin({"load", cut});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("line "), std::string::npos) << r.err;
  }
  // Nothing of the cut dump stayed: the database still takes a whole load.
  r = to.admin({"load", dump});
  ASSERT_EQ(r.status, 0) << r.err;

  des_cblock before, after;
  ASSERT_TRUE(from.key_of("parley", "host", before));
  ASSERT_TRUE(to.key_of("parley", "host", after));
  EXPECT_EQ(std::memcmp(before, after, sizeof before), 0);
  ASSERT_TRUE(to.start_kdc(files.port())) << to.kdc()->err();
  r = login("alice", "amber-lantern-7");
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace parley::test
