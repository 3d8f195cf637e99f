// parley_kdc as a process on loopback: its loop answers, logs one line per
// datagram, survives garbage and stops cleanly on SIGTERM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "database.h"
#include "kdc_messages.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using parley::test::bin;
using parley::test::Process;
using namespace std::chrono_literals;

using parley::test::TempDir;

// Sends `req` to 127.0.0.1:port and waits for one answer (a few tries while
// the server starts). The answer's length, or -1.
int exchange(std::uint16_t port, const unsigned char *req, std::size_t len,
             unsigned char *answer, std::size_t cap, int tries = 10) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int got = -1;
  for (int i = 0; i < tries && got < 0; ++i) {
    ::sendto(fd, req, len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 300) == 1) {
      ssize_t n = ::recv(fd, answer, cap, 0);
      if (n >= 0) got = static_cast<int>(n);
    }
  }
  ::close(fd);
  return got;
}

TEST(KdcProcess, AnswersLogsAndStops) {
  TempDir dir;
  {
    std::unique_ptr<kdc::Database> db;
    ASSERT_EQ(
        kdc::Database::create(dir / "p.db", dir / "p.stash", "PROC.TEST", db),
        kdc::DbStatus::ok);
    kdc::Principal alice;
    std::strcpy(alice.name, "alice");
    kdc::key_from_password("pw", alice.key);
    ASSERT_EQ(db->add(alice), kdc::DbStatus::ok);
  }
  std::uint16_t port = parley::test::free_port(true);
  ASSERT_NE(port, 0);
  Process kdc(bin("parley_kdc"),
              {"--realm", "PROC.TEST", "--database", dir / "p.db", "--stash",
               dir / "p.stash", "--address", "127.0.0.1", "--port",
               std::to_string(port)},
              {.env = {"ETC=" + dir.str(), "KERBEROS=" + dir.str()}});
  ASSERT_TRUE(kdc.wait_for_output("port " + std::to_string(port), 5s, true))
      << kdc.err();

  krb::InitialRequest q;
  std::strcpy(q.pname, "alice");
  std::strcpy(q.prealm, "PROC.TEST");
  q.time = 1234;
  q.life = 12;
  std::strcpy(q.sname, "krbtgt");
  std::strcpy(q.sinst, "PROC.TEST");
  ktext req{};
  ASSERT_EQ(krb::build_initial_request(q, &req), KRB_OK);

  unsigned char answer[1024];
  const unsigned char garbage[] = {4};
  EXPECT_EQ(exchange(port, garbage, sizeof garbage, answer, sizeof answer, 1),
            -1);  // dropped
  int n = exchange(port, req.dat, static_cast<std::size_t>(req.length), answer,
                   sizeof answer);
  ASSERT_GT(n, 0);
  krb::KdcReply r;
  ASSERT_EQ(krb::parse_kdc_reply(answer, static_cast<std::size_t>(n), r),
            KRB_OK);
  EXPECT_EQ(r.type, AUTH_MSG_KDC_REPLY);
  EXPECT_EQ(r.time, 1234u);
  std::vector<unsigned char> clear(r.sealed.begin(), r.sealed.end());
  des_cblock key;
  des_schedule ks;
  kdc::key_from_password("pw", key);
  ASSERT_EQ(des_key_sched(key, ks), 0);
  des_pcbc_encrypt(clear.data(), clear.data(),
                   static_cast<std::int32_t>(clear.size()), ks, key, 0);
  krb::ReplySealedPart part;
  ASSERT_EQ(krb::parse_reply_part(clear.data(), clear.size(), r.swap, part),
            KRB_OK);
  EXPECT_STREQ(part.service, "krbtgt");
  EXPECT_EQ(part.life, 12);

  std::strcpy(q.pname, "bob");
  ASSERT_EQ(krb::build_initial_request(q, &req), KRB_OK);
  n = exchange(port, req.dat, static_cast<std::size_t>(req.length), answer,
               sizeof answer);
  ASSERT_GT(n, 0);
  ASSERT_EQ(krb::parse_kdc_reply(answer, static_cast<std::size_t>(n), r),
            KRB_OK);
  EXPECT_EQ(r.error_code, static_cast<std::uint32_t>(KDC_PRINCIPAL_UNKNOWN));

  auto result = kdc.stop();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("127.0.0.1 AS alice@PROC.TEST krbtgt.PROC.TEST "
                            "OK life 12"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("AS bob@PROC.TEST krbtgt.PROC.TEST ERROR 8 "
                            "Principal unknown (kerberos)"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("DROPPED"), std::string::npos) << result.err;
}

// A stream of requests that never lets the queue run dry must not keep the
// daemon from stopping: SIGTERM is honoured between groups of datagrams.
TEST(KdcProcess, StopsWhileFlooded) {
  TempDir dir;
  {
    std::unique_ptr<kdc::Database> db;
    ASSERT_EQ(kdc::Database::create(dir / "p.db", dir / "p.stash", "F", db),
              kdc::DbStatus::ok);
  }
  std::uint16_t port = parley::test::free_port(true);
  ASSERT_NE(port, 0);
  Process kdc(bin("parley_kdc"),
              {"--realm", "F", "--database", dir / "p.db", "--stash",
               dir / "p.stash", "--address", "127.0.0.1", "--port",
               std::to_string(port), "--log", dir / "log"},
              {.env = {"ETC=" + dir.str()}});
  auto started = [&] {
    std::ifstream log(dir / "log");
    std::string text((std::istreambuf_iterator<char>(log)), {});
    return text.find("port " + std::to_string(port)) != std::string::npos;
  };
  for (int i = 0; i < 100 && !started(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(started()) << kdc.err();

  // An initial request for an unknown principal: a look-up and an answer
  // each, far slower to serve than to send.
  krb::InitialRequest q;
  std::strcpy(q.pname, "nobody");
  std::strcpy(q.prealm, "F");
  std::strcpy(q.sname, "krbtgt");
  std::strcpy(q.sinst, "F");
  ktext req{};
  ASSERT_EQ(krb::build_initial_request(q, &req), KRB_OK);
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
  kdc.kill(SIGTERM);
  auto result = kdc.wait(2s);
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
  std::uint16_t port = parley::test::free_port(true);
  ASSERT_NE(port, 0);
  std::ofstream(dir / "services")
      << "# test services\nkerberos " << port << "/udp kdc\n";
  std::ofstream(dir / "krb.cnf") << "P\nP 127.0.0.1\n";
  Process kdc(bin("parley_kdc"),
              {"--database", dir / "p.db", "--stash", dir / "p.stash",
               "--address", "127.0.0.1"},
              {.env = {"ETC=" + dir.str()}});
  EXPECT_TRUE(kdc.wait_for_output(
      "realm P on 127.0.0.1 port " + std::to_string(port), 5s, true))
      << kdc.err();
  auto result = kdc.stop(SIGINT);
  EXPECT_EQ(result.status, 0) << result.err;
}

TEST(KdcProcess, CommandLine) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *says;
  } cases[] = {
      {{"--help"}, 0, "--database"},
      {{"--version"}, 0, "parley_kdc "},
      {{"--bogus"}, 2, "bogus"},
      {{"--port", "70000", "--realm", "R"}, 2, "port"},
      {{"--realm", "R", "--database", dir / "none.db", "--stash",
        dir / "none.stash", "--port", "1"},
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
