// parley_kdc as a system service: it tells the service manager it is ready
// only once its port answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "database.h"
#include "kdc_messages.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace parley::test {
namespace {

// A realm's two files in a throw-away directory.
struct RealmFiles {
  TempDir dir;
  std::string db = dir / "r.db", stash = dir / "r.stash";
  explicit RealmFiles(const char *realm) {
    std::unique_ptr<kdc::Database> d;
    EXPECT_EQ(kdc::Database::create(db, stash, realm, d), kdc::DbStatus::ok);
  }
};

// The service manager's end of NOTIFY_SOCKET.
struct NotifyListener {
  int fd = -1;
  explicit NotifyListener(const std::string &path) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~NotifyListener() {
    if (fd >= 0) ::close(fd);
  }
  std::string next(int timeout_ms = 5000) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return {};
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }
};

// One datagram out, one answer back within a second, or -1.
int ask_once(std::uint16_t port, const ktext &req) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, req.dat, static_cast<std::size_t>(req.length), 0,
           reinterpret_cast<sockaddr *>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  int got = -1;
  unsigned char answer[1500];
  if (::poll(&p, 1, 1000) == 1)
    got = static_cast<int>(::recv(fd, answer, sizeof answer, 0));
  ::close(fd);
  return got;
}

ktext initial_request(const char *realm) {
  krb::InitialRequest q;
  std::strcpy(q.pname, "nobody");
  std::strcpy(q.prealm, realm);
  std::strcpy(q.sname, "krbtgt");
  std::strcpy(q.sinst, realm);
  ktext req{};
  EXPECT_EQ(krb::build_initial_request(q, &req), KRB_OK);
  return req;
}

// krb.cnf names another realm, as on a host that serves one realm and
// belongs to another: the database's realm is served.
TEST(KdcService, ReadyIsSentOnceThePortAnswers) {
  RealmFiles realm("SVC.TEST");
  std::ofstream(realm.dir / "krb.cnf") << "OTHER.REALM\nOTHER.REALM kdc\n";
  NotifyListener manager(realm.dir / "notify");
  ASSERT_GE(manager.fd, 0);
  const std::uint16_t port = free_port(true);
  Process kdc(bin("parley_kdc"),
              {"--database", realm.db, "--stash", realm.stash, "--address",
               "127.0.0.1", "--port", std::to_string(port)},
              {.env = {"ETC=" + realm.dir.str(),
                       "NOTIFY_SOCKET=" + (realm.dir / "notify")}});
  ASSERT_EQ(manager.next(), "READY=1") << kdc.err();
  // Ready means ready: the first datagram is answered, without retries.
  EXPECT_GT(ask_once(port, initial_request("SVC.TEST")), 0);
  RunResult r = kdc.stop();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("realm SVC.TEST on 127.0.0.1"), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace parley::test
