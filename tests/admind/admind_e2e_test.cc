// parley_admind and parley_passwd as real processes on loopback, with a real
// KDC: password changes, what is refused, the ACL's rights, clients that
// must not hold each other up, and the server run as a system service.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "admin_realm.h"
#include "channel.h"
#include "database.h"
#include "dump_stream.h"
#include "handshake.h"
#include "kdc_messages.h"
#include "krb.h"
#include "protocol.h"
#include "request.h"
#include "secret.h"
#include "support/service.h"
#include "support/terminal.h"
#include "support/text.h"

namespace parley::test {
namespace {

using admind::ClientError;
using admind::Op;
using admind::Reply;
using admind::Request;
using admind::Status;

constexpr char kAlicePw[] = "old amber lantern";
constexpr char kRootPw[] = "steady chief lantern";

// A TCP connection to the admin server that the test drives by hand.
int raw_connection(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // No read of the test waits longer than this for the server.
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

Request own_password(const char *password) {
  Request q;
  q.op = Op::change_own_password;
  q.key = admind::KeyKind::password;
  std::strcpy(q.password, password);
  return q;
}

bool send_all(int fd, const std::vector<unsigned char> &bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

class AdmindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    krb_debug = 0;
    ASSERT_TRUE(realm_.start()) << realm_.admind()->err();
  }

  EnvFixture env_;
  AdminRealm realm_{env_,
                    {{"alice", kAlicePw},
                     {"maryanne", kAlicePw},
                     {"carol.operators", kAlicePw},
                     {"root.admin", kRootPw}},
                    {"parley.host"},
                    "root.admin all\n"};
};

TEST_F(AdmindTest, UserChangesPassword) {
  RunResult r = passwd("alice", kAlicePw, "new amber lantern");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("key version 2"), std::string::npos) << r.out;
  EXPECT_EQ(realm_.kvno("alice", ""), 2);
  // The KDC that is running answers with the new key at once.
  EXPECT_EQ(login("alice", "new amber lantern").status, 0);
  RunResult old = login("alice", kAlicePw);
  EXPECT_EQ(old.status, 1);
  EXPECT_NE(old.err.find("wrong password"), std::string::npos) << old.err;

  // One audit line, and no password in the log.
  const std::string log = realm_.admind()->err();
  EXPECT_NE(log.find("127.0.0.1 alice@LAB.REALM change-password alice ok"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("amber lantern"), std::string::npos);
}

TEST_F(AdmindTest, PasswdLeavesTheTicketFileAlone) {
  ASSERT_EQ(login("alice", kAlicePw).status, 0);
  const std::string tickets = file_text(env_.ticket_file());
  ASSERT_EQ(passwd("alice", kAlicePw, "new amber lantern").status, 0);
  EXPECT_EQ(file_text(env_.ticket_file()), tickets);
}

TEST_F(AdmindTest, PasswdSaysWhatFailed) {
  struct Case {
    const char *principal, *old_pw, *new_pw, *said;
  } cases[] = {
      {"alice", "not the password", "new amber lantern", "wrong old password"},
      {"alice", kAlicePw, "short", "shorter than 8 characters"},
      {"maryanne", kAlicePw, "MaryAnne", "the principal's name"},
      {"carol.operators", kAlicePw, "operators", "the principal's instance"},
      {"alice", kAlicePw, kAlicePw, "the current one"},
      {"alice", kAlicePw, "12345678", "weak password: "},
      {"alice", kAlicePw, "password1", "dictionary"},
      {"alice", kAlicePw, "        ", "weak password: "},
      {"maryanne", kAlicePw, "maryanne-Vek2", "user name"},
      {"nobody", kAlicePw, "new amber lantern", "unknown principal"},
  };
  for (const Case &c : cases) {
    RunResult r = passwd(c.principal, c.old_pw, c.new_pw);
    EXPECT_EQ(r.status, 1) << c.principal << " " << c.new_pw;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
  EXPECT_EQ(realm_.kvno("alice", ""), 1);

  // Nothing listens there.
  const HeldPort nothing;
  RunResult r =
      passwd("alice", kAlicePw, "new amber lantern",
             {"--server", "127.0.0.1:" + std::to_string(nothing.port())});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("unreachable"), std::string::npos) << r.err;

  // An empty new password never reaches parley_passwd's request; the server
  // refuses it too.
  AdminSession s;
  ASSERT_TRUE(open_session("alice", "", kAlicePw, s).ok());
  Request q = own_password("");
  std::vector<Reply> replies;
  admind::ClientResult cr = s.conn.call(q, replies);
  EXPECT_EQ(cr.error, ClientError::refused);
  EXPECT_EQ(cr.status, Status::policy);
  EXPECT_EQ(realm_.kvno("alice", ""), 1);
}

// A mistyped old password is found before the new one is asked for twice.
TEST_F(AdmindTest, PasswdChecksTheOldPasswordFirst) {
  TerminalRun t = run_on_terminal(
      bin("parley_passwd"), {"alice"},
      {{"Old password for alice@LAB.REALM: ", "not the password\n"}});
  EXPECT_EQ(t.status, 1) << t.screen;
  EXPECT_NE(t.screen.find("wrong old password"), std::string::npos) << t.screen;
  EXPECT_EQ(t.screen.find("New password"), std::string::npos) << t.screen;

  t = run_on_terminal(
      bin("parley_passwd"), {"alice"},
      {{"Old password for alice@LAB.REALM: ", std::string(kAlicePw) + "\n"},
       {"New password: ", "new amber lantern\n"},
       {"Verify new password: ", "new amber lantern\n"}});
  EXPECT_EQ(t.status, 0) << t.screen;
  EXPECT_EQ(realm_.kvno("alice", ""), 2);
}

TEST_F(AdmindTest, ServerAnswersCheck) {
  std::string why;
  EXPECT_TRUE(admind::admin_server_answers(kAdminRealm, {}, 2000, &why)) << why;
  const HeldPort nothing;
  EXPECT_FALSE(admind::admin_server_answers(
      kAdminRealm, "127.0.0.1:" + std::to_string(nothing.port()), 2000, &why));
  EXPECT_NE(why.find("unreachable"), std::string::npos) << why;
  EXPECT_FALSE(admind::admin_server_answers("NO.SUCH.REALM", {}, 2000, &why));
  EXPECT_NE(why.find("no admin server known"), std::string::npos) << why;
}

TEST_F(AdmindTest, TicketGrantingTicketBuysNoAdminTicket) {
  ASSERT_EQ(login("alice", kAlicePw).status, 0);
  EXPECT_EQ(get_ad_tkt("parley_admin", "kerberos", kAdminRealm, 1),
            KDC_PERMISSION_DENIED);
  credentials c{};
  EXPECT_EQ(krb_get_cred("parley_admin", "kerberos", kAdminRealm, &c),
            CRED_NOT_FOUND);
  // The same ticket file still buys other services.
  EXPECT_EQ(get_ad_tkt("parley", "host", kAdminRealm, 1), KRB_OK);
}

TEST_F(AdmindTest, ReplayedTamperedAndForeignRequestsRefused) {
  AdminSession a;
  ASSERT_TRUE(open_session("alice", "", kAlicePw, a).ok());
  const std::vector<unsigned char> first =
      sealed_request(a, own_password("second amber lantern"), 1);
  ASSERT_TRUE(send_all(a.conn.fd(), first));
  Reply r;
  ASSERT_TRUE(read_reply(a.conn.fd(), a.conn.keys(), r));
  EXPECT_EQ(r.status, Status::ok) << r.reason;
  ASSERT_EQ(realm_.kvno("alice", ""), 2);

  // The same request again on its own connection.
  ASSERT_TRUE(send_all(a.conn.fd(), first));
  ASSERT_TRUE(read_reply(a.conn.fd(), a.conn.keys(), r));
  EXPECT_EQ(r.status, Status::bad_request);
  EXPECT_NE(std::string(r.reason).find("replayed"), std::string::npos);

  // Copied onto another connection of the same ticket, or altered, or sealed
  // by a writer claiming another address: refused, and the key stays.
  struct Case {
    const char *what;
    int flip;              // sealed byte to alter, or -1
    const char *sender;    // address the message claims, or null
    bool from_other_conn;  // the first connection's request
    std::uint32_t seq;     // the sequence number sealed in
    const char *reason;    // null: either refusal
  } cases[] = {
      // Refused as out of order, or as played back when the two
      // connections' ports lie on either side of the server's.
      {"copied", -1, nullptr, true, 1, nullptr},
      {"altered", 20, nullptr, false, 1, "message refused"},
      {"other address", -1, "127.0.0.2", false, 1, "message refused"},
      // One that skips ahead of the next expected (1), by one or by many.
      {"skips ahead", -1, nullptr, false, 2, "replayed or out of order"},
      {"skips far ahead", -1, nullptr, false, 0x80000000u,
       "replayed or out of order"},
  };
  for (const Case &c : cases) {
    AdminSession b;
    ASSERT_TRUE(b.conn.open({"127.0.0.1", admin_test_admin_port()}).ok());
    ASSERT_TRUE(b.conn.authenticate(a.ticket).ok()) << c.what;
    std::vector<unsigned char> frame;
    if (c.from_other_conn) {
      frame = first;
    } else if (c.sender) {
      admind::SessionKeys forged;
      ASSERT_TRUE(forged.set_key(a.ticket.cred.session));
      forged.self = b.conn.keys().self;
      forged.peer = b.conn.keys().peer;
      inet_pton(AF_INET, c.sender, &forged.self.sin_addr);
      Request q = own_password("third amber lantern");
      q.seq = 1;
      q.nonce = b.conn.nonce();
      std::vector<unsigned char> plain;
      ASSERT_TRUE(admind::build_request(q, plain));
      ASSERT_TRUE(admind::seal_frame(forged, plain, frame));
    } else {
      frame = sealed_request(b, own_password("third amber lantern"), c.seq);
      if (c.flip >= 0) frame[4 + 6 + static_cast<std::size_t>(c.flip)] ^= 0x40;
    }
    ASSERT_TRUE(send_all(b.conn.fd(), frame));
    Reply refused;
    ASSERT_TRUE(read_reply(b.conn.fd(), b.conn.keys(), refused)) << c.what;
    EXPECT_EQ(refused.status, Status::bad_request) << c.what;
    if (c.reason) {
      EXPECT_NE(std::string(refused.reason).find(c.reason), std::string::npos)
          << c.what << ": " << refused.reason;
    }
    // Nothing more is believed on that connection: it is closed.
    unsigned char byte;
    EXPECT_EQ(::recv(b.conn.fd(), &byte, 1, 0), 0) << c.what;
    EXPECT_EQ(realm_.kvno("alice", ""), 2) << c.what;
  }
  const std::string log = realm_.admind()->err();
  EXPECT_NE(log.find("refused: replayed or out of order"), std::string::npos);
  EXPECT_NE(log.find("refused: message refused"), std::string::npos) << log;
}

// The authentication request captured from one connection and sent again on
// another: the handshake's replay cache refuses it.
TEST_F(AdmindTest, ReplayedHandshakeRefused) {
  AdminSession s;
  admind::ServerAddress where{"127.0.0.1", admin_test_admin_port()};
  ASSERT_TRUE(
      admind::get_admin_ticket("alice", "", kAdminRealm, kAlicePw, s.ticket)
          .ok());
  ktext request{};
  ASSERT_EQ(
      krb::build_request(s.ticket.cred, kAdminRealm, kAdminRealm, 77, &request),
      KRB_OK);
  for (int attempt = 0; attempt < 2; ++attempt) {
    admind::AdminConnection conn;
    ASSERT_TRUE(conn.open(where).ok());
    sockaddr_in self{}, peer{};
    socklen_t len = sizeof self;
    ASSERT_EQ(
        ::getsockname(conn.fd(), reinterpret_cast<sockaddr *>(&self), &len), 0);
    len = sizeof peer;
    ASSERT_EQ(
        ::getpeername(conn.fd(), reinterpret_cast<sockaddr *>(&peer), &len), 0);
    msg_dat m{};
    des_schedule sched;
    const int st = krb::send_request(AUTHOPT_MUTUAL, conn.fd(), request,
                                     s.ticket.cred.session, 77, &m, sched,
                                     &self, &peer, admind::kAppVersion);
    if (attempt == 0)
      EXPECT_EQ(st, KRB_OK);
    else
      EXPECT_EQ(st, KRB_GENERIC_FAILURE);  // the failure marker
  }
  EXPECT_TRUE(
      realm_.admind()->wait_for_output("failed: Repeat request", 5s, true))
      << realm_.admind()->err();
}

// An admin ticket sealed here with the service's key, as no KDC of the
// realm would issue it: for another realm's client, or for longer than one
// unit.
bool forge_admin_ticket(const LiveRealm &realm, const char *pname,
                        const char *pinst, const char *prealm,
                        std::uint8_t life, credentials &c) {
  kdc::Principal service;
  if (!realm.get("parley_admin", "kerberos", service)) return false;
  krb::TicketContents t;
  krb::WipeOnExit wipe_t(t);
  std::strcpy(t.pname, pname);
  std::strcpy(t.pinst, pinst);
  std::strcpy(t.prealm, prealm);
  t.address = htonl(INADDR_LOOPBACK);
  if (kdc::random_key(t.session) != kdc::DbStatus::ok) return false;
  t.life = life;
  t.time_sec = static_cast<std::uint32_t>(::time(nullptr));
  std::strcpy(t.sname, "parley_admin");
  std::strcpy(t.sinst, "kerberos");
  c = credentials{};
  if (krb::seal_ticket(t, service.key, &c.ticket_st) != KRB_OK) return false;
  std::strcpy(c.service, "parley_admin");
  std::strcpy(c.instance, "kerberos");
  std::strcpy(c.realm, kAdminRealm);
  std::memcpy(c.session, t.session, sizeof c.session);
  c.lifetime = life;
  c.kvno = service.kvno;
  c.issue_date = static_cast<std::int32_t>(t.time_sec);
  std::strcpy(c.pname, pname);
  std::strcpy(c.pinst, pinst);
  return true;
}

// Clients that authenticate but may not be served are told why in the reply
// to their first request, and nothing is done.
TEST_F(AdmindTest, RefusedClientsAreToldWhy) {
  // The realm's own principals are refused their own change even with "all".
  env_.write_file("admin.acl", "root.admin all\nparley_admin.kerberos all\n",
                  0600);
  realm_.admind()->kill(SIGHUP);
  ASSERT_TRUE(realm_.admind()->wait_for_output("ACL read again", 10s, true));
  struct Case {
    const char *version;
    const char *pname, *pinst, *prealm;
    std::uint8_t life;
    const char *reason;
  } cases[] = {
      {"OTHERAPP", "alice", "", kAdminRealm, 1,
       "not an admin client (version OTHERAPP)"},
      {admind::kAppVersion, "alice", "", "OTHER.REALM", 1,
       "a principal of another realm"},
      // A realm that extends the server's, or that the server's extends.
      {admind::kAppVersion, "alice", "", "LAB.REALMS", 1,
       "a principal of another realm"},
      {admind::kAppVersion, "alice", "", "LAB.REAL", 1,
       "a principal of another realm"},
      {admind::kAppVersion, "alice", "", kAdminRealm, 2,
       "the ticket did not come from an initial exchange"},
      {admind::kAppVersion, "parley_admin", "kerberos", kAdminRealm, 1,
       "krbtgt.* and parley_admin.kerberos never change their own keys; an "
       "administrator with the right all changes them with parley_admin "
       "change"},
  };
  std::uint32_t nonce = 5;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    // Each its own authenticator: the replay cache refuses a repeated one.
    ++nonce;
    credentials cred{};
    krb::WipeOnExit wipe_cred(cred);
    ASSERT_TRUE(forge_admin_ticket(realm_.realm(), c.pname, c.pinst, c.prealm,
                                   c.life, cred));
    admind::AdminConnection conn;
    ASSERT_TRUE(conn.open({"127.0.0.1", admin_test_admin_port()}).ok());
    admind::SessionKeys keys;
    socklen_t len = sizeof keys.self;
    ASSERT_EQ(::getsockname(conn.fd(), reinterpret_cast<sockaddr *>(&keys.self),
                            &len),
              0);
    len = sizeof keys.peer;
    ASSERT_EQ(::getpeername(conn.fd(), reinterpret_cast<sockaddr *>(&keys.peer),
                            &len),
              0);
    ASSERT_TRUE(keys.set_key(cred.session));
    ktext request{};
    ASSERT_EQ(krb::build_request(cred, kAdminRealm, c.prealm, nonce, &request),
              KRB_OK);
    msg_dat m{};
    des_schedule sched;
    ASSERT_EQ(
        krb::send_request(AUTHOPT_MUTUAL, conn.fd(), request, cred.session,
                          nonce, &m, sched, &keys.self, &keys.peer, c.version),
        KRB_OK);
    Request q = own_password("a brand new password");
    q.seq = 1;
    q.nonce = nonce;
    std::vector<unsigned char> plain, frame;
    ASSERT_TRUE(admind::build_request(q, plain));
    ASSERT_TRUE(admind::seal_frame(keys, plain, frame));
    ASSERT_TRUE(send_all(conn.fd(), frame));
    Reply r;
    ASSERT_TRUE(read_reply(conn.fd(), keys, r));
    EXPECT_EQ(r.status, Status::denied);
    EXPECT_STREQ(r.reason, c.reason);
  }
  EXPECT_EQ(realm_.kvno("alice", ""), 1);
  EXPECT_EQ(realm_.kvno("parley_admin", "kerberos"), 1);
}

// A client that breaks off during the handshake is logged at once: a reset
// with the system error, whether the server was still reading its request
// or already sending its proof, and half a request then closed as a
// failure. The server does not wait out the deadline on either.
TEST_F(AdmindTest, ABrokenOffHandshakeIsLoggedAtOnce) {
  AdminSession s;
  ASSERT_TRUE(
      admind::get_admin_ticket("alice", "", kAdminRealm, kAlicePw, s.ticket)
          .ok());
  ktext request{};
  ASSERT_EQ(
      krb::build_request(s.ticket.cred, kAdminRealm, kAdminRealm, 9, &request),
      KRB_OK);
  std::string whole = std::string("AUTHV0.1") + admind::kAppVersion;
  const unsigned char length[4] = {
      0, 0, static_cast<unsigned char>(request.length >> 8),
      static_cast<unsigned char>(request.length & 0xff)};
  whole.append(reinterpret_cast<const char *>(length), 4);
  whole.append(reinterpret_cast<const char *>(request.dat),
               static_cast<std::size_t>(request.length));
  struct Case {
    const char *what;
    std::string bytes;
    bool reset;
    const char *line;
  } cases[] = {
      {"half the request, reset", whole.substr(0, 16), true,
       "127.0.0.1 - authenticate - failed: stream error: Connection reset by "
       "peer\n"},
      {"the whole request, reset", whole, true,
       "127.0.0.1 alice@LAB.REALM authenticate - failed: stream error: "
       "Connection reset by peer\n"},
      {"half the request, closed", whole.substr(0, 16), false,
       "127.0.0.1 - authenticate - failed: Generic kerberos error "
       "(kfailure)\n"},
  };
  const pid_t server = realm_.admind()->pid();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Held still, the server finds the bytes and their end together: it
    // cannot have answered a whole request before the reset.
    ASSERT_EQ(::kill(server, SIGSTOP), 0);
    const int fd = raw_connection(admin_test_admin_port());
    const bool sent = fd >= 0 && send_all(fd, {c.bytes.begin(), c.bytes.end()});
    if (fd >= 0) {
      const linger reset{1, 0};
      if (c.reset)
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
    }
    ASSERT_EQ(::kill(server, SIGCONT), 0);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(realm_.admind()->wait_for_output(c.line, 5s, true))
        << realm_.admind()->err();
  }
  EXPECT_EQ(realm_.admind()->err().find("reserved"), std::string::npos);
}

TEST_F(AdmindTest, IdleClientsDoNotDelayAnother) {
  // One connection that sends nothing, one that sends half a handshake, and
  // one that authenticated and went quiet. parley_passwd must be served
  // within its time limit, well below the server's 10 s handshake deadline.
  const int silent = raw_connection(admin_test_admin_port());
  const int half = raw_connection(admin_test_admin_port());
  ASSERT_GE(silent, 0);
  ASSERT_GE(half, 0);
  ASSERT_EQ(::send(half, "AUTHV0.1PADMIN01", 16, 0), 16);
  AdminSession quiet;
  ASSERT_TRUE(open_session("root", "admin", kRootPw, quiet).ok());

  RunResult r =
      run(bin("parley_passwd"), {"--password-stdin", "alice"},
          {.stdin_text = std::string(kAlicePw) + "\nnew amber lantern\n"}, 5s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  ::close(silent);
  ::close(half);
}

// More silent connections than the server has descriptors: the oldest
// silent ones make room, and a real client is still served.
TEST(AdmindLimits, ServesUnderASmallDescriptorLimit) {
  krb_debug = 0;
  EnvFixture env;
  AdminRealm realm(env, {{"alice", kAlicePw}}, {}, "");
  ASSERT_TRUE(realm.realm().start_kdc());
  const std::string wrapper = env.path("admind_limited");
  {
    std::ofstream f(wrapper);
    f << "#!/bin/sh\nulimit -n 24 || exit 97\nexec '" << bin("parley_admind")
      << "' \"$@\"\n";
  }
  ASSERT_EQ(::chmod(wrapper.c_str(), 0700), 0);
  Process admind(wrapper, {"--database", realm.realm().database(), "--stash",
                           realm.realm().stash(), "--address", kKdcA});
  ASSERT_NE(admind_started(admind), 0) << admind.err();
  std::vector<int> silent;
  for (int i = 0; i < 40; ++i) {
    const int fd = raw_connection(admin_test_admin_port());
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  for (int i = 0; i < 2; ++i) {
    RunResult r =
        run(bin("parley_passwd"), {"--password-stdin", "alice"},
            {.stdin_text =
                 std::string(i ? "new amber lantern" : kAlicePw) + "\n" +
                 (i ? "third amber lantern" : "new amber lantern") + "\n"},
            5s);
    EXPECT_FALSE(r.timed_out) << i;
    EXPECT_EQ(r.status, 0) << r.err << admind.err();
  }
  EXPECT_TRUE(admind.running());
  for (int fd : silent) ::close(fd);
}

// parley_admind as a system service: ready only once it answers, the log
// reopened on SIGHUP, root given up for the user named.
class AdmindServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    krb_debug = 0;
    ASSERT_GE(manager_.fd(), 0);
  }

  // parley_admind on the realm, reporting to manager_, with `more`.
  std::unique_ptr<Process> start_admind(const std::vector<std::string> &more) {
    std::vector<std::string> args = realm_.admind_args();
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<Process>(
        bin("parley_admind"), args,
        ProcessOptions{.env = {"NOTIFY_SOCKET=" + env_.path("notify")}});
  }

  EnvFixture env_;
  AdminRealm realm_{env_, {{"alice", kAlicePw}}, {}, ""};
  NotifyListener manager_{env_.path("notify")};
  const std::string log_ = env_.path("admind.log");
};

TEST_F(AdmindServiceTest, ReadyIsSentOnceThePortAnswers) {
  ASSERT_TRUE(realm_.realm().start_kdc());
  // Port 0, the kernel's choice: the port file and the start line name it.
  const std::string port_file = env_.path("admind.port");
  auto admind = start_admind({"--port", "0", "--port-file", port_file});
  ASSERT_EQ(manager_.next(), "READY=1") << admind->err();
  ASSERT_NE(admind_started(*admind), 0) << admind->err();
  EXPECT_EQ(wait_for_port_file(port_file, *admind), admin_test_admin_port());
  // Ready means ready: the first client is served.
  RunResult r = passwd("alice", kAlicePw, "new amber lantern");
  EXPECT_EQ(r.status, 0) << r.err << admind->err();
  RunResult stopped = admind->stop();
  EXPECT_EQ(stopped.status, 0);
  EXPECT_NE(stopped.err.find("realm LAB.REALM on 127.0.0.1 port " +
                             std::to_string(admin_test_admin_port())),
            std::string::npos)
      << stopped.err;
}

// logrotate moves the log away and sends SIGHUP: the audit lines then go
// to a new file at the same path, and nothing more to the old one.
TEST_F(AdmindServiceTest, SighupReopensTheLog) {
  ASSERT_TRUE(realm_.realm().start_kdc());
  auto admind = start_admind({"--log", log_});
  ASSERT_EQ(manager_.next(), "READY=1") << admind->err();
  ASSERT_NE(admind_started(*admind, log_), 0) << admind->err();
  std::filesystem::rename(log_, log_ + ".1");
  admind->kill(SIGHUP);
  ASSERT_TRUE(wait_for_file_text(log_, "SIGHUP: log reopened", 5s))
      << file_text(log_) << admind->err();
  ASSERT_EQ(passwd("alice", kAlicePw, "new amber lantern").status, 0);
  EXPECT_TRUE(wait_for_file_text(log_, "change-password alice ok", 5s))
      << file_text(log_);
  EXPECT_EQ(count_of(file_text(log_ + ".1"), "change-password"), 0u);
  EXPECT_NE(file_text(log_ + ".1").find("realm LAB.REALM"), std::string::npos);
  EXPECT_EQ(admind->stop().status, 0);
}

TEST_F(AdmindServiceTest, UserIsTakenForGoodOnceThePortIsBound) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give it up";
  const uid_t nobody = 65534;
  // The realm's files and their directory belong to the server's user.
  for (const std::string &p : {env_.dir(), realm_.realm().database(),
                               realm_.realm().stash(), realm_.acl_path()})
    ASSERT_EQ(::chown(p.c_str(), nobody, nobody), 0) << p;
  ::chmod(env_.dir().c_str(), 0755);
  ::chmod(env_.path("notify").c_str(), 0666);
  auto admind = start_admind({"--user", "nobody", "--log", log_});
  ASSERT_EQ(manager_.next(), "READY=1") << admind->err();
  ASSERT_NE(admind_started(*admind, log_), 0) << admind->err();
  EXPECT_EQ(process_ids(admind->pid()),
            "Uid:\t65534\t65534\t65534\t65534\n"
            "Gid:\t65534\t65534\t65534\t65534\n"
            "Groups:\t65534 \n");
  // The database is written as that user (the KDC's too, as on a host
  // that runs both).
  ASSERT_TRUE(realm_.realm().start_kdc(0, {"--user", "nobody"}));
  RunResult r = passwd("alice", kAlicePw, "new amber lantern");
  EXPECT_EQ(r.status, 0) << r.err << file_text(log_);
  struct stat st {};
  ASSERT_EQ(::stat(log_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody);  // so that a reopen after SIGHUP works
  EXPECT_EQ(admind->stop().status, 0);
}

// A drop that cannot be made stops the server before it serves anything.
TEST_F(AdmindServiceTest, RefusesToGoOnWhenTheUserCannotBeTaken) {
  expect_refused_user_starts(bin("parley_admind"), realm_.admind_args(), log_,
                             {.env = {"NOTIFY_SOCKET=" + env_.path("notify")}},
                             "realm LAB.REALM on", [this] {
                               // It has ended: a readiness it sent would be
                               // waiting already.
                               EXPECT_EQ(manager_.next(0ms), "");
                             });
}

// Each right allows its operation and nothing else; only "all" reaches the
// realm's own keys.
class AdmindAclTest : public ::testing::Test {
 protected:
  void SetUp() override {
    krb_debug = 0;
    ASSERT_TRUE(realm_.start()) << realm_.admind()->err();
  }

  EnvFixture env_;
  AdminRealm realm_{env_,
                    {{"alice", kAlicePw},
                     {"root.admin", kRootPw},
                     {"adder.admin", kRootPw},
                     {"deleter.admin", kRootPw},
                     {"changer.admin", kRootPw},
                     {"modifier.admin", kRootPw},
                     {"lister.admin", kRootPw},
                     {"shower.admin", kRootPw},
                     {"extractor.admin", kRootPw}},
                    {"parley.host", "victim.svc"},
                    "root.admin all\n"
                    "adder.admin add\n"
                    "deleter.admin delete\n"
                    "changer.admin change\n"
                    "modifier.admin modify\n"
                    "lister.admin list\n"
                    "shower.admin show\n"
                    "extractor.admin extract\n"};
};

admind::ClientResult ask(const char *admin, Request q) {
  AdminSession s;
  admind::ClientResult r = open_session(admin, "admin", kRootPw, s);
  if (!r.ok()) return r;
  std::vector<Reply> replies;
  return s.conn.call(q, replies);
}

// What each case asks: a new random key, new attributes, or neither.
enum class Change { none, key, attributes };

Request on(Op op, const char *name, const char *instance,
           Change what = Change::none) {
  Request q;
  q.op = op;
  std::strcpy(q.name, name);
  std::strcpy(q.instance, instance);
  if (op == Op::add || what == Change::key) q.key = admind::KeyKind::random;
  if (what == Change::attributes) {
    q.attributes.set = admind::Attributes::kMaxLife;
    q.attributes.max_life = 12;
  }
  return q;
}

TEST_F(AdmindAclTest, EachRightAllowsItsOperationOnly) {
  struct Case {
    Op op;
    Change what;
    const char *holder;
    const char *name, *instance;
  } cases[] = {
      {Op::show, Change::none, "shower", "alice", ""},
      {Op::list, Change::none, "lister", "", ""},
      {Op::add, Change::none, "adder", "newsvc", "host"},
      {Op::change, Change::key, "changer", "victim", "svc"},
      {Op::change, Change::attributes, "modifier", "victim", "svc"},
      {Op::extract, Change::none, "extractor", "parley", "host"},
      {Op::remove, Change::none, "deleter", "newsvc", "host"},
  };
  for (const Case &c : cases) {
    const char *other =
        std::strcmp(c.holder, "lister") == 0 ? "shower" : "lister";
    const Request q = on(c.op, c.name, c.instance, c.what);
    admind::ClientResult no = ask(other, q);
    EXPECT_EQ(no.error, ClientError::refused) << c.holder;
    EXPECT_EQ(no.status, Status::denied) << c.holder;
    admind::ClientResult yes = ask(c.holder, q);
    EXPECT_TRUE(yes.ok()) << c.holder << ": " << yes.reason;
  }
  // A key and attributes at once need both rights.
  EXPECT_EQ(ask("changer",
                [] {
                  Request q = on(Op::change, "victim", "svc", Change::key);
                  q.attributes.set = admind::Attributes::kMaxLife;
                  q.attributes.max_life = 3;
                  return q;
                }())
                .status,
            Status::denied);
  EXPECT_EQ(realm_.kvno("victim", "svc"), 2);
  EXPECT_EQ(realm_.kvno("newsvc", "host"), 0);  // added, then deleted

  // The realm's own keys: refused to the holders of the single rights,
  // served to "all".
  struct Protected {
    const char *holder;
    Op op;
    Change what;
  } protected_cases[] = {{"changer", Op::change, Change::key},
                         {"modifier", Op::change, Change::attributes},
                         {"extractor", Op::extract, Change::none},
                         {"deleter", Op::remove, Change::none}};
  for (const Protected &c : protected_cases) {
    EXPECT_EQ(
        ask(c.holder, on(c.op, "parley_admin", "kerberos", c.what)).status,
        Status::denied)
        << c.holder;
  }
  EXPECT_EQ(
      ask("changer", on(Op::change, "krbtgt", kAdminRealm, Change::key)).status,
      Status::denied);
  EXPECT_TRUE(ask("root", on(Op::extract, "parley_admin", "kerberos")).ok());
  // A user without a line may change only its own password.
  AdminSession s;
  ASSERT_TRUE(open_session("alice", "", kAlicePw, s).ok());
  std::vector<Reply> replies;
  Request q = on(Op::show, "alice", "");
  EXPECT_EQ(s.conn.call(q, replies).status, Status::denied);
}

TEST_F(AdmindAclTest, TwoAdministratorsChangeOnePrincipalAtOnce) {
  AdminSession a, b;
  ASSERT_TRUE(open_session("root", "admin", kRootPw, a).ok());
  ASSERT_TRUE(open_session("changer", "admin", kRootPw, b).ok());
  const auto fa =
      sealed_request(a, on(Op::change, "victim", "svc", Change::key), 1);
  const auto fb =
      sealed_request(b, on(Op::change, "victim", "svc", Change::key), 1);
  // Both requests are in before either reply is read.
  ASSERT_TRUE(send_all(a.conn.fd(), fa));
  ASSERT_TRUE(send_all(b.conn.fd(), fb));
  Reply ra, rb;
  ASSERT_TRUE(read_reply(a.conn.fd(), a.conn.keys(), ra));
  ASSERT_TRUE(read_reply(b.conn.fd(), b.conn.keys(), rb));
  EXPECT_EQ(ra.status, Status::ok) << ra.reason;
  EXPECT_EQ(rb.status, Status::ok) << rb.reason;
  ASSERT_EQ(ra.entries.size(), 1u);
  ASSERT_EQ(rb.entries.size(), 1u);
  EXPECT_NE(ra.entries[0].kvno, rb.entries[0].kvno);
  EXPECT_EQ(realm_.kvno("victim", "svc"), 3);
}

TEST_F(AdmindAclTest, HangupReadsTheAclAgain) {
  EXPECT_EQ(ask("adder", on(Op::list, "", "")).status, Status::denied);
  env_.write_file("admin.acl", "adder.admin add list\n", 0600);
  realm_.admind()->kill(SIGHUP);
  ASSERT_TRUE(realm_.admind()->wait_for_output("ACL read again", 10s, true));
  EXPECT_TRUE(ask("adder", on(Op::list, "", "")).ok());
  EXPECT_EQ(ask("root", on(Op::list, "", "")).status, Status::denied);

  // An ACL that others may write is not taken; the one in force stays.
  const std::string acl = env_.write_file("admin.acl", "alice all\n");
  ASSERT_EQ(::chmod(acl.c_str(), 0622), 0);
  realm_.admind()->kill(SIGHUP);
  ASSERT_TRUE(realm_.admind()->wait_for_output("the old one stays", 10s, true));
  EXPECT_TRUE(ask("adder", on(Op::list, "", "")).ok());
}

// A long listing goes out a chunk at a time, each read from the database
// once the client has taken the one before, while the server goes on
// serving others: a principal added after the client read only the first
// chunk is in what it reads next.
class AdmindLongListTest : public ::testing::Test {
 protected:
  // More than the two ends of a loopback connection buffer between them
  // (a few megabytes), so that a client that stops reading stops the list.
  static constexpr int kExtra = 300000;

  void SetUp() override {
    krb_debug = 0;
    grow_realm();
    ASSERT_TRUE(realm_.start()) << realm_.admind()->err();
  }

  // The realm's database made anew from a dump of it with kExtra more
  // principals (copies of alice's row), as the scale benchmark makes its
  // realms.
  void grow_realm() {
    LiveRealm &live = realm_.realm();
    const std::string master = file_text(live.stash());
    ASSERT_EQ(master.size(), 8u);
    des_cblock key;
    std::memcpy(key, master.data(), 8);
    const std::string dump = env_.path("grown.dump");
    {
      std::unique_ptr<kdc::Database> db;
      ASSERT_EQ(kdc::Database::open(live.database(), live.stash(), db),
                kdc::DbStatus::ok);
      kdc::DumpWriter out(key);
      kdc::MetaRow meta;
      kdc::SealedRow alice;
      bool begun = false;
      ASSERT_EQ(db->snapshot(meta,
                             [&](const kdc::SealedRow &row) {
                               if (std::strcmp(row.name, "alice") == 0)
                                 alice = row;
                               if (!begun) {
                                 begun = true;
                                 const kdc::DbStatus s = out.begin(dump, meta);
                                 if (s != kdc::DbStatus::ok) return s;
                               }
                               return out.row(row);
                             }),
                kdc::DbStatus::ok);
      for (int i = 0; i < kExtra; ++i) {
        kdc::SealedRow row = alice;
        std::snprintf(row.name, sizeof row.name, "v%06d", i);
        ASSERT_EQ(out.row(row), kdc::DbStatus::ok);
      }
      ASSERT_EQ(out.finish(), kdc::DbStatus::ok) << out.error();
    }
    for (const char *suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(live.database() + suffix);
    std::string detail;
    ASSERT_EQ(
        kdc::Database::load_from(dump, live.database(), live.stash(), &detail),
        kdc::DbStatus::ok)
        << detail;
  }

  EnvFixture env_;
  AdminRealm realm_{env_,
                    {{"alice", kAlicePw}, {"root.admin", kRootPw}},
                    {},
                    "root.admin all\n"};
};

TEST_F(AdmindLongListTest, ChunksAreReadAsTheClientTakesThem) {
  AdminSession lister;
  ASSERT_TRUE(open_session("root", "admin", kRootPw, lister).ok());
  const int fd = lister.conn.fd();
  const int small = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Request q;
  q.op = Op::list;
  ASSERT_TRUE(send_all(fd, sealed_request(lister, q, 1)));
  Reply first;
  ASSERT_TRUE(read_reply(fd, lister.conn.keys(), first));
  ASSERT_EQ(first.status, Status::ok) << first.reason;
  ASSERT_TRUE(first.more);

  // While the listing waits for its client, another is served, and what
  // it adds comes after the chunks already sent.
  AdminSession other;
  ASSERT_TRUE(open_session("root", "admin", kRootPw, other).ok());
  Request add = own_password("");
  add.op = Op::add;
  add.key = admind::KeyKind::random;
  std::strcpy(add.name, "zzzz");
  std::vector<Reply> replies;
  ASSERT_TRUE(other.conn.call(add, replies).ok());
  EXPECT_EQ(passwd("alice", kAlicePw, "new amber lantern").status, 0);

  std::set<std::string> names;
  std::string last;
  std::size_t chunks = 1;
  for (const auto &e : first.entries)
    names.insert(std::string(e.name) + "." + e.instance);
  for (Reply r = first; r.more; ++chunks) {
    r = Reply();
    ASSERT_TRUE(read_reply(fd, lister.conn.keys(), r)) << chunks;
    ASSERT_EQ(r.status, Status::ok) << r.reason;
    ASSERT_LE(r.entries.size(), admind::kListChunk);
    for (const auto &e : r.entries) {
      EXPECT_TRUE(names.insert(std::string(e.name) + "." + e.instance).second)
          << e.name;
    }
  }
  EXPECT_TRUE(names.count("zzzz."));
  // Every principal once: krbtgt, parley_admin, alice, root.admin, the
  // copies and zzzz.
  EXPECT_EQ(names.size(), kExtra + 5u);
  EXPECT_GT(chunks, kExtra / admind::kListChunk);
  // The connection serves its next request after the listing.
  Request show;
  show.op = Op::show;
  std::strcpy(show.name, "zzzz");
  ASSERT_TRUE(send_all(fd, sealed_request(lister, show, 2)));
  Reply shown;
  ASSERT_TRUE(read_reply(fd, lister.conn.keys(), shown));
  EXPECT_EQ(shown.status, Status::ok) << shown.reason;
}

}  // namespace
}  // namespace parley::test
