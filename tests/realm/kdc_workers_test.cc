// parley_kdc --workers: several processes answer on one port, and a stop of
// the first ends them all, leaving the port free.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kdc_fixture.h"
#include "kdc_messages.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace {

using parley::test::bin;
using parley::test::count_of;
using parley::test::Process;
using namespace std::chrono_literals;

bool udp_port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(KdcWorkers, AnswerTogetherAndEndWithTheFirst) {
  parley::test::AliceKdc kdc_realm({"--workers", "3"}, false, "W.TEST");
  ASSERT_TRUE(kdc_realm.ok());
  Process &kdc = kdc_realm.process();
  const std::uint16_t port = kdc_realm.port();
  const ktext req = kdc_realm.initial_request();

  // Many source ports, so that the kernel spreads them over the workers;
  // each is asked until it is answered (the workers may still be starting).
  constexpr int kClients = 24;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int answered = 0;
  for (int c = 0; c < kClients; ++c) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (int tries = 0; tries < 10; ++tries) {
      ::sendto(fd, req.dat, static_cast<std::size_t>(req.length), 0,
               reinterpret_cast<sockaddr *>(&to), sizeof to);
      pollfd p{fd, POLLIN, 0};
      unsigned char answer[1024];
      if (::poll(&p, 1, 300) == 1 && ::recv(fd, answer, sizeof answer, 0) > 1 &&
          answer[1] >> 1 == AUTH_MSG_KDC_REPLY) {
        ++answered;
        break;
      }
    }
    ::close(fd);
  }
  EXPECT_EQ(answered, kClients);

  // SIGTERM to the first process alone: it must take the others with it.
  ASSERT_EQ(::kill(kdc.pid(), SIGTERM), 0);
  auto r = kdc.wait(5s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(count_of(r.err, "stopped by signal 15"), 3u) << r.err;
  EXPECT_GE(count_of(r.err, "AS alice@W.TEST krbtgt.W.TEST OK"),
            static_cast<std::size_t>(kClients))
      << r.err;
  EXPECT_TRUE(udp_port_free(port));
}

}  // namespace
