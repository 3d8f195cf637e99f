#include "support/service.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <thread>

#include "support/text.h"

namespace parley::test {

NotifyListener::NotifyListener(const std::string &path) {
  sockaddr_un a{};
  if (path.size() >= sizeof a.sun_path) return;
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a)) {
    ::close(fd_);
    fd_ = -1;
  }
}

NotifyListener::~NotifyListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::string NotifyListener::next(std::chrono::milliseconds limit) const {
  pollfd p{fd_, POLLIN, 0};
  if (fd_ < 0 || ::poll(&p, 1, static_cast<int>(limit.count())) != 1) return {};
  char buf[512];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

std::string process_ids(pid_t pid) {
  std::istringstream in(file_text("/proc/" + std::to_string(pid) + "/status"));
  std::string line, ids;
  while (std::getline(in, line))
    if (line.rfind("Uid:", 0) == 0 || line.rfind("Gid:", 0) == 0 ||
        line.rfind("Groups:", 0) == 0)
      ids += line + "\n";
  return ids;
}

bool wait_for_file_text(const std::string &path, const std::string &needle,
                        std::chrono::milliseconds limit, std::size_t times) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (count_of(file_text(path), needle) < times) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace parley::test
