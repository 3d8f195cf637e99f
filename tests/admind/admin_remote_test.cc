// parley_admin --remote as a process against parley_admind: the same
// subcommands and output as the local form, and a key extracted remotely
// that a real parley_s serves with.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "admin_realm.h"
#include "channel.h"
#include "krb.h"
#include "protocol.h"
#include "support/terminal.h"
#include "support/text.h"

namespace parley::test {
namespace {

constexpr char kUserPw[] = "user password 1";
constexpr char kRootPw[] = "steady chief lantern";

class AdminRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    krb_debug = 0;
    ASSERT_TRUE(realm_.start()) << realm_.admind()->err();
  }

  // root.admin and viewer.admin share kRootPw, so passing another admin name is enough to switch
  // accounts.
  RunResult remote(const std::vector<std::string> &args,
                   const std::string &more_stdin = {},
                   const std::string &admin = "root.admin") {
    return admin_remote(realm_, admin, kRootPw, args, more_stdin);
  }

  // env_ must be declared before realm_, which is built from it and keeps a reference to it.
  // Members are destroyed in reverse order, so the realm goes first.
  EnvFixture env_;
  AdminRealm realm_{
      env_,
      {{"alice", kUserPw}, {"root.admin", kRootPw}, {"viewer.admin", kRootPw}},
      {"parley.kdc-a"},
      "root.admin all\nviewer.admin list show\n"};
};

TEST_F(AdminRemoteTest, SameSubcommandsAndOutputAsLocal) {
  RunResult r = remote({"add", "--password-stdin", "bob"}, "bob's password\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Principal bob@LAB.REALM added\n");
  r = remote({"change", "--max-life", "12", "--service", "bob"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Principal bob@LAB.REALM changed\n");

  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"list"}, {"show", "bob"}}) {
    RunResult here = realm_.realm().admin(args);
    RunResult there = remote(args);
    ASSERT_EQ(there.status, 0) << there.err;
    EXPECT_EQ(there.out, here.out);
  }
  EXPECT_NE(remote({"show", "bob"}).out.find("Service: yes"),
            std::string::npos);

  // Refusals read as the local form's, with the reason.
  r = remote({"add", "--password-stdin", "carol"}, "carol\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("carol@LAB.REALM: password shorter than 8"),
            std::string::npos)
      << r.err;
  r = remote({"change", "--password-stdin", "bob"}, "bob's password\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("bob@LAB.REALM: the new password is the current one"),
            std::string::npos)
      << r.err;
  r = remote({"delete", "-f", "krbtgt.LAB.REALM"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot be deleted"), std::string::npos) << r.err;
  r = remote({"delete", "-f", "bob"}, "", "viewer.admin");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not allowed by the ACL"), std::string::npos) << r.err;
  EXPECT_EQ(remote({"delete", "-f", "bob"}).status, 0);
  EXPECT_EQ(realm_.kvno("bob", ""), 0);
}

// A remote session asks the KDC for one admin ticket, with the password
// given once, keeps it in memory (no ticket file), and runs every line with
// it; a refused line is one failure naming its line.
TEST_F(AdminRemoteTest, ShellKeepsOneAdminTicketForTheSession) {
  RunResult r = remote({"shell"},
                       "add --password-stdin carol\n"
                       "Tq8#vLm2-rZp9\n"
                       "change --max-life 90m carol\n"
                       "show carol\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Max life: 1h30m"), std::string::npos) << r.out;
  EXPECT_EQ(count_of(realm_.realm().kdc()->err(),
                     "root.admin@LAB.REALM parley_admin.kerberos OK"),
            1u)
      << realm_.realm().kdc()->err();
  struct stat st {};
  EXPECT_NE(::lstat(env_.ticket_file().c_str(), &st), 0) << "a ticket file";

  r = remote({"shell"}, "show carol\ndelete --force carol\nlist\n",
             "viewer.admin");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "parley_admin: line 3: carol@LAB.REALM: not allowed by the ACL\n");
  EXPECT_EQ(realm_.kvno("carol", ""), 1);
}

// An administrator without the right is told so before typing the new
// principal's password: the server is asked first, and its log says so.
TEST_F(AdminRemoteTest, RefusalComesBeforeThePasswordIsAsked) {
  const std::vector<std::string> base = {"--remote", realm_.server(),
                                         "--principal", "viewer.admin"};
  for (const std::vector<std::string> &command :
       {std::vector<std::string>{"add", "dave"}, {"change", "alice"}}) {
    std::vector<std::string> args = base;
    args.insert(args.end(), command.begin(), command.end());
    TerminalRun t = run_on_terminal(bin("parley_admin"), args,
                                    {{"Password for viewer.admin@LAB.REALM: ",
                                      std::string(kRootPw) + "\n"}});
    EXPECT_EQ(t.status, 1) << t.screen;
    EXPECT_NE(t.screen.find("not allowed by the ACL"), std::string::npos)
        << t.screen;
    EXPECT_EQ(t.screen.find("Verify password"), std::string::npos) << t.screen;
    EXPECT_EQ(t.screen.find("Password for " + command[1]), std::string::npos)
        << t.screen;
  }
  ASSERT_TRUE(realm_.admind()->wait_for_output(
      "viewer.admin@LAB.REALM may-change alice denied", 5s, true))
      << realm_.admind()->err();
  EXPECT_NE(
      realm_.admind()->err().find("viewer.admin@LAB.REALM may-add dave denied"),
      std::string::npos);
  // One who may is asked for the password as before.
  RunResult r = remote({"add", "--password-stdin", "dave"}, "Tq8#vLm2-rZp9\n");
  EXPECT_EQ(r.status, 0) << r.err;
}

// An admin server from before the "may I" bit, standing in on a port of
// its own with the realm's admin key: it refuses a request with the bit as
// a malformed one and ends the connection, as that server did, and serves
// the operation itself on the next connection.
class OldAdminServer {
 public:
  explicit OldAdminServer(const des_cblock key) {
    std::memcpy(key_, key, 8);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // port 0: the kernel's choice
    ok_ = ::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
          ::listen(listener_, 4) == 0 && (port_ = bound_port(listener_)) != 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~OldAdminServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  bool ok() const { return ok_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The operation bytes of the requests, in the order they came.
  std::vector<int> ops() const { return ops_; }

 private:
  void serve() {
    for (int connection = 0; connection < 2; ++connection) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const timeval limit{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      one(fd);
      ::close(fd);
    }
  }

  void one(int fd) {
    admind::SessionKeys keys;
    socklen_t n = sizeof keys.self;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&keys.self), &n);
    n = sizeof keys.peer;
    ::getpeername(fd, reinterpret_cast<sockaddr *>(&keys.peer), &n);
    ktext ticket{};
    auth_dat ad{};
    des_schedule sched;
    char instance[NAME_SZ] = "kerberos";
    char version[9] = {};
    if (krb_set_key(reinterpret_cast<const char *>(key_), 0) != KRB_OK ||
        krb_recvauth(AUTHOPT_MUTUAL, fd, &ticket, "parley_admin", instance,
                     &keys.peer, &keys.self, &ad, nullptr, sched,
                     version) != KRB_OK ||
        !keys.set_key(ad.session))
      return;
    while (request(fd, keys)) {
    }
  }

  // Answers one request; false when the connection is to end.
  bool request(int fd, const admind::SessionKeys &keys) {
    unsigned char head[4];
    if (::recv(fd, head, 4, MSG_WAITALL) != 4) return false;
    const long size = admind::frame_size({head, 4});
    if (size <= 4) return false;
    std::vector<unsigned char> message(static_cast<std::size_t>(size) - 4);
    if (::recv(fd, message.data(), message.size(), MSG_WAITALL) !=
        static_cast<ssize_t>(message.size()))
      return false;
    std::span<unsigned char> data;
    if (admind::open_message(keys, message, data) != KRB_OK || data.size() < 6)
      return false;
    ops_.push_back(data[1]);
    admind::Reply r;
    admind::Request q;
    const bool asked = (data[1] & admind::kAskOnly) != 0;
    if (asked) {
      r.status = admind::Status::bad_request;  // op list, sequence 0
      admind::set_reason(r, "malformed request");
    } else if (admind::parse_request(data, q) == krb::Parse::ok) {
      r.op = q.op;
      r.seq = q.seq;
      if (q.op == admind::Op::show) {
        r.status = admind::Status::not_found;
        admind::set_reason(r, "unknown principal");
      } else {
        admind::Entry e;
        std::memcpy(e.name, q.name, NAME_SZ);
        e.kvno = 1;
        r.entries.push_back(e);
      }
    }
    std::vector<unsigned char> plain, frame;
    if (admind::build_reply(r, plain) && admind::seal_frame(keys, plain, frame))
      ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    return !asked;
  }

  des_cblock key_{};
  std::uint16_t port_ = 0;
  int listener_ = -1;
  bool ok_ = false;
  std::thread thread_;
  std::vector<int> ops_;
};

TEST_F(AdminRemoteTest, AnOldAdminServerIsStillServed) {
  des_cblock key;
  ASSERT_TRUE(realm_.realm().key_of("parley_admin", "kerberos", key));
  RunResult r;
  std::vector<int> ops;
  {
    OldAdminServer old(key);
    ASSERT_TRUE(old.ok());
    r = run(bin("parley_admin"),
            {"--remote", old.address(), "--principal", "root.admin",
             "--admin-password-stdin", "add", "--random-key", "dave"},
            {.stdin_text = std::string(kRootPw) + "\n"});
    ops = old.ops();
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Principal dave@LAB.REALM added\n");
  // Whether dave exists; the question, refused with the connection; then,
  // connected again, the operation itself.
  EXPECT_EQ(ops, (std::vector<int>{0x06, 0x82, 0x02}));
}

// parley_admin check looks at the admin server krb.cnf names and at its
// ACL file as parley_admind reads it.
TEST_F(AdminRemoteTest, CheckSeesTheAdminServerAndItsAcl) {
  const std::string acl = realm_.acl_path();
  const std::string server =
      "admin server kdc-a:" +
      realm_.server().substr(realm_.server().find(':') + 1);
  RunResult r = realm_.realm().admin({"check", "--acl", acl});
  EXPECT_NE(r.out.find("ok: " + server + " of realm LAB.REALM answers"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("ok: ACL " + acl + " holds 2 line(s) of rights"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("problem: ACL"), std::string::npos) << r.out;

  env_.write_file("admin.acl", "root.admin everything\n", 0600);
  r = realm_.realm().admin({"check", "--acl", acl});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("problem: ACL " + acl + ": line 1"), std::string::npos)
      << r.out;

  realm_.admind()->stop();
  r = realm_.realm().admin({"check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("problem: " + server +
                       " of realm LAB.REALM does not "
                       "answer"),
            std::string::npos)
      << r.out;
}

TEST_F(AdminRemoteTest, MisuseAndWrongPassword) {
  // Exit status 2 means the command line itself was wrong, while 1 means a well-formed command
  // failed. Creating a realm is not accepted with --remote.
  EXPECT_EQ(remote({"create-realm", "NEW.REALM"}).status, 2);
  EXPECT_EQ(
      run(bin("parley_admin"), {"--remote", realm_.server(), "list"}).status,
      2);  // no --principal
  // Calls admin_remote() directly because remote() sends the correct password.
  RunResult r =
      admin_remote(realm_, "root.admin", "not the password", {"list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("root.admin@LAB.REALM: wrong password"),
            std::string::npos)
      << r.err;
}

TEST_F(AdminRemoteTest, KeyExtractedRemotelyServesParleyS) {
  // Into srvtab in ETC, the server's default key table.
  RunResult r = remote({"srvtab", "parley.kdc-a"});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(::stat(env_.path("srvtab").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string port_file = env_.path("parley_s.port");
  Process server(bin("parley_s"), {},
                 {.env = {"PARLEY_PORT_FILE=" + port_file}});
  const std::uint16_t port = wait_for_port_file(port_file, server);
  ASSERT_NE(port, 0) << server.out() << server.err();
  env_.set_service_port("parley", "tcp", port);
  ASSERT_EQ(login("alice", kUserPw).status, 0);
  RunResult c = run(bin("parley_c"), {"kdc-a", "42"});
  EXPECT_EQ(c.status, 0) << c.err << server.out();
  EXPECT_NE(c.out.find("The server says:"), std::string::npos) << c.out;
  EXPECT_NE(c.out.find("alice"), std::string::npos) << c.out;
}

}  // namespace
}  // namespace parley::test
