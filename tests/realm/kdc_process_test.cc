// parley_kdc as a process on loopback: its loop answers, logs one line per
// datagram, survives garbage and stops cleanly on SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "database.h"
#include "kdc_fixture.h"
#include "kdc_messages.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace {

namespace fs = std::filesystem;
using parley::test::bin;
using parley::test::bound_port;
using parley::test::Process;
using parley::test::wait_for_start_port;
using namespace std::chrono_literals;

using parley::test::AliceKdc;
using parley::test::AliceRealm;
using parley::test::exchange;
using parley::test::file_text;
using parley::test::kAlicePassword;
using parley::test::TempDir;

TEST(KdcProcess, AnswersLogsAndStops) {
  AliceKdc kdc;
  ASSERT_TRUE(kdc.ok());
  const std::uint16_t port = kdc.port();
  ktext req = kdc.initial_request();

  unsigned char answer[1024];
  const unsigned char garbage[] = {4};
  EXPECT_EQ(exchange(port, garbage, sizeof garbage, answer, sizeof answer, 1),
            -1);  // dropped
  int n = exchange(port, req.dat, static_cast<std::size_t>(req.length), answer,
                   sizeof answer);
  ASSERT_GT(n, 0);
  krb::KdcReply r;
  ASSERT_EQ(krb::parse_kdc_reply(answer, static_cast<std::size_t>(n), r),
            krb::Parse::ok);
  EXPECT_EQ(r.type, AUTH_MSG_KDC_REPLY);
  EXPECT_EQ(r.time, 1234u);
  std::vector<unsigned char> clear(r.sealed.begin(), r.sealed.end());
  des_cblock key;
  des_schedule ks;
  kdc::key_from_password(kAlicePassword, key);
  ASSERT_EQ(des_key_sched(key, ks), 0);
  des_pcbc_encrypt(clear.data(), clear.data(),
                   static_cast<std::int32_t>(clear.size()), ks, key, 0);
  krb::ReplySealedPart part;
  ASSERT_EQ(krb::parse_reply_part(clear.data(), clear.size(), r.swap, part),
            krb::Parse::ok);
  EXPECT_STREQ(part.service, "krbtgt");
  EXPECT_EQ(part.life, 12);

  req = kdc.initial_request("bob");
  n = exchange(port, req.dat, static_cast<std::size_t>(req.length), answer,
               sizeof answer);
  ASSERT_GT(n, 0);
  ASSERT_EQ(krb::parse_kdc_reply(answer, static_cast<std::size_t>(n), r),
            krb::Parse::ok);
  EXPECT_EQ(r.error_code, static_cast<std::uint32_t>(KDC_PRINCIPAL_UNKNOWN));

  auto result = kdc.process().stop();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("127.0.0.1 AS alice@PROC.TEST krbtgt.PROC.TEST "
                            "OK life 12"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("AS bob@PROC.TEST krbtgt.PROC.TEST ERROR 8 "
                            "Principal unknown (kerberos)"),
            std::string::npos)
      << result.err;
  // The one junk datagram is summed up when the KDC stops.
  EXPECT_NE(result.err.find("127.0.0.1 JUNK 1 dropped, 0 malformed"),
            std::string::npos)
      << result.err;
}

// Whether the KDC at `port` answers (a request cut short: error 63, junk
// that adds no line of its own). Waits while it starts.
bool answers(std::uint16_t port) {
  const unsigned char cut_request[] = {4, 3, 'x'};
  unsigned char answer[600];
  return exchange(port, cut_request, sizeof cut_request, answer, sizeof answer,
                  20) > 0;
}

// 50,000 junk datagrams from one source: a few summary lines, not one line
// each. Every hundredth is a request cut short, which is answered (error
// 63): waiting for its answer paces the flood so that the kernel drops
// nothing, and every datagram reaches the KDC's count.
TEST(KdcProcess, JunkIsSummedUpNotLoggedLineByLine) {
  AliceRealm realm;
  const TempDir &dir = realm.dir();
  const fs::path log = dir / "kdc.log";
  Process kdc(bin("parley_kdc"), realm.args(0, {"--log", log}));
  const std::uint16_t port = wait_for_start_port(kdc, 10s, log);
  ASSERT_TRUE(answers(port)) << kdc.err();
  const auto before = fs::file_size(log);

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
  std::minstd_rand rng(50000);  // fixed seed: a failure repeats
  std::vector<unsigned char> junk(3000);
  const unsigned char cut_request[] = {4, 3, 'x'};
  int answered = 0;
  for (int window = 0; window < 500; ++window) {
    for (int i = 0; i < 99; ++i) {
      // Never a request: a reply's or an unknown type, too short, too long.
      const std::size_t n = i == 0 ? 1 : i == 1 ? 2500 : 2 + rng() % 200;
      for (std::size_t k = 0; k < n; ++k)
        junk[k] = static_cast<unsigned char>(rng());
      if (n > 1) junk[1] = static_cast<unsigned char>(10 + (rng() % 100) * 2);
      ASSERT_GE(::send(fd, junk.data(), n, 0), 0);
    }
    ASSERT_GE(::send(fd, cut_request, sizeof cut_request, 0), 0);
    pollfd p{fd, POLLIN, 0};
    unsigned char answer[600];
    if (::poll(&p, 1, 5000) == 1 && ::recv(fd, answer, sizeof answer, 0) > 0)
      ++answered;
  }
  ::close(fd);
  EXPECT_EQ(answered, 500);
  // A refusal of the KDC's own still has its line, with its reason.
  krb::InitialRequest q;
  std::strcpy(q.pname, "krbtgt");
  std::strcpy(q.pinst, "PROC.TEST");
  std::strcpy(q.prealm, "PROC.TEST");
  std::strcpy(q.sname, "krbtgt");
  std::strcpy(q.sinst, "PROC.TEST");
  ktext req{};
  ASSERT_EQ(krb::build_initial_request(q, &req), KRB_OK);
  unsigned char answer[600];
  ASSERT_GT(exchange(port, req.dat, static_cast<std::size_t>(req.length),
                     answer, sizeof answer),
            0);
  auto result = kdc.stop();
  EXPECT_EQ(result.status, 0) << result.err;

  const std::string text = file_text(log);
  EXPECT_LT(text.size() - before, 100u * 1024) << text.substr(0, 2000);
  EXPECT_NE(text.find("AS krbtgt.PROC.TEST@PROC.TEST krbtgt.PROC.TEST ERROR "
                      "20 Permission Denied (kerberos): "),
            std::string::npos)
      << text;
  // Every junk datagram is in the counts.
  unsigned long dropped = 0, malformed = 0;
  for (std::size_t at = text.find(" JUNK "); at != std::string::npos;
       at = text.find(" JUNK ", at + 1)) {
    unsigned long d = 0, m = 0;
    ASSERT_EQ(std::sscanf(text.c_str() + at, " JUNK %lu dropped, %lu malformed",
                          &d, &m),
              2);
    dropped += d;
    malformed += m;
  }
  EXPECT_EQ(dropped, 49500u);
  EXPECT_EQ(malformed, 501u);  // with the one that showed the KDC was up
}

// 20,000 initial requests for names the realm does not hold, from one
// source: the first few have their lines, the rest one count line, and the
// log grows by far less than a line each. An answered request among them
// keeps its line.
TEST(KdcProcess, RefusalsFromOneSourceAreSummedUp) {
  AliceKdc kdc({}, true);
  ASSERT_TRUE(kdc.ok());
  const fs::path log = kdc.dir() / "kdc.log";
  const auto before = fs::file_size(log);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kdc.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
  // Windows of 100, each answered before the next is sent: the kernel drops
  // nothing, and every request reaches the KDC's count.
  constexpr int kWindows = 200, kWindow = 100;
  int refused = 0;
  for (int w = 0; w < kWindows; ++w) {
    for (int i = 0; i < kWindow; ++i) {
      const std::string name = "nobody" + std::to_string(w * kWindow + i);
      const ktext req = kdc.initial_request(name.c_str());
      ASSERT_GE(::send(fd, req.dat, static_cast<std::size_t>(req.length), 0),
                0);
    }
    for (int i = 0; i < kWindow; ++i) {
      pollfd p{fd, POLLIN, 0};
      unsigned char answer[600];
      ASSERT_EQ(::poll(&p, 1, 5000), 1) << "window " << w;
      const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
      krb::KdcReply r;
      if (n > 0 &&
          krb::parse_kdc_reply(answer, static_cast<std::size_t>(n), r) ==
              krb::Parse::ok &&
          r.error_code == KDC_PRINCIPAL_UNKNOWN)
        ++refused;
    }
  }
  ::close(fd);
  EXPECT_EQ(refused, kWindows * kWindow);
  const ktext alice = kdc.initial_request();
  unsigned char answer[600];
  ASSERT_GT(
      exchange(kdc.port(), alice.dat, static_cast<std::size_t>(alice.length),
               answer, sizeof answer),
      0);
  auto result = kdc.process().stop();
  EXPECT_EQ(result.status, 0) << result.err;

  const std::string text = file_text(log);
  EXPECT_LT(text.size() - before, 100u * 1024) << text.substr(0, 2000);
  EXPECT_NE(text.find("AS alice@PROC.TEST krbtgt.PROC.TEST OK life 12"),
            std::string::npos)
      << text;
  // Every refusal is told: a line of its own or a count. (A minute that
  // ends during the flood shows its few lines again.)
  const std::size_t full = parley::test::count_of(
      text, "krbtgt.PROC.TEST ERROR 8 Principal unknown");
  EXPECT_GE(full, 5u);
  EXPECT_LE(full, 10u);
  unsigned long counted = 0, logged = 0;
  for (std::size_t at = text.find(" ERRORS "); at != std::string::npos;
       at = text.find(" ERRORS ", at + 1)) {
    unsigned long n = 0, shown = 0;
    ASSERT_EQ(std::sscanf(text.c_str() + at,
                          " ERRORS %lu refused in this minute, %lu of them", &n,
                          &shown),
              2);
    counted += n;
    logged += shown;
  }
  // A count line's total holds the lines it logged in full; a minute whose
  // every refusal was logged has no count line.
  EXPECT_EQ(counted - logged + full,
            static_cast<unsigned long>(kWindows * kWindow))
      << text;
}

// The log is opened as the database is: no link, no FIFO (without hanging),
// no directory, nothing others can write, nobody else's file; created 0640.
TEST(KdcProcess, LogFileIsCheckedBeforeUse) {
  AliceRealm realm;
  const TempDir &dir = realm.dir();
  const fs::path target = dir / "target.log";
  ASSERT_EQ(::symlink(target.c_str(), (dir / "link.log").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "read-fifo.log").c_str(), 0600), 0);
  const int reader =
      ::open((dir / "read-fifo.log").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  fs::create_directory(dir / "dir.log");
  std::ofstream(dir / "open.log") << "";
  ASSERT_EQ(::chmod((dir / "open.log").c_str(), 0646), 0);
  std::ofstream(dir / "group.log") << "";
  ASSERT_EQ(::chmod((dir / "group.log").c_str(), 0660), 0);
  std::vector<std::string> refused = {"link.log", "fifo.log", "read-fifo.log",
                                      "dir.log",  "open.log", "group.log"};
  if (::geteuid() == 0) {
    std::ofstream(dir / "foreign.log") << "";
    ASSERT_EQ(::chown((dir / "foreign.log").c_str(), 4242, 4242), 0);
    refused.push_back("foreign.log");
  }
  for (const std::string &name : refused) {
    auto r = parley::test::run(bin("parley_kdc"),
                               realm.args(1, {"--log", dir / name}), {}, 5s);
    EXPECT_FALSE(r.timed_out) << name;
    EXPECT_EQ(r.status, 1) << name << r.err;
    EXPECT_NE(r.err.find("log " + dir / name), std::string::npos)
        << name << ": " << r.err;
  }
  ::close(reader);
  EXPECT_FALSE(fs::exists(target)) << "followed the link";

  const fs::path fresh = dir / "fresh.log";
  const mode_t saved_umask = ::umask(022);
  Process kdc(bin("parley_kdc"), realm.args(0, {"--log", fresh}));
  ::umask(saved_umask);
  ASSERT_TRUE(answers(wait_for_start_port(kdc, 10s, fresh))) << kdc.err();
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(kdc.stop().status, 0);
}

// A stream of requests that never lets the queue run dry must not keep the
// daemon from stopping: SIGTERM is honoured between groups of datagrams.
TEST(KdcProcess, StopsWhileFlooded) {
  AliceKdc kdc({}, true);
  ASSERT_TRUE(kdc.ok());
  const std::uint16_t port = kdc.port();

  // An initial request for an unknown principal: a look-up and an answer
  // each, far slower to serve than to send.
  const ktext req = kdc.initial_request("nobody");
  std::atomic<bool> flooding{true};
  auto flood = [&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto end = std::chrono::steady_clock::now() + 6s;
    for (int i = 0;
         i < 5'000'000 && flooding && std::chrono::steady_clock::now() < end;
         ++i)
      ::sendto(fd, req.dat, static_cast<std::size_t>(req.length), 0,
               reinterpret_cast<sockaddr *>(&to), sizeof to);
    ::close(fd);
  };
  std::thread a(flood), b(flood);
  std::this_thread::sleep_for(300ms);
  kdc.process().kill(SIGTERM);
  auto result = kdc.process().wait(2s);
  flooding = false;
  a.join();
  b.join();
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 0) << result.err;
}

// Without --realm and --port, both come from the files of ETC.
TEST(KdcProcess, RealmAndPortFromEtc) {
  TempDir dir;
  {
    std::unique_ptr<kdc::Database> db;
    ASSERT_EQ(kdc::Database::create(dir / "p.db", dir / "p.stash", "P", db),
              kdc::DbStatus::ok);
  }
  std::ofstream(dir / "krb.cnf") << "P\nP 127.0.0.1\n";
  const std::vector<std::string> args = {"--database", dir / "p.db",
                                         "--stash",    dir / "p.stash",
                                         "--address",  "127.0.0.1"};
  // The services entry names the port: one this test holds, which the KDC
  // then cannot bind...
  const int held = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  const std::string port = std::to_string(bound_port(held));
  std::ofstream(dir / "services")
      << "# test services\nkerberos " << port << "/udp kdc\n";
  auto refused = parley::test::run(bin("parley_kdc"), args,
                                   {.env = {"ETC=" + dir.str()}}, 5s);
  ::close(held);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("parley_kdc: bind 127.0.0.1 port " + port + ": "),
            std::string::npos)
      << refused.err;
  // ...or 0, the kernel's choice; the realm is the one of krb.cnf.
  std::ofstream(dir / "services") << "kerberos 0/udp kdc\n";
  Process kdc(bin("parley_kdc"), args, {.env = {"ETC=" + dir.str()}});
  EXPECT_NE(wait_for_start_port(kdc), 0) << kdc.err();
  auto result = kdc.stop(SIGINT);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("realm P on 127.0.0.1 port "), std::string::npos)
      << result.err;
}

// A realm without its own ticket-granting key (deleted, or a null key) is
// refused at start with the reason, instead of served with errors.
TEST(KdcProcess, RefusesARealmWithoutItsTicketGrantingKey) {
  TempDir dir;
  const std::string port = "0";  // the kernel's choice
  const struct {
    const char *what;
    bool null_key;
    const char *reason;
  } cases[] = {
      {"deleted", false, "principal not found"},
      {"a null key", true, "a null key"},
  };
  int n = 0;
  for (const auto &c : cases) {
    const std::string db_path = dir / (std::to_string(++n) + ".db");
    const std::string stash = dir / (std::to_string(n) + ".stash");
    {
      std::unique_ptr<kdc::Database> db;
      ASSERT_EQ(kdc::Database::create(db_path, stash, "P", db),
                kdc::DbStatus::ok);
      if (c.null_key) {
        kdc::Principal tgs;
        ASSERT_EQ(db->get("krbtgt", "P", tgs), kdc::DbStatus::ok);
        std::memset(tgs.key, 0, sizeof tgs.key);
        ASSERT_EQ(db->change(tgs), kdc::DbStatus::ok);
      } else {
        ASSERT_EQ(db->remove("krbtgt", "P"), kdc::DbStatus::ok);
      }
    }
    auto r = parley::test::run(bin("parley_kdc"),
                               {"--database", db_path, "--stash", stash,
                                "--address", "127.0.0.1", "--port", port},
                               {.env = {"ETC=" + dir.str()}}, 5s);
    EXPECT_EQ(r.status, 1) << c.what << r.err;
    EXPECT_NE(r.err.find("no usable key for krbtgt.P@P"), std::string::npos)
        << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos)
        << c.what << ": " << r.err;
  }
}

TEST(KdcProcess, CommandLine) {
  TempDir dir;
  // The kernel's choice: the socket is bound before the database is
  // opened, and a fixed port may be taken by another run at the same moment.
  const std::string port = "0";
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *says;
  } cases[] = {
      {{"--help"}, 0, "--database"},
      {{"--version"}, 0, "parley_kdc "},
      {{"--bogus"}, 2, "bogus"},
      {{"--port", "70000", "--realm", "R"}, 2, "port"},
      {{"--port", "-1", "--realm", "R"}, 2, "port"},
      {{"--realm", "R", "--database", dir / "none.db", "--stash",
        dir / "none.stash", "--port", port},
       1,
       "none.stash"},
  };
  for (const Case &c : cases) {
    auto r = parley::test::run(bin("parley_kdc"), c.args,
                               {.env = {"ETC=" + dir.str()}}, 5s);
    EXPECT_EQ(r.status, c.status) << c.args[0] << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos)
        << c.args[0] << ": " << r.out << r.err;
  }
}

}  // namespace
