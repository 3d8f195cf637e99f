// parley_s under hostile and broken clients: connections cut at every byte
// of a handshake, bursts of malformed frames, and thousands of connections
// with the server's memory watched. After each, a good client is served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include "krb.h"
#include "realm_fixture.h"
#include "support/process.h"

namespace parley::test {
namespace {

class FaultServer : public ::testing::Test {
 protected:
  void SetUp() override { realm.write_ticket_file(); }
  RealmFixture realm;
};

TEST_F(FaultServer, ClientCutAtEveryByteOfTheHandshake) {
  Process server = realm.start_server({"PARLEY_IO_TIMEOUT=5"});
  const std::string frame_bytes = good_frame(77);
  for (std::size_t cut = 0; cut < frame_bytes.size(); ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
    {
      RawClient c(realm.port());
      ASSERT_TRUE(c.connected());
      ASSERT_TRUE(c.send_all(frame_bytes.substr(0, cut)));
      // Half of the cuts end in a reset, half in an orderly close.
      if (cut % 2) c.reset();
    }
    // A request of its own each time: the same one again is a replay.
    const auto ck = static_cast<std::uint32_t>(1000 + cut);
    expect_served(realm.port(), good_frame(ck), ck);
    ASSERT_TRUE(server.running()) << server.out();
  }
  // And the real client still gets through.
  RunResult c = realm.run_client({kHostAlias, "78"});
  EXPECT_EQ(c.status, 0) << c.err;
}

TEST_F(FaultServer, CapturedRequestSentAgainIsRefused) {
  Process server = realm.start_server();
  const std::string captured = good_frame(31);
  expect_served(realm.port(), captured, 31);
  const std::string answer = exchange(realm.port(), captured);
  EXPECT_EQ(answer, std::string("\xff\xff\xff\xff", 4) +
                        "Kerberos error: Repeat request (krb_rd_req)\n" +
                        std::string(1, '\0'));
  EXPECT_TRUE(server.running());
  RunResult s = server.stop();
  EXPECT_EQ(s.out, "Kerberos error: Repeat request (krb_rd_req)\n");
}

// A restarted server remembers nothing of what the one before it accepted:
// a request captured then is refused all the same, for being dated before
// the start.
TEST_F(FaultServer, RequestCapturedBeforeARestartIsRefusedAfterIt) {
  std::string captured;
  {
    Process server = realm.start_server();
    captured = good_frame(32);
    expect_served(realm.port(), captured, 32);
    server.stop();
  }
  Process again = realm.start_server({}, {}, /*same_port=*/true);
  EXPECT_EQ(exchange(realm.port(), captured),
            std::string("\xff\xff\xff\xff", 4) +
                "Kerberos error: Repeat request (krb_rd_req)\n" +
                std::string(1, '\0'));
  // A request made now is served.
  expect_served(realm.port(), good_frame(33), 33);
  EXPECT_TRUE(again.running()) << again.out();
}

TEST_F(FaultServer, BurstOfMalformedFrames) {
  Process server = realm.start_server({"PARLEY_IO_TIMEOUT=5"});
  const std::string good = good_frame(5);
  const std::string request = good.substr(20);
  std::string flipped = good;
  flipped[45] = static_cast<char>(flipped[45] ^ 0x40);  // inside the ticket
  const std::string cases[] = {
      frame("VERSION9", 0),
      frame("VERSION9", 1251),
      frame("VERSION9", 0xffffffffu),
      frame("VERSION9", 0x7fffffffu) + request,
      frame("VERSION9", 8) + std::string(8, '\xff'),
      "AUTHV0.2VERSION9" + good.substr(16),
      flipped,
      std::to_string(request.size()) + " " + request,  // old form, no mutual
      std::string(20, '7'),                            // old form, no space
      "-5 " + request,
      "0 " + request,
      std::string(2000, '\0'),
  };
  std::mt19937 rng(20261222);  // a fixed seed: the same bytes every run
  for (int round = 0; round < 20; ++round) {
    for (const std::string &bytes : cases) {
      SCOPED_TRACE(std::to_string(&bytes - cases));
      // Refused: at most the failure marker and an error text come back.
      const std::string answer = exchange(realm.port(), bytes);
      EXPECT_EQ(answer.find("You are"), std::string::npos);
    }
    std::string noise(1 + rng() % 600, '\0');
    for (char &ch : noise) ch = static_cast<char>(rng());
    exchange(realm.port(), noise);
  }
  expect_served(realm.port(), good, 5);
  EXPECT_TRUE(server.running()) << server.out();
}

TEST_F(FaultServer, MemoryDoesNotGrowOverThousandsOfConnections) {
  Process server = realm.start_server({"PARLEY_IO_TIMEOUT=5"});
  const std::string good = good_frame(9);
  const std::string bad[] = {good.substr(0, 25), frame("VERSION9", 1251),
                             std::string(40, 'x')};
  std::uint32_t checksum = 100;
  auto burst = [&](int n) {
    for (int i = 0; i < n; ++i) {
      if (i % 4 == 0) {
        ++checksum;
        expect_served(realm.port(), good_frame(checksum), checksum);
      } else {
        exchange(realm.port(), bad[i % 3]);
      }
    }
  };
  burst(300);  // warm-up: the first connections fill caches and buffers
  const long rss_before = status_kb(server.pid(), "VmRSS");
  ASSERT_GT(rss_before, 0);
  burst(3000);
  const long rss_after = status_kb(server.pid(), "VmRSS");
  const long hwm = status_kb(server.pid(), "VmHWM");
  // A leak of a few dozen bytes per connection shows over 3000 of them (and
  // more under the sanitizer's red zones); a few pages of slack cover the
  // allocator's own bookkeeping.
  EXPECT_LT(rss_after - rss_before, 128) << "kB; high-water mark " << hwm;
  EXPECT_TRUE(server.running()) << server.out();
}

}  // namespace
}  // namespace parley::test
