/*
 * Builds a realm database on disk, runs parley_kdc on it as a child process, and exchanges UDP
 * datagrams with it over loopback. AliceKdc derives from AliceRealm so that the database and stash
 * exist before the daemon is started on them. Setup failures are recorded as gtest expectations
 * and construction carries on, so a test has to look at ok() before it uses port().
 */
#include "kdc_fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "database.h"
#include "kdc_messages.h"
#include "support/service.h"

namespace parley::test {

AliceRealm::AliceRealm(std::string realm) : realm_(std::move(realm)) {
  std::unique_ptr<kdc::Database> db;
  EXPECT_EQ(kdc::Database::create(database(), stash(), realm_.c_str(), db),
            kdc::DbStatus::ok);
  // The expectation above has already failed the test; returning here avoids a null dereference
  // below.
  if (!db) return;
  kdc::Principal alice;
  std::strcpy(alice.name, "alice");
  kdc::key_from_password(kAlicePassword, alice.key);
  EXPECT_EQ(db->add(alice), kdc::DbStatus::ok);
}

std::vector<std::string> AliceRealm::args(
    std::uint16_t port, const std::vector<std::string> &extra) const {
  std::vector<std::string> a = {
      "--realm", realm_,      "--database", database(), "--stash",
      stash(),   "--address", "127.0.0.1",  "--port",   std::to_string(port)};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

ktext AliceRealm::initial_request(const char *name, std::uint32_t time) const {
  krb::InitialRequest q;
  std::snprintf(q.pname, sizeof q.pname, "%s", name);
  std::snprintf(q.prealm, sizeof q.prealm, "%s", realm_.c_str());
  q.time = time;
  // In five-minute units: 12 * 300 s is one hour.
  q.life = 12;
  std::strcpy(q.sname, "krbtgt");
  std::snprintf(q.sinst, sizeof q.sinst, "%s", realm_.c_str());
  ktext req{};
  EXPECT_EQ(krb::build_initial_request(q, &req), KRB_OK);
  return req;
}

AliceKdc::AliceKdc(const std::vector<std::string> &extra, bool log_file,
                   std::string realm)
    : AliceRealm(std::move(realm)) {
  std::vector<std::string> all = extra;
  if (log_file) all.insert(all.end(), {"--log", log()});
  // Port 0: the kernel's choice, which the start line names.
  process_ = std::make_unique<Process>(
      bin("parley_kdc"), args(0, all),
      ProcessOptions{.env = {"ETC=" + dir().str(), "KERBEROS=" + dir().str()}});
  port_ = wait_for_start_port(*process_, 10s, log_file ? log() : "");
  // 0 can stand for failure because a bound UDP socket never has port 0.
  ok_ = port_ != 0;
  EXPECT_TRUE(ok_) << "parley_kdc did not start: " << process_->err();
}

int exchange(std::uint16_t port, const unsigned char *req, std::size_t len,
             unsigned char *answer, std::size_t cap, int tries,
             std::chrono::milliseconds wait) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int got = -1;
  // Each try sends the request again on the same socket, so a late answer to an earlier try still
  // counts. With the defaults, silence costs 10 * 300 ms, about 3 seconds.
  for (int i = 0; i < tries && got < 0; ++i) {
    ::sendto(fd, req, len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) == 1) {
      ssize_t n = ::recv(fd, answer, cap, 0);
      // An empty datagram is an answer of length 0 and ends the loop; one longer than cap arrives
      // cut to cap bytes.
      if (n >= 0) got = static_cast<int>(n);
    }
  }
  ::close(fd);
  return got;
}

}  // namespace parley::test
