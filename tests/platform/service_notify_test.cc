// Readiness messages to the service manager: the datagram reaches a socket
// named by a path or in the abstract namespace, nothing is sent without
// NOTIFY_SOCKET, and a socket that cannot be reached is an error, not a
// silent success.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform.h"
#include "support/temp_dir.h"

namespace {

using parley::test::TempDir;

// Keeps NOTIFY_SOCKET as it was for the rest of the test binary.
class NotifySocketEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char *v = std::getenv("NOTIFY_SOCKET")) saved_ = v;
  }
  void TearDown() override {
    if (saved_)
      ::setenv("NOTIFY_SOCKET", saved_->c_str(), 1);
    else
      ::unsetenv("NOTIFY_SOCKET");
  }

 private:
  std::optional<std::string> saved_;
};

// A datagram socket bound to `name` ('@' for the abstract namespace).
int listen_at(const std::string &name) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, name.data(), name.size());
  socklen_t len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name[0] == '@') a.sun_path[0] = '\0';
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string receive(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return "(nothing)";
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n < 0 ? "(error)" : std::string(buf, static_cast<std::size_t>(n));
}

TEST_F(NotifySocketEnv, ReachesPathAndAbstractSockets) {
  TempDir dir;
  const std::string names[] = {
      dir / "notify",
      "@parley-notify-test-" + std::to_string(::getpid()),
  };
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    int fd = listen_at(name);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_EQ(plat_notify("READY=1"), 1) << std::strerror(errno);
    EXPECT_EQ(receive(fd), "READY=1");
    ::close(fd);
  }
}

TEST_F(NotifySocketEnv, NoManagerAndUnreachableSockets) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(plat_notify("READY=1"), 0);
  ::setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_EQ(plat_notify("READY=1"), 0);

  TempDir dir;
  const std::string bad[] = {
      "relative/name",              // neither a path nor abstract
      dir / "nobody-listens",       // no such socket
      "/" + std::string(200, 'x'),  // longer than a socket address holds
  };
  for (const std::string &name : bad) {
    SCOPED_TRACE(name);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_EQ(plat_notify("READY=1"), -1);
  }
}

}  // namespace
