// parley_kdc under a burst of malformed datagrams and a flood of valid ones:
// it keeps answering, one datagram at a time, and a later client is served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kdc_fixture.h"
#include "kdc_messages.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using parley::test::bin;
using parley::test::Process;
using namespace std::chrono_literals;

constexpr char kRealm[] = "FAULT.TEST";

// Alice's KDC and a socket of the test's own to talk to it.
class Kdc : public parley::test::AliceKdc {
 public:
  Kdc() : AliceKdc({}, false, kRealm) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    to_.sin_family = AF_INET;
    to_.sin_port = htons(port());
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Kdc() {
    if (fd_ >= 0) ::close(fd_);
  }

  void send(const unsigned char *p, std::size_t n) {
    ::sendto(fd_, p, n, 0, reinterpret_cast<const sockaddr *>(&to_),
             sizeof to_);
  }
  // Reads answers until `want` have come or none comes for a while (`ms` for
  // the first, `gap_ms` between later ones); the count.
  int drain(int ms, int want = 1 << 30, int gap_ms = 20) {
    int n = 0;
    unsigned char buf[1024];
    pollfd p{fd_, POLLIN, 0};
    while (n < want && ::poll(&p, 1, n == 0 ? ms : gap_ms) == 1 &&
           ::recv(fd_, buf, sizeof buf, 0) >= 0)
      ++n;
    return n;
  }
  // One exchange with its own socket: true when a well-formed reply to
  // alice's initial request arrives.
  bool serves_alice() {
    const ktext req = initial_request("alice", 4321);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool ok = false;
    for (int i = 0; i < 5 && !ok; ++i) {
      ::sendto(fd, req.dat, static_cast<std::size_t>(req.length), 0,
               reinterpret_cast<const sockaddr *>(&to_), sizeof to_);
      pollfd p{fd, POLLIN, 0};
      unsigned char buf[1024];
      if (::poll(&p, 1, 1000) == 1) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        krb::KdcReply r;
        ok = n > 0 &&
             krb::parse_kdc_reply(buf, static_cast<std::size_t>(n), r) ==
                 krb::Parse::ok &&
             r.type == AUTH_MSG_KDC_REPLY && r.time == 4321;
      }
    }
    ::close(fd);
    return ok;
  }

 private:
  int fd_ = -1;
  sockaddr_in to_{};
};

TEST(FaultKdc, KeepsAnsweringThroughMalformedDatagrams) {
  Kdc kdc;
  ASSERT_TRUE(kdc.serves_alice());
  const ktext good = kdc.initial_request("alice", 1);
  std::mt19937 rng(1222);  // a fixed seed: the same datagrams every run
  for (int i = 0; i < 1500; ++i) {
    std::vector<unsigned char> d;
    switch (i % 5) {
      case 0:  // noise of any length up to a full datagram
        d.resize(rng() % 1500);
        for (auto &b : d) b = static_cast<unsigned char>(rng());
        break;
      case 1:  // every truncation of a valid request
        d.assign(good.dat, good.dat + i % good.length);
        break;
      case 2:  // a valid request with one byte changed
        d.assign(good.dat, good.dat + good.length);
        d[rng() % d.size()] = static_cast<unsigned char>(rng());
        break;
      case 3:  // a request header in front of noise
        d = {4, static_cast<unsigned char>(rng() % 12)};
        d.resize(2 + rng() % 300, 0xff);
        break;
      default:  // empty
        break;
    }
    kdc.send(d.data(), d.size());
    if (i % 100 == 99) kdc.drain(50);  // keep our receive buffer from filling
  }
  kdc.drain(200);
  EXPECT_TRUE(kdc.serves_alice());
  EXPECT_TRUE(kdc.process().running()) << kdc.process().err();
}

TEST(FaultKdc, KeepsAnsweringThroughAFloodOfValidRequests) {
  Kdc kdc;
  ASSERT_TRUE(kdc.serves_alice());
  // As fast as we can send: the socket buffers overflow and datagrams are
  // lost, as UDP allows, but the KDC answers what reaches it.
  constexpr int kFlood = 3000;
  const ktext req = kdc.initial_request("alice", 7);
  int answered = 0;
  for (int i = 0; i < kFlood; ++i) {
    kdc.send(req.dat, static_cast<std::size_t>(req.length));
    if (i % 50 == 49) answered += kdc.drain(0);
  }
  answered += kdc.drain(2000);
  EXPECT_GT(answered, 0);
  // Many clients at once, each waiting for its answer: a window of requests
  // that the buffers hold is answered whole, round after round.
  constexpr int kWindow = 32, kRounds = 60;
  int lost = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kWindow; ++i)
      kdc.send(req.dat, static_cast<std::size_t>(req.length));
    lost += kWindow - kdc.drain(2000, kWindow, 2000);
  }
  EXPECT_EQ(lost, 0);
  EXPECT_TRUE(kdc.serves_alice());
  EXPECT_TRUE(kdc.process().running()) << kdc.process().err();
}

}  // namespace
