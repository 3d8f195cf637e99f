#include "realm_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "kdc_messages.h"

namespace parley::test {
namespace {

void copy_name(char (&dst)[NAME_SZ], const std::string &src) {
  ASSERT_LT(src.size(), sizeof dst);
  std::memcpy(dst, src.c_str(), src.size() + 1);
}

// The count constructor is needed because appending the literal "\0" would add nothing.
std::string text0(const std::string &s) {
  return s + std::string(1, '\0');
}

}  // namespace

RealmFixture::RealmFixture() {
  // The KDC entry is used only when the ticket file lacks the ticket.
  env_.write_krb_cnf(std::string(kRealm) + "\n" + kRealm + " 127.0.0.1\n");
  write_services(true);
  env_.write_hosts("127.0.0.1 " + std::string(kHostOfficial) + " " +
                   kHostAlias + " localhost\n");
  env_.write_file(
      "srvtab",
      text0("parley") + text0(kInstance) + text0(kRealm) + '\1' +
          std::string(reinterpret_cast<const char *>(kServiceKey), 8));
}

void RealmFixture::write_services(bool with_parley) {
  std::string text = "# test services\n";
  if (with_parley) text += "parley " + std::to_string(port_) + "/tcp\n";
  text += "kerberos " + std::to_string(kdc_port_) + "/udp\n";
  env_.write_services(text);
}

void RealmFixture::set_port(std::uint16_t port) {
  port_ = port;
  write_services(true);
}

// Rewrites the whole file, so a parley entry left out by write_services(false) comes back.
void RealmFixture::set_kdc_port(std::uint16_t kdc_port) {
  kdc_port_ = kdc_port;
  write_services(true);
}

void RealmFixture::write_ticket_file(const ServiceTicketFields &t) {
  krb::TicketContents c;
  c.flags = 0;
  copy_name(c.pname, t.pname);
  copy_name(c.pinst, t.pinst);
  copy_name(c.prealm, t.prealm);
  c.address = t.address;
  std::memcpy(c.session, kSessionKey, 8);
  c.life = t.life;
  // Taken once, so that the sealed ticket and the credential record carry the same time.
  const auto issued =
      static_cast<std::uint32_t>(std::time(nullptr) - t.issued_ago);
  c.time_sec = issued;
  copy_name(c.sname, "parley");
  copy_name(c.sinst, t.sinst);

  credentials cred{};
  ASSERT_EQ(krb::seal_ticket(c, kServiceKey, &cred.ticket_st), KRB_OK);
  copy_name(cred.service, "parley");
  copy_name(cred.instance, t.sinst);
  copy_name(cred.realm, kRealm);
  // The same session key is inside the sealed ticket, so both ends of the handshake hold it.
  std::memcpy(cred.session, kSessionKey, 8);
  cred.lifetime = t.life;
  cred.kvno = 1;
  cred.issue_date = static_cast<std::int32_t>(issued);
  write_ticket_file(t.pname, t.pinst, {cred});
}

void RealmFixture::write_ticket_file(const std::string &pname,
                                     const std::string &pinst,
                                     const std::vector<credentials> &records) {
  env_.write_ticket_file(pname, pinst, records);
}

Process RealmFixture::start_server(const std::vector<std::string> &extra_env,
                                   const std::string &program, bool same_port) {
  // Port 0 in the services file: the kernel gives the server a port no
  // other process holds, and the server says which in its port file.
  if (!same_port) set_port(0);
  const std::string port_file = dir() + "/parley_s.port";
  std::remove(port_file.c_str());
  ProcessOptions opts;
  opts.env = extra_env;
  opts.env.push_back("PARLEY_PORT_FILE=" + port_file);
  Process server(program.empty() ? bin("parley_s") : program, {}, opts);
  const std::uint16_t port = wait_for_port_file(port_file, server);
  EXPECT_NE(port, 0) << "parley_s did not listen; stdout: " << server.out()
                     << " stderr: " << server.err();
  // The client finds the server through the same file.
  if (port != 0) set_port(port);
  return server;
}

RunResult RealmFixture::run_client(const std::vector<std::string> &args,
                                   std::chrono::milliseconds limit) {
  return run(bin("parley_c"), args, {}, limit);
}

RawClient::RawClient(std::uint16_t port, std::chrono::milliseconds limit) {
  // Non-blocking while it connects, so that a server that accepts nothing
  // fails the test within the limit instead of after the kernel's retries.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) < 0) {
    pollfd p{fd_, POLLOUT, 0};
    // Saved before poll can overwrite errno. A socket also turns writable when the connection
    // fails, so SO_ERROR then replaces this value with the real outcome.
    int err = errno;
    socklen_t len = sizeof err;
    if (err != EINPROGRESS ||
        poll(&p, 1, static_cast<int>(limit.count())) != 1 ||
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) {
      close();
      return;
    }
  }
  // Blocking again, so that send_all waits for buffer space instead of failing with EAGAIN.
  const int flags = fcntl(fd_, F_GETFL);
  fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
}

RawClient::~RawClient() {
  close();
}

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into a
// false return instead of a SIGPIPE that ends the test process.
bool RawClient::send_all(const std::string &bytes) {
  std::size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    const ssize_t n =
        send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

std::string RawClient::read_all(std::chrono::milliseconds limit) {
  std::string got;
  // One deadline for the whole read: each poll gets only the time left, so a peer that trickles
  // bytes cannot extend it. Close, error and timeout all return what has arrived so far.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[1024];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

void RawClient::shut_sending() {
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

void RawClient::reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close discard unsent data and send a reset.
  const linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close harmless, such as the destructor's after reset.
  fd_ = -1;
}

std::string frame(const std::string &version8, std::uint32_t length) {
  std::string f = "AUTHV0.1" + version8;
  // Pads a short version with NULs and cuts a long one, so the header stays 20 bytes. The length
  // follows high byte first: 1250 becomes 00 00 04 e2.
  f.resize(16, '\0');
  for (int shift = 24; shift >= 0; shift -= 8)
    f += static_cast<char>((length >> shift) & 0xff);
  return f;
}

std::string good_frame(std::uint32_t checksum) {
  ktext req{};
  EXPECT_EQ(krb_mk_req(&req, "parley", kInstance, kRealm,
                       static_cast<std::int32_t>(checksum)),
            KRB_OK);
  return frame("VERSION9", static_cast<std::uint32_t>(req.length)) +
         std::string(reinterpret_cast<const char *>(req.dat),
                     static_cast<std::size_t>(req.length));
}

std::string exchange(std::uint16_t port, const std::string &bytes,
                     std::chrono::milliseconds limit) {
  RawClient c(port);
  // A failed connection or send looks the same as a server that closes without answering.
  // Connecting has its own default limit; `limit` covers only the read.
  if (!c.connected() || !c.send_all(bytes)) return {};
  c.shut_sending();
  return c.read_all(limit);
}

void expect_served(std::uint16_t port, const std::string &frame_bytes,
                   std::uint32_t checksum, std::chrono::milliseconds limit) {
  const std::string answer = exchange(port, frame_bytes, limit);
  // 4 length bytes plus the 30-byte proof. Stopping here also keeps substr(34) below from throwing
  // on a short answer.
  ASSERT_GE(answer.size(), 34u) << answer;
  EXPECT_EQ(answer.substr(0, 4), std::string("\0\0\0\x1e", 4));
  EXPECT_NE(answer.find("cksum " + std::to_string(checksum) + "\n"),
            std::string::npos)
      << answer.substr(34);
}

// The colon makes the prefix match the whole field name. stol skips the blanks and stops at the
// unit, so "VmRSS:   5120 kB" gives 5120.
long status_kb(pid_t pid, const std::string &field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field + ":", 0) == 0)
      return std::stol(line.substr(field.size() + 1));
  return -1;
}

int open_descriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator
           it("/proc/" + std::to_string(pid) + "/fd", ec),
       end;
       !ec && it != end; it.increment(ec))
    ++n;
  // An error part way through gives -1 rather than a partial count.
  return ec ? -1 : n;
}

}  // namespace parley::test
