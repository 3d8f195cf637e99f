#include "realm_fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "kdc_messages.h"

namespace parley::test {
namespace {

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good()) << path;
  f.close();
  std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write);
}

void put_text(std::string &out, const std::string &s) {
  out += s;
  out += '\0';
}

// Little-endian, as the ticket file holds its integers on this platform.
template <class T>
void put_le(std::string &out, T v) {
  for (std::size_t i = 0; i < sizeof v; ++i)
    out += static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xff);
}

void copy_name(char (&dst)[NAME_SZ], const std::string &src) {
  ASSERT_LT(src.size(), sizeof dst);
  std::memcpy(dst, src.c_str(), src.size() + 1);
}

}  // namespace

RealmFixture::RealmFixture() {
  const char *base = std::getenv("TMPDIR");
  std::string templ =
      std::string(base && *base ? base : "/tmp") + "/parley-programs-XXXXXX";
  if (!mkdtemp(templ.data())) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  dir_ = templ;
  etc_ = dir_ + "/etc";
  tmp_ = dir_ + "/tmp";
  std::filesystem::create_directory(etc_);
  std::filesystem::create_directory(tmp_);
  std::filesystem::create_directory(dir_ + "/log");
  port_ = free_port();

  // The KDC entry is never used while the ticket file holds the ticket.
  write_file(etc_ + "/krb.cnf",
             std::string(kRealm) + "\n" + kRealm + " 127.0.0.1\n");
  write_services(true);
  write_file(etc_ + "/hosts", "127.0.0.1 " + std::string(kHostOfficial) + " " +
                                  kHostAlias + " localhost\n");
  std::string srvtab;
  put_text(srvtab, "parley");
  put_text(srvtab, kInstance);
  put_text(srvtab, kRealm);
  srvtab += '\1';
  srvtab.append(reinterpret_cast<const char *>(kServiceKey), 8);
  write_file(etc_ + "/srvtab", srvtab);
}

RealmFixture::~RealmFixture() {
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::vector<std::string> RealmFixture::env() const {
  return {"ETC=" + etc_, "TMP=" + tmp_, "KERBEROS=" + dir_ + "/log"};
}

void RealmFixture::write_services(bool with_parley) {
  std::string text = "# test services\n";
  if (with_parley) text += "parley " + std::to_string(port_) + "/tcp\n";
  text += "kerberos " + std::to_string(kdc_port_) + "/udp\n";
  write_file(etc_ + "/services", text);
}

void RealmFixture::set_kdc_port(std::uint16_t kdc_port) {
  kdc_port_ = kdc_port;
  write_services(true);
}

void RealmFixture::write_ticket_file(const TicketSpec &t) {
  krb::TicketContents c;
  c.flags = 0;
  copy_name(c.pname, t.pname);
  copy_name(c.pinst, t.pinst);
  copy_name(c.prealm, t.prealm);
  c.address = t.address;
  std::memcpy(c.session, kSessionKey, 8);
  c.life = t.life;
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
  std::memcpy(cred.session, kSessionKey, 8);
  cred.lifetime = t.life;
  cred.kvno = 1;
  cred.issue_date = static_cast<std::int32_t>(issued);
  write_ticket_file(t.pname, t.pinst, {cred});
}

void RealmFixture::write_ticket_file(const std::string &pname,
                                     const std::string &pinst,
                                     const std::vector<credentials> &records) {
  std::string file;
  put_text(file, pname);
  put_text(file, pinst);
  for (const credentials &r : records) {
    put_text(file, r.service);
    put_text(file, r.instance);
    put_text(file, r.realm);
    file.append(reinterpret_cast<const char *>(r.session), 8);
    put_le<std::int16_t>(file, r.lifetime);
    put_le<std::int16_t>(file, r.kvno);
    put_le<std::int16_t>(file, r.ticket_st.length);
    file.append(reinterpret_cast<const char *>(r.ticket_st.dat),
                static_cast<std::size_t>(r.ticket_st.length));
    put_le<std::int32_t>(file, r.issue_date);
  }
  write_file(tmp_ + "/tkt" + std::to_string(getuid()), file);
}

Process RealmFixture::start_server(const std::vector<std::string> &extra_env,
                                   const std::string &program) {
  ProcessOptions opts;
  opts.env = env();
  opts.env.insert(opts.env.end(), extra_env.begin(), extra_env.end());
  Process server(program.empty() ? bin("parley_s") : program, {}, opts);
  EXPECT_TRUE(wait_for_tcp_listen(port_, 10s))
      << "parley_s did not listen; stdout: " << server.out()
      << " stderr: " << server.err();
  return server;
}

RunResult RealmFixture::run_client(const std::vector<std::string> &args,
                                   std::chrono::milliseconds limit) {
  ProcessOptions opts;
  opts.env = env();
  return run(bin("parley_c"), args, opts, limit);
}

RawClient::RawClient(std::uint16_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) < 0)
    close();
}

RawClient::~RawClient() {
  close();
}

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

void RawClient::reset() {
  if (fd_ < 0) return;
  const linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string frame(const std::string &version8, std::uint32_t length) {
  std::string f = "AUTHV0.1" + version8;
  f.resize(16, '\0');
  for (int shift = 24; shift >= 0; shift -= 8)
    f += static_cast<char>((length >> shift) & 0xff);
  return f;
}

}  // namespace parley::test
