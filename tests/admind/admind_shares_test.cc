// parley_admind's shares of its connections: a few per principal, room made
// from the connection idle longest but never from one in the middle of a
// request, no wait for any source, and a log that connections which never
// authenticate cannot fill.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin_realm.h"
#include "channel.h"
#include "protocol.h"
#include "server.h"
#include "support/metrics_file.h"
#include "support/service.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace parley::test {
namespace {

using admind::ClientError;
using admind::Reply;
using admind::Request;
using admind::Status;

constexpr char kPw[] = "sable-quartz-41";
// A framed authentication request of length 0: refused at once with the
// failure marker.
const std::string kGarbage =
    std::string("AUTHV0.1PADMIN01") + '\0' + '\0' + '\0' + '\0';

int connect_to_admind() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(admin_test_admin_port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 ||
      ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// One garbage handshake: sent, its failure marker read, then reset (so
// that neither side keeps the connection in TIME_WAIT).
bool garbage_handshake() {
  const int fd = connect_to_admind();
  if (fd < 0) return false;
  unsigned char marker[4] = {};
  const bool ok = ::send(fd, kGarbage.data(), kGarbage.size(), MSG_NOSIGNAL) ==
                      static_cast<ssize_t>(kGarbage.size()) &&
                  ::recv(fd, marker, 4, MSG_WAITALL) == 4 && marker[0] == 0xff;
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return ok;
}

// A request the server answers on any authenticated connection without
// touching the database's keys: denied, since the ACL grants nothing.
Request harmless() {
  Request q;
  q.op = admind::Op::show;
  std::strcpy(q.name, "alice");
  return q;
}

// Whether `s` is still served: its request is answered (denied).
bool served(AdminSession &s) {
  Request q = harmless();
  std::vector<Reply> replies;
  const admind::ClientResult r = s.conn.call(q, replies);
  return r.error == ClientError::refused && r.status == Status::denied;
}

// Whether the server closed `s` (its end of the stream comes at once).
bool closed_by_server(AdminSession &s) {
  const timeval limit{5, 0};
  ::setsockopt(s.conn.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  unsigned char byte;
  return ::recv(s.conn.fd(), &byte, 1, 0) == 0;
}

class AdmindSharesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    krb_debug = 0;
    ASSERT_TRUE(realm_.realm().start_kdc());
  }

  // parley_admind with the fixture's files and `more`, logging to `log`
  // when given, else to standard error.
  void start(std::vector<std::string> more, const std::string &log = {}) {
    std::vector<std::string> args = realm_.admind_args();
    if (!log.empty()) more.insert(more.end(), {"--log", log});
    args.insert(args.end(), more.begin(), more.end());
    admind_ = std::make_unique<Process>(bin("parley_admind"), args);
    ASSERT_NE(admind_started(*admind_, log), 0) << admind_->err();
  }

  void open(const char *name, AdminSession &s) {
    ASSERT_TRUE(open_session(name, "", kPw, s).ok()) << name;
  }

  EnvFixture env_;
  AdminRealm realm_{
      env_,
      {{"alice", kPw}, {"bob", kPw}, {"carol", kPw}, {"dave", kPw}},
      {},
      ""};
  std::unique_ptr<Process> admind_;
};

// One principal's idle connections: a new one past its share closes its
// oldest, but not one in the middle of a request.
TEST_F(AdmindSharesTest, APrincipalHoldsAFewConnectionsAtOnce) {
  start({"--max-per-principal", "2"});
  AdminSession first, second, third, fourth;
  open("alice", first);
  open("alice", second);
  open("alice", third);
  ASSERT_TRUE(admind_->wait_for_output(
      "alice@LAB.REALM - - closed: a newer connection of the same principal",
      5s, true))
      << admind_->err();
  EXPECT_TRUE(closed_by_server(first));
  EXPECT_TRUE(served(second));
  EXPECT_TRUE(served(third));

  // Part of a request read: the second is kept, the third (the oldest of
  // the rest) goes.
  const std::vector<unsigned char> frame =
      sealed_request(second, harmless(), 2);
  ASSERT_EQ(::send(second.conn.fd(), frame.data(), 3, MSG_NOSIGNAL), 3);
  ASSERT_TRUE(served(third));  // after the bytes: they were read first
  open("alice", fourth);
  EXPECT_TRUE(closed_by_server(third));
  ASSERT_EQ(::send(second.conn.fd(), frame.data() + 3, frame.size() - 3,
                   MSG_NOSIGNAL),
            static_cast<ssize_t>(frame.size() - 3));
  Reply r;
  ASSERT_TRUE(read_reply(second.conn.fd(), second.conn.keys(), r));
  EXPECT_EQ(r.status, Status::denied);
  EXPECT_TRUE(served(fourth));
  // Others are no part of alice's share.
  AdminSession bob;
  open("bob", bob);
  EXPECT_TRUE(served(bob));
  EXPECT_TRUE(served(fourth));
}

// When every connection of the principal's share is in the middle of a
// request, none is closed for the newcomer: it is refused, and told why.
TEST_F(AdmindSharesTest, ANewcomerIsRefusedWhenTheWholeShareIsBusy) {
  start({"--max-per-principal", "1"});
  AdminSession busy, newcomer, bob;
  open("alice", busy);
  open("bob", bob);
  const std::vector<unsigned char> frame = sealed_request(busy, harmless(), 1);
  ASSERT_EQ(::send(busy.conn.fd(), frame.data(), 3, MSG_NOSIGNAL), 3);
  ASSERT_TRUE(served(bob));  // after the bytes: they were read first
  open("alice", newcomer);
  Request q = harmless();
  std::vector<Reply> replies;
  const admind::ClientResult r = newcomer.conn.call(q, replies);
  EXPECT_EQ(r.error, ClientError::refused);
  EXPECT_EQ(r.status, Status::denied);
  EXPECT_NE(r.reason.find("too many connections of this principal at once (1)"),
            std::string::npos)
      << r.reason;
  EXPECT_TRUE(admind_->wait_for_output(
      "refused: too many connections of this principal at once (1)", 5s, true))
      << admind_->err();
  // The busy one is served to the end of its request.
  ASSERT_EQ(
      ::send(busy.conn.fd(), frame.data() + 3, frame.size() - 3, MSG_NOSIGNAL),
      static_cast<ssize_t>(frame.size() - 3));
  Reply reply;
  ASSERT_TRUE(read_reply(busy.conn.fd(), busy.conn.keys(), reply));
  EXPECT_EQ(reply.status, Status::denied);
}

// A full set: a newcomer takes the place of the connection idle longest,
// authenticated or not, skipping one in the middle of a request.
TEST_F(AdmindSharesTest, AFullSetMakesRoomFromTheIdleLongest) {
  start({"--max-connections", "3"});
  AdminSession alice, bob, carol, dave;
  open("alice", alice);
  open("bob", bob);
  open("carol", carol);
  // alice is idle longest but in the middle of a request.
  const std::vector<unsigned char> frame = sealed_request(alice, harmless(), 1);
  ASSERT_EQ(::send(alice.conn.fd(), frame.data(), 3, MSG_NOSIGNAL), 3);
  ASSERT_TRUE(served(bob));
  ASSERT_TRUE(served(carol));
  open("dave", dave);
  EXPECT_TRUE(closed_by_server(bob));
  EXPECT_TRUE(admind_->wait_for_output(
      "bob@LAB.REALM - - closed: room for a newer connection", 5s, true))
      << admind_->err();
  ASSERT_EQ(
      ::send(alice.conn.fd(), frame.data() + 3, frame.size() - 3, MSG_NOSIGNAL),
      static_cast<ssize_t>(frame.size() - 3));
  Reply r;
  ASSERT_TRUE(read_reply(alice.conn.fd(), alice.conn.keys(), r));
  EXPECT_EQ(r.status, Status::denied);
  EXPECT_TRUE(served(dave));

  // Silent connections fill the set: a real client still gets in, in
  // place of the silent one idle longest.
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(connect_to_admind());
  RunResult pw = passwd("carol", kPw, "new-sable-quartz-42");
  EXPECT_EQ(pw.status, 0) << pw.err << admind_->err();
  for (int fd : silent) ::close(fd);
}

// Failed handshakes from one address never make its real client wait: the
// old delay (10 s, the handshake deadline) left it unserved.
TEST_F(AdmindSharesTest, FailuresFromAnAddressNeverDelayItsRealClient) {
  start({});
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(garbage_handshake()) << i;
  RunResult pw =
      run(bin("parley_passwd"), {"--password-stdin", "alice"},
          {.stdin_text = std::string(kPw) + "\nnew-sable-quartz-42\n"}, 5s);
  EXPECT_FALSE(pw.timed_out);
  EXPECT_EQ(pw.status, 0) << pw.err << admind_->err();
}

// A flood of silent connections from one address, each new one pushing the
// idle longest out of a full set: the real client at another address still
// has its password changed, every time.
TEST_F(AdmindSharesTest, AFloodFromOneAddressLeavesOthersServed) {
  start({"--max-connections", "16"});
  std::atomic<bool> stop{false};
  std::atomic<long> opened{0};
  std::vector<std::thread> flooders;
  for (int t = 0; t < 4; ++t)
    flooders.emplace_back([&] {
      std::deque<int> held;
      while (!stop.load() && opened.load() < 2'000'000) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(admin_test_admin_port());
        if (fd >= 0 &&
            ::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
          held.push_back(fd);
          ++opened;
        } else if (fd >= 0) {
          ::close(fd);
        }
        if (held.size() > 16) {
          const linger reset{1, 0};
          ::setsockopt(held.front(), SOL_SOCKET, SO_LINGER, &reset,
                       sizeof reset);
          ::close(held.front());
          held.pop_front();
        }
      }
      for (int fd : held) ::close(fd);
    });
  const char *passwords[] = {"new-sable-quartz-42", "amber-lantern-q7",
                             "cobalt-heron-m3"};
  std::string current = kPw;
  int changed = 0;
  for (const char *next : passwords) {
    const RunResult pw = passwd("alice", current, next);
    EXPECT_EQ(pw.status, 0) << pw.err;
    if (pw.status != 0) continue;
    ++changed;
    current = next;
  }
  stop = true;
  for (auto &t : flooders) t.join();
  EXPECT_EQ(changed, 3);
  EXPECT_GT(opened.load(), 16) << "no flood";
  EXPECT_TRUE(admind_->running()) << admind_->err();
}

// 100,000 garbage handshakes from one address: the first few in full, then
// one count line per minute that says how many, and the log grows by far
// less than a line each. Real requests keep their lines.
TEST_F(AdmindSharesTest, GarbageConnectionsAreSummedUp) {
  const std::string log = env_.path("admind.log");
  start({}, log);
  const auto before = std::filesystem::file_size(log);
  constexpr int kClients = 4, kEach = 25'000;
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t)
    clients.emplace_back([&refused] {
      for (int i = 0; i < kEach; ++i)
        if (garbage_handshake()) ++refused;
    });
  for (auto &t : clients) t.join();
  EXPECT_EQ(refused.load(), kClients * kEach);
  ASSERT_EQ(passwd("alice", kPw, "new-sable-quartz-42").status, 0);
  EXPECT_EQ(admind_->stop().status, 0);

  const std::string text = file_text(log);
  EXPECT_LT(text.size() - before, 100u * 1024) << text.substr(0, 3000);
  EXPECT_NE(text.find("alice@LAB.REALM change-password alice ok"),
            std::string::npos)
      << text.substr(0, 3000);
  // Every failure is told: a line of its own, or in a count.
  const std::size_t full =
      count_of(text, "127.0.0.1 - authenticate - failed: ");
  EXPECT_GE(full, admind::kFailuresInFull);
  unsigned long counted = 0, logged = 0;
  for (std::size_t at = text.find(" - authenticate - ");
       at != std::string::npos; at = text.find(" - authenticate - ", at + 1)) {
    unsigned long failed = 0, dropped = 0, shown = 0;
    if (std::sscanf(text.c_str() + at,
                    " - authenticate - %lu failed, %lu dropped before "
                    "authenticating in this minute, %lu of them logged",
                    &failed, &dropped, &shown) == 3) {
      counted += failed;
      logged += shown;
    }
  }
  EXPECT_EQ(counted - logged + full,
            static_cast<unsigned long>(kClients * kEach))
      << text.substr(0, 3000);
}

}  // namespace
}  // namespace parley::test

namespace parley::test {
namespace {

// --metrics: what the server was sent, counted, in a file promtool accepts.
TEST_F(AdmindSharesTest, TheMetricsFileCountsConnectionsFailuresAndOperations) {
  TempDir out;
  const std::string file = out / "admind.prom";
  start({"--max-connections", "3", "--metrics", file});
  ASSERT_TRUE(garbage_handshake());
  ASSERT_TRUE(garbage_handshake());
  AdminSession alice, bob, carol, dave;
  open("alice", alice);
  open("bob", bob);
  open("carol", carol);
  open("dave", dave);  // the set is full: alice, idle longest, goes
  EXPECT_TRUE(served(bob));
  EXPECT_TRUE(served(dave));
  ASSERT_EQ(admind_->stop().status, 0);
  const std::string text = file_text(file);
  EXPECT_EQ(promtool_findings(text), "");
  EXPECT_EQ(
      parley::test::unexpected_samples(
          text,
          {{"parley_admind_connections_accepted_total", 6},
           {"parley_admind_connections_evicted_total", 1},
           {"parley_admind_authentications_failed_total", 2},
           {"parley_admind_connections", 3},
           {R"(parley_admind_operations_total{operation="show",outcome="denied"})",
            2}}),
      "");
}

}  // namespace
}  // namespace parley::test
