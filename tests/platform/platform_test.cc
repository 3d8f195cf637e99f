// The platform layer: look-ups through $ETC files first, waits, dotted text.
#include "platform.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "support/env_fixture.h"

namespace {

using parley::test::EnvFixture;

// Tests the platform functions for service and host look-ups, address formatting, timed waits and
// error text. The look-up tests create an EnvFixture first, because it points ETC at a temporary
// directory whose files are meant to win over the system's. The wait tests use connected socket
// pairs, so the test itself decides when data arrives.
TEST(Services, EtcFileIsReadFirstWithAliasesCommentsAndProtocol) {
  EnvFixture env;
  env.write_services(
      "# test realm\n"
      "kerberos 7500/udp kdc   # the KDC\n"
      "parley\t7501/tcp\n"
      "ssh 2222/tcp\n"
      "broken notaport/tcp\n"
      "huge 70000/tcp\n");
  // kdc is found only as an alias, and a null protocol matches the tcp entry, while udp does not.
  // Port 70000 exceeds 65535 and must be refused; cut to 16 bits it would pass as 4464.
  struct Case {
    const char *name, *proto;
    int port;  // 0: not found
  } cases[] = {
      {"kerberos", "udp", 7500}, {"kdc", "udp", 7500},
      {"parley", "tcp", 7501},   {"parley", nullptr, 7501},
      {"ssh", "tcp", 2222},  // the directory's entry wins over the system's
      {"parley", "udp", 0},      {"broken", "tcp", 0},
      {"huge", "tcp", 0},        {"no-such-service", "tcp", 0},
  };
  for (const auto &c : cases) {
    const servent *s = plat_getservbyname(c.name, c.proto);
    if (c.port == 0) {
      EXPECT_EQ(s, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(s, nullptr) << c.name;
    // s_port is an int holding a 16-bit port in network byte order, hence the narrowing before
    // ntohs.
    EXPECT_EQ(ntohs(static_cast<uint16_t>(s->s_port)), c.port) << c.name;
  }
}

TEST(Services, FallsBackToTheSystemDatabase) {
  EnvFixture env;  // ETC set, but no services file in it
  const servent *s = plat_getservbyname("ssh", "tcp");
  if (!s) GTEST_SKIP() << "the system has no services database";
  EXPECT_EQ(ntohs(static_cast<uint16_t>(s->s_port)), 22);
}

TEST(Hosts, EtcFileIsReadFirstCaseInsensitivelyIpv4Only) {
  EnvFixture env;
  env.write_hosts(
      "::1 kdc1\n"  // not IPv4: skipped
      "127.0.0.7   Kdc1.LAB.Realm kdc1 # first KDC\n"
      "127.0.0.8 kdc2.lab.realm\n"
      "garbage kdc3\n");
  // The upper-case query matches the alias kdc1. The ::1 line bears the same name and must be
  // passed over without ending the search; h_name then gives the entry's first name, spelled as in
  // the file.
  const hostent *h = plat_gethostbyname("KDC1");
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->h_name, "Kdc1.LAB.Realm");
  EXPECT_EQ(h->h_addrtype, AF_INET);
  ASSERT_EQ(h->h_length, 4);
  in_addr a{};
  std::memcpy(&a, h->h_addr_list[0], 4);
  EXPECT_EQ(ntohl(a.s_addr), 0x7f000007u);
  EXPECT_EQ(h->h_addr_list[1], nullptr);

  h = plat_gethostbyname("kdc2.lab.realm");
  ASSERT_NE(h, nullptr);
  std::memcpy(&a, h->h_addr_list[0], 4);
  EXPECT_EQ(ntohl(a.s_addr), 0x7f000008u);

  EXPECT_EQ(plat_gethostbyname(""), nullptr);
  EXPECT_EQ(plat_gethostbyname(nullptr), nullptr);
}

TEST(Hosts, FallsBackToTheSystemResolver) {
  EnvFixture env;
  // A hosts file is present but lacks the name asked for, so this covers the fallback after a
  // miss, not after a missing file.
  env.write_hosts("127.0.0.9 other\n");
  const hostent *h = plat_gethostbyname("127.0.0.1");
  ASSERT_NE(h, nullptr);
  in_addr a{};
  std::memcpy(&a, h->h_addr_list[0], 4);
  EXPECT_EQ(ntohl(a.s_addr), 0x7f000001u);
}

TEST(DottedText, NetworkOrderAddress) {
  EXPECT_STREQ(plat_inet_ntoa(htonl(0x7f000001u)), "127.0.0.1");
  EXPECT_STREQ(plat_inet_ntoa(htonl(0xc0a80101u)), "192.168.1.1");
}

// Every octet value in every place (one-, two- and three-digit octets,
// zeros among them) agrees with the C library's formatter.
TEST(DottedText, AgreesWithTheLibraryOnEveryOctet) {
  for (std::uint32_t v = 0; v < 256; ++v) {
    for (const std::uint32_t a :
         {v * 0x01010101u, v << 24, v, (v << 16) | 0xff00u, v ^ 0x0a000001u}) {
      in_addr in{};
      in.s_addr = htonl(a);
      char want[INET_ADDRSTRLEN];
      ASSERT_NE(inet_ntop(AF_INET, &in, want, sizeof want), nullptr);
      // ASSERT stops at the first mismatch; a broken formatter could otherwise report up to 1280
      // of them.
      ASSERT_STREQ(plat_inet_ntoa(in.s_addr), want) << a;
    }
  }
}

TEST(WaitReadable, TimesOutThenSeesData) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_EQ(plat_wait_readable(sv[0], 10), 0);
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  // The byte is already waiting, so the second is only an upper limit.
  EXPECT_GT(plat_wait_readable(sv[0], 1000), 0);
  EXPECT_EQ(soclose(sv[0]), 0);
  EXPECT_EQ(soclose(sv[1]), 0);
}

// The test cap: a long wait ends at the cap, and without it the wait is as
// asked (a short one, so that this stays quick).
TEST(WaitReadable, TheTestCapShortensLongWaits) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // The destructor clears the variable even when an assertion leaves the scope early, so the cap
  // cannot shorten waits in later tests.
  struct Cap {
    Cap() { ::setenv("PARLEY_TEST_WAIT_CAP_MS", "20", 1); }
    ~Cap() { ::unsetenv("PARLEY_TEST_WAIT_CAP_MS"); }
  };
  {
    const Cap cap;
    const std::int64_t start = plat_clock_ms();
    EXPECT_EQ(plat_wait_readable(sv[0], 20000), 0);
    // Far below the 20 s asked for; the cap is 20 ms.
    EXPECT_LT(plat_clock_ms() - start, 10000);
  }
  // The variable is gone by now, so a cap remembered from the first wait would end this one after
  // 20 ms and break the lower bound. There is no upper bound, so a busy machine does not fail it.
  const std::int64_t start = plat_clock_ms();
  EXPECT_EQ(plat_wait_readable(sv[0], 50), 0);
  EXPECT_GE(plat_clock_ms() - start, 50);
  soclose(sv[0]);
  soclose(sv[1]);
}

TEST(WaitReadable, ResumesAfterASignal) {
  struct sigaction sa {};
  // The handler does nothing but has to exist, since the default action of SIGUSR1 ends the
  // process.
  sa.sa_handler = [](int) {};
  sigaction(SIGUSR1, &sa, nullptr);  // no SA_RESTART: poll sees EINTR
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Taken outside the lambda, where it names the waiting thread; the signal must interrupt that
  // one, not the helper.
  const pthread_t waiter = pthread_self();
  std::thread t([&] {
    // The signal comes after about 20 ms and the byte after about 70. A wait that gave up on the
    // signal would return before there was data and fail the check below.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pthread_kill(waiter, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(write(sv[1], "x", 1), 1);
  });
  EXPECT_GT(plat_wait_readable(sv[0], 4000), 0);
  // Joined before the sockets are closed, because the helper still writes to sv[1].
  t.join();
  soclose(sv[0]);
  soclose(sv[1]);
}

TEST(Perror, TextThenDescription) {
  testing::internal::CaptureStderr();
  errno = EBADF;
  _perror("connect");
  // Set again because the first call writes to stderr and may change errno.
  errno = EBADF;
  // An empty text must drop the colon and space too, leaving only the description.
  _perror("");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("connect: ") + std::strerror(EBADF) + "\n" +
                std::strerror(EBADF) + "\n");
}

}  // namespace
