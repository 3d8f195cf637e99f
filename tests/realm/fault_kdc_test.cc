// parley_kdc under a burst of malformed datagrams and a flood of valid ones:
// it keeps answering, one datagram at a time, and a later client is served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "database.h"
#include "kdc_messages.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using parley::test::bin;
using parley::test::Process;
using namespace std::chrono_literals;

constexpr char kRealm[] = "FAULT.TEST";

class Kdc {
 public:
  Kdc() {
    std::string tmpl = (fs::temp_directory_path() / "kdcf.XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    std::unique_ptr<kdc::Database> db;
    EXPECT_EQ(
        kdc::Database::create(dir_ + "/f.db", dir_ + "/f.stash", kRealm, db),
        kdc::DbStatus::ok);
    kdc::Principal alice;
    std::strcpy(alice.name, "alice");
    kdc::key_from_password("pw", alice.key);
    EXPECT_EQ(db->add(alice), kdc::DbStatus::ok);
    db.reset();
    port_ = parley::test::free_port(true);
    process_ = std::make_unique<Process>(
        bin("parley_kdc"),
        std::vector<std::string>{"--realm", kRealm, "--database",
                                 dir_ + "/f.db", "--stash", dir_ + "/f.stash",
                                 "--address", "127.0.0.1", "--port",
                                 std::to_string(port_)},
        parley::test::ProcessOptions{
            .env = {"ETC=" + dir_, "KERBEROS=" + dir_}});
    EXPECT_TRUE(
        process_->wait_for_output("port " + std::to_string(port_), 5s, true))
        << process_->err();
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    to_.sin_family = AF_INET;
    to_.sin_port = htons(port_);
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Kdc() {
    if (fd_ >= 0) ::close(fd_);
    process_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void send(const unsigned char *p, std::size_t n) {
    ::sendto(fd_, p, n, 0, reinterpret_cast<const sockaddr *>(&to_),
             sizeof to_);
  }
  // Reads what has arrived (waiting up to `ms` for the first); the count.
  int drain(int ms) {
    int n = 0;
    unsigned char buf[1024];
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, n == 0 ? ms : 200) == 1 &&
           ::recv(fd_, buf, sizeof buf, 0) >= 0)
      ++n;
    return n;
  }
  // One exchange with its own socket: true when a well-formed reply to
  // alice's initial request arrives.
  bool serves_alice() {
    const ktext req = initial_request(4321);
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
                 KRB_OK &&
             r.type == AUTH_MSG_KDC_REPLY && r.time == 4321;
      }
    }
    ::close(fd);
    return ok;
  }
  static ktext initial_request(std::uint32_t time) {
    krb::InitialRequest q;
    std::strcpy(q.pname, "alice");
    std::strcpy(q.prealm, kRealm);
    q.time = time;
    q.life = 12;
    std::strcpy(q.sname, "krbtgt");
    std::strcpy(q.sinst, kRealm);
    ktext req{};
    EXPECT_EQ(krb::build_initial_request(q, &req), KRB_OK);
    return req;
  }
  Process &process() { return *process_; }

 private:
  std::string dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
  int fd_ = -1;
  sockaddr_in to_{};
};

TEST(FaultKdc, KeepsAnsweringThroughMalformedDatagrams) {
  Kdc kdc;
  ASSERT_TRUE(kdc.serves_alice());
  const ktext good = Kdc::initial_request(1);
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
  constexpr int kFlood = 3000;
  int answered = 0;
  for (int i = 0; i < kFlood; ++i) {
    const ktext req = Kdc::initial_request(static_cast<std::uint32_t>(i));
    kdc.send(req.dat, static_cast<std::size_t>(req.length));
    // Bounded: read what came back every so often, as a client would.
    if (i % 50 == 49) answered += kdc.drain(0);
  }
  answered += kdc.drain(2000);
  // Datagrams may be dropped under a flood (how many depends on the load of
  // the machine, so no share is asserted), but the KDC goes on answering...
  EXPECT_GT(answered, 0);
  std::printf("answered %d of %d flooded requests\n", answered, kFlood);
  // ...and the KDC is not left behind: a new client is served at once.
  EXPECT_TRUE(kdc.serves_alice());
  EXPECT_TRUE(kdc.process().running()) << kdc.process().err();
}

}  // namespace
