// parley_s against connections that hold it up on purpose, with its default
// time limit: idle connections reopened as soon as they are dropped,
// hundreds that send half a request and stall, clients that never read,
// and a descriptor limit smaller than the crowd. A good client is answered
// within a second each time, and the server's memory and descriptors stay
// bounded.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "realm_fixture.h"
#include "support/process.h"

namespace parley::test {
namespace {

// The most connections the server holds while they wait for requests.
constexpr int kMaxPending = 64;

// Keeps `n` connections open that never send: each one the server closes
// is opened again at once.
class IdleCrowd {
 public:
  IdleCrowd(std::uint16_t port, int n) : port_(port) {
    for (int i = 0; i < n; ++i)
      conns_.push_back(std::make_unique<RawClient>(port_));
    thread_ = std::thread([this] { keep_up(); });
  }
  ~IdleCrowd() {
    stop_ = true;
    thread_.join();
  }
  int reopened() const { return reopened_; }

 private:
  void keep_up() {
    while (!stop_) {
      std::vector<pollfd> fds;
      for (auto &c : conns_) fds.push_back({c->fd(), POLLIN, 0});
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        // Readable means closed: the server sends these nothing.
        conns_[i] = std::make_unique<RawClient>(port_);
        ++reopened_;
      }
    }
  }

  std::uint16_t port_;
  std::vector<std::unique_ptr<RawClient>> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::thread thread_;
};

class ServerPending : public ::testing::Test {
 protected:
  void SetUp() override { realm.write_ticket_file(); }
  // Every good request carries a checksum of its own, so that none repeats
  // another.
  void expect_good_client_served() {
    const std::uint32_t ck = next_checksum_++;
    expect_served(realm.port(), good_frame(ck), ck, 1s);
  }
  RealmFixture realm;
  std::uint32_t next_checksum_ = 1000;
};

TEST_F(ServerPending, GoodClientsPassIdleAndStalledCrowds) {
  Process server = realm.start_server();  // the default time limit
  const int fds_at_start = open_descriptors(server.pid());
  ASSERT_GT(fds_at_start, 0);
  IdleCrowd idle(realm.port(), 12);
  ASSERT_NO_FATAL_FAILURE(expect_good_client_served());

  const std::string half = good_frame(1).substr(0, 40);
  long rss_before = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < 200; ++i) {
      stalled.push_back(std::make_unique<RawClient>(realm.port()));
      ASSERT_TRUE(stalled.back()->send_all(half));
      if (i % 50 == 49) {
        ASSERT_NO_FATAL_FAILURE(expect_good_client_served());
      }
    }
    // Clients that send a whole request and never read their answer.
    std::vector<std::unique_ptr<RawClient>> deaf;
    for (int i = 0; i < 20; ++i) {
      deaf.push_back(std::make_unique<RawClient>(realm.port()));
      const int small = 1;
      setsockopt(deaf.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small,
                 sizeof small);
      ASSERT_TRUE(deaf.back()->send_all(good_frame(next_checksum_++)));
    }
    ASSERT_NO_FATAL_FAILURE(expect_good_client_served());
    const int fds = open_descriptors(server.pid());
    EXPECT_LE(fds, fds_at_start + kMaxPending) << "descriptors held";
    // The first round fills the server's caches and buffers.
    if (round == 0) rss_before = status_kb(server.pid(), "VmRSS");
    ASSERT_TRUE(server.running()) << server.out();
  }
  const long rss_after = status_kb(server.pid(), "VmRSS");
  EXPECT_LT(rss_after - rss_before, 256) << "kB";
  // The full set dropped its oldest, the idle ones among them, and they
  // came back.
  EXPECT_GT(idle.reopened(), 0);
  EXPECT_NE(server.out().find("dropped: too many pending"), std::string::npos);
}

TEST_F(ServerPending, FullSetDropsOnlyItsOldestForANewcomer) {
  Process server = realm.start_server();
  const int fds_at_start = open_descriptors(server.pid());
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < kMaxPending; ++i)
    idle.push_back(std::make_unique<RawClient>(realm.port()));
  for (int i = 0;
       i < 1000 && open_descriptors(server.pid()) < fds_at_start + kMaxPending;
       ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(open_descriptors(server.pid()), fds_at_start + kMaxPending);
  RawClient newcomer(realm.port());
  ASSERT_TRUE(newcomer.connected());
  // The oldest is closed (read_all ends at once) ...
  EXPECT_EQ(idle[0]->read_all(10s), "");
  ASSERT_TRUE(server.wait_for_output("dropped", 5s));
  // ... and the next oldest is still held.
  pollfd p{idle[1]->fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 200), 0) << "the second oldest was dropped too";
  const std::string out = server.out();
  EXPECT_EQ(out, "connection from 127.0.0.1 dropped: too many pending\n");
}

TEST_F(ServerPending, ServesUnderASmallDescriptorLimit) {
  // The wrapper lowers the limit and becomes the server.
  const std::string wrapper = realm.dir() + "/parley_s_limited";
  {
    std::ofstream f(wrapper);
    f << "#!/bin/sh\nulimit -n 16 || exit 97\nexec '" << bin("parley_s")
      << "'\n";
  }
  ASSERT_EQ(chmod(wrapper.c_str(), 0700), 0);
  Process server = realm.start_server({}, wrapper);
  // More idle connections than the server has descriptors.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 24; ++i) {
    idle.push_back(std::make_unique<RawClient>(realm.port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  // An accept failed for lack of descriptors...
  ASSERT_TRUE(server.wait_for_output("getpeername\n", 5s)) << server.out();
  // ...and the server still serves, and goes on serving.
  for (int i = 0; i < 3; ++i) {
    const std::uint32_t ck = next_checksum_++;
    expect_served(realm.port(), good_frame(ck), ck, 5s);
  }
  EXPECT_TRUE(server.running()) << server.out();
}

}  // namespace
}  // namespace parley::test
