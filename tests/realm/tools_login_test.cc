// parley_login's own checks of the KDC's answer, against a KDC stand-in in
// the test that answers the initial request as told: the KDC's clock, the
// echoed time and the names in the sealed part.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "e2e_realm.h"
#include "kdc_messages.h"
#include "platform.h"
#include "support/env_fixture.h"
#include "wire.h"

namespace parley::test {
namespace {

constexpr char kRealm[] = "LAB.REALM";
constexpr char kPassword[] = "pw";

struct Answer {
  std::int64_t clock_offset = 0;  // added to the KDC's time in the sealed part
  std::uint32_t echo_delta = 0;   // added to the echoed request time
  const char *sealed_instance = kRealm;
  bool big_endian = false;  // answer as a big-endian KDC would
};

// Answers every initial request on 127.0.0.1:port with `answer`, sealed
// under the password's key.
class StandInKdc {
 public:
  // On a port the kernel chooses, entered as kerberos/udp in env's
  // services file.
  StandInKdc(const EnvFixture &env, Answer answer) : answer_(answer) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 &&
          ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
          bound_port(fd_) != 0;
    if (ok_) env.set_service_port("kerberos", "udp", bound_port(fd_));
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~StandInKdc() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      unsigned char buf[1024];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0,
                             reinterpret_cast<sockaddr *>(&from), &flen);
      krb::InitialRequest q;
      if (n <= 0 || krb::parse_initial_request(buf, static_cast<std::size_t>(n),
                                               q) != krb::Parse::ok)
        continue;
      krb::ReplySealedPart part;
      const des_cblock session = {0x13, 0x34, 0x57, 0x79,
                                  0x9b, 0xbc, 0xdf, 0xf1};
      std::memcpy(part.session, session, 8);
      std::strcpy(part.service, "krbtgt");
      std::strcpy(part.instance, answer_.sealed_instance);
      std::strcpy(part.realm, kRealm);
      part.life = q.life;
      part.kvno = 1;
      part.ticket_length = 16;
      std::memset(part.ticket, 'T', 16);
      part.kdc_time =
          static_cast<std::uint32_t>(plat_time() + answer_.clock_offset);
      des_cblock key;
      des_string_to_key(kPassword, key);
      ktext sealed{}, reply{};
      // A big-endian KDC writes the other order on a little-endian host.
      const bool swap = answer_.big_endian && krb::wire::host_order_bit() == 1;
      if (krb::seal_reply_part(part, key, &sealed, swap) != KRB_OK) continue;
      krb::KdcReply r;
      r.swap = swap;
      std::memcpy(r.pname, q.pname, NAME_SZ);
      std::memcpy(r.pinst, q.pinst, NAME_SZ);
      std::memcpy(r.prealm, q.prealm, NAME_SZ);
      r.time = q.time + answer_.echo_delta;
      r.kvno = 1;
      if (krb::build_kdc_reply(r, sealed, &reply) != KRB_OK) continue;
      ::sendto(fd_, reply.dat, static_cast<std::size_t>(reply.length), 0,
               reinterpret_cast<sockaddr *>(&from), flen);
    }
  }

  Answer answer_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(Login, ChecksTheKdcsAnswer) {
  struct Case {
    const char *what;
    Answer answer;
    int status;
    const char *message;
  } cases[] = {
      // The client reads its clock a moment after the stand-in: a second
      // may tick in between, so each case holds with either reading (the
      // exact bound is the reply opener's table test, at a fixed moment).
      {"clock 302 s ahead", {.clock_offset = 302}, 1, "more than 300 s"},
      {"clock 301 s behind", {.clock_offset = -301}, 1, "more than 300 s"},
      {"clock 299 s behind", {.clock_offset = -299}, 0, "Logged in"},
      {"another time echoed", {.echo_delta = 1}, 1, "does not answer"},
      {"big-endian KDC", {.big_endian = true}, 0, "Logged in"},
      {"big-endian KDC, clock 302 s ahead",
       {.clock_offset = 302, .big_endian = true},
       1,
       "more than 300 s"},
      {"another service sealed",
       {.sealed_instance = "OTHER.REALM"},
       1,
       "wrong password"},
  };
  for (const Case &c : cases) {
    EnvFixture env;
    RealmFiles::write(env, kRealm, {"kdc-a"});
    StandInKdc kdc(env, c.answer);
    ASSERT_TRUE(kdc.ok());
    RunResult r = login("alice", kPassword);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos)
        << c.what << ": " << r.out << r.err;
    // Only a good answer leaves a ticket file behind.
    EXPECT_EQ(::access(env.ticket_file().c_str(), F_OK) == 0, c.status == 0)
        << c.what;
  }
}

}  // namespace
}  // namespace parley::test
