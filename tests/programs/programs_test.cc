// parley_c and parley_s as processes on loopback, in a throw-away realm.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "krb.h"
#include "realm_fixture.h"
#include "support/io_deadline.h"
#include "support/process.h"
#include "support/test_kdc.h"

namespace parley::test {
namespace {

std::string success_text(const std::string &who, const std::string &local,
                         const std::string &version, const std::string &ck) {
  return "You are " + who + " (local name " + local +
         "),\n at address 127.0.0.1, version " + version + ", cksum " + ck +
         "\n";
}

// The private-message reader's line shows the clock difference, which may
// be a second or so.
std::string without_delta(const std::string &out) {
  return std::regex_replace(out, std::regex("delta_t = [0-9]+"), "delta_t = N");
}

std::string client_success_out(const std::string &ck, const std::string &text) {
  return "Setting checksum to " + ck + "\n\ndelta_t = NThe server says:\n" +
         text + "\n";
}

class Programs : public ::testing::Test {
 protected:
  RealmFixture realm;
};

TEST_F(Programs, MutualAuthenticationShowsWhoTheClientIs) {
  realm.write_ticket_file();
  Process server = realm.start_server();

  // The alias resolves to a long mixed-case official name; the ticket is for
  // its short lower-case form.
  RunResult c = realm.run_client({kHostAlias, "42"});
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(without_delta(c.out),
            client_success_out("42", success_text("alice.@TEST.REALM", "alice",
                                                  "VERSION9", "42")));

  RunResult s = server.stop();
  EXPECT_EQ(s.out, "") << "the server reports nothing for a good client";
  EXPECT_EQ(s.err, "");
}

TEST_F(Programs, MissingServiceTicketIsFetchedFromTheKdcAndKept) {
  TestKdc kdc(kRealm);
  ASSERT_TRUE(kdc.ok());
  const des_cblock tgs_key = {0x4c, 0x0b, 0x3e, 0x7f, 0x1a, 0x2f, 0x58, 0x8c};
  kdc.add_principal("krbtgt", kRealm, tgs_key);
  kdc.add_principal("parley", kInstance, kServiceKey);
  realm.set_kdc_port(kdc.port());
  realm.write_ticket_file(
      "alice", "",
      {kdc.issue_ticket("krbtgt", kRealm, "alice", "", kRealm, 96,
                        ServiceTicketFields().address)});
  Process server = realm.start_server();

  RunResult c = realm.run_client({kHostAlias, "5"});
  EXPECT_EQ(c.status, 0) << c.err << server.out();
  EXPECT_EQ(kdc.datagrams(), 1);
  const std::string text =
      success_text("alice.@TEST.REALM", "alice", "VERSION9", "5");
  EXPECT_NE(c.out.find("The server says:\n" + text), std::string::npos)
      << c.out;
  // The library's lines about the exchange come before the server's text.
  EXPECT_GT(c.out.find("The server says:"), c.out.find("delta_t = "));

  // The second run finds the ticket in the file and asks no KDC.
  c = realm.run_client({kHostAlias, "6"});
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(kdc.datagrams(), 1);
}

TEST_F(Programs, ChecksumArgumentIsReadAsADecimalNumber) {
  realm.write_ticket_file();
  Process server = realm.start_server();
  const struct {
    const char *arg, *value;
  } cases[] = {
      {"42", "42"},
      {"-5", "-5"},
      {"70000", "70000"},
      {" 7x", "7"},
      {"\t+12", "12"},
      // Beyond 32 bits the value is held at the limit.
      {"99999999999", "2147483647"},
      {"-99999999999", "-2147483648"},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(std::string("argument '") + tc.arg + "'");
    RunResult c = realm.run_client({"localhost", tc.arg});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(
        without_delta(c.out),
        client_success_out(tc.value, success_text("alice.@TEST.REALM", "alice",
                                                  "VERSION9", tc.value)));
  }
}

// A checksum that does not begin with a number would silently be 0: the
// client refuses it before it does anything else.
TEST_F(Programs, ChecksumThatIsNoNumberIsRefused) {
  for (const char *arg : {"abc", "", "-", " +x"}) {
    SCOPED_TRACE(std::string("argument '") + arg + "'");
    RunResult c = realm.run_client({"localhost", arg});
    EXPECT_EQ(c.status, 2);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, bin("parley_c") +
                         ": the checksum must be a decimal number, not " + arg +
                         "\n");
  }
}

TEST_F(Programs, PrincipalWithInstanceHasNoLocalName) {
  ServiceTicketFields t;
  t.pinst = "admin";
  realm.write_ticket_file(t);
  Process server = realm.start_server();
  RunResult c = realm.run_client({kHostAlias, "-7"});
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(without_delta(c.out),
            client_success_out(
                "-7", success_text("alice.admin@TEST.REALM",
                                   "*No local name returned by krb_kntoln*",
                                   "VERSION9", "-7")));
}

TEST_F(Programs, RefusedRequestGetsMarkerAndErrorTextAndServerGoesOn) {
  ServiceTicketFields expired;
  expired.issued_ago = 2 * 24 * 3600;
  realm.write_ticket_file(expired);
  Process server = realm.start_server();

  RunResult c = realm.run_client({kHostAlias, "1"});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, "Setting checksum to 1\n");
  EXPECT_EQ(c.err, bin("parley_c") +
                       ": cannot authenticate to server: Generic kerberos "
                       "error (kfailure)\n");
  EXPECT_TRUE(server.wait_for_output("\n", 5s));
  EXPECT_EQ(server.out(), "Kerberos error: Ticket expired (krb_rd_req)\n");

  // What the client was sent: the failure marker, then the error text with
  // its NUL, then the end of the connection.
  RawClient raw(realm.port());
  ASSERT_TRUE(raw.connected());
  ASSERT_TRUE(raw.send_all(frame("VERSION9", 4) + std::string("\3\6\0\0", 4)));
  const std::string text =
      "Kerberos error: Protocol version mismatch (krb_rd_req)\n";
  EXPECT_EQ(raw.read_all(),
            std::string("\xff\xff\xff\xff") + text + std::string(1, '\0'));

  realm.write_ticket_file();
  c = realm.run_client({kHostAlias, "2"});
  EXPECT_EQ(c.status, 0) << c.err;
  RunResult s = server.stop();
  EXPECT_EQ(s.out, "Kerberos error: Ticket expired (krb_rd_req)\n" + text);
}

TEST_F(Programs, OtherApplicationVersionIsServedAndReported) {
  realm.write_ticket_file();
  const struct {
    const char *version;   // as the client announces it
    const char *reported;  // as the server's own output shows it
  } cases[] = {
      {"V2", "V2"},
      // Bytes outside printable ASCII cannot reach the server's log.
      {"\x1b[2J\nab\x7f", "?[2J?ab?"},
  };
  std::uint32_t checksum = 9;
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.reported);
    Process server = realm.start_server();
    // This test process is the client, through the library itself.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(set_io_deadline(fd));  // a proof that never comes fails
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(realm.port());
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    sockaddr_in lsin{};
    socklen_t len = sizeof lsin;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&lsin), &len), 0);
    ktext ticket{};
    credentials cred{};
    des_schedule sched{};
    msg_dat msg{};
    ASSERT_EQ(
        krb_sendauth(AUTHOPT_MUTUAL, fd, &ticket, "parley", kHostAlias, nullptr,
                     checksum, &msg, &cred, sched, &lsin, &sin, tc.version),
        KRB_OK);
    char buf[512] = {};
    const ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
    close(fd);
    ASSERT_GT(n, 0);
    // The client's text carries the version as it came.
    EXPECT_EQ(std::string(buf),
              success_text("alice.@TEST.REALM", "alice", tc.version,
                           std::to_string(checksum)));
    // No newline after the report: the next line of the server continues
    // it.
    RunResult s = server.stop();
    EXPECT_EQ(s.out, std::string("Version mismatch: '") + tc.reported +
                         "' isn't 'VERSION9'");
    ++checksum;
  }
}

TEST_F(Programs, UsageAndLookupFailuresExitWithOne) {
  const std::string prog = bin("parley_c");
  const std::string usage = "usage: " + prog + " <hostname> <checksum>\n";
  struct Case {
    std::vector<std::string> args;
    bool services_have_parley;
    std::string out, err;
  };
  const Case cases[] = {
      {{}, true, "", usage},
      {{"localhost"}, true, "", usage},
      {{"localhost", "1", "2"}, true, "", usage},
      // The checksum line comes before the look-ups.
      {{"no-such-host.invalid", "5"},
       true,
       "Setting checksum to 5\n",
       "unknown host no-such-host.invalid\n"},
      {{"localhost", "5"},
       false,
       "Setting checksum to 5\n",
       "unknown service parley/tcp; check /etc/services\n"},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.args.empty() ? "no arguments" : tc.args[0]);
    realm.write_services(tc.services_have_parley);
    RunResult c = realm.run_client(tc.args);
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.out, tc.out);
    EXPECT_EQ(c.err, tc.err);
  }

  // Nothing listens on the port (0, where nothing can): the socket layer's
  // text.
  realm.set_port(0);
  RunResult c = realm.run_client({"localhost", "5"});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err, "connect: Connection refused\n");

  // The server without its service, and on a port already taken.
  realm.write_services(false);
  RunResult s = run(bin("parley_s"), {}, {});
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.err, "unknown service parley/tcp; check /etc/services\n");
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  realm.set_port(bound_port(taken));
  s = run(bin("parley_s"), {}, {});
  close(taken);
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.out, "parley_s: bind");
}

// A listening socket for a test that plays the server: on a port the kernel
// chooses, which becomes the realm's parley port.
int listen_on(RealmFixture &realm) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 ||
      listen(s, 1) != 0 || bound_port(s) == 0) {
    close(s);
    return -1;
  }
  realm.set_port(bound_port(s));
  return s;
}

// A server of the test's own: the library's server side of the handshake,
// then whatever text the case wants, then the end of the connection.
class OwnServer {
 public:
  OwnServer(RealmFixture &realm, std::string text) {
    listener_ = listen_on(realm);
    ok_ = listener_ >= 0;
    thread_ = std::thread([this, text = std::move(text)] {
      sockaddr_in peer{}, self{};
      socklen_t len = sizeof peer;
      const int ns =
          accept(listener_, reinterpret_cast<sockaddr *>(&peer), &len);
      if (ns < 0) return;
      set_io_deadline(ns);
      len = sizeof self;
      getsockname(ns, reinterpret_cast<sockaddr *>(&self), &len);
      char instance[NAME_SZ] = "*";
      char version[9] = {};
      ktext ticket{};
      auth_dat ad{};
      des_schedule sched{};
      status_ = krb_recvauth(AUTHOPT_MUTUAL, ns, &ticket, "parley", instance,
                             &peer, &self, &ad, "", sched, version);
      if (!text.empty()) send(ns, text.data(), text.size(), MSG_NOSIGNAL);
      close(ns);
    });
  }
  ~OwnServer() {
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  bool ok() const { return ok_; }
  int status() const { return status_; }

 private:
  int listener_ = -1;
  bool ok_ = false;
  int status_ = -1;
  std::thread thread_;
};

TEST_F(Programs, ClientPrintsWhatTheOneReceiveBrings) {
  realm.write_ticket_file();
  const struct {
    const char *name;
    std::string sent, shown;
    // One each: the same request again would be refused as a replay.
    const char *checksum;
  } cases[] = {
      {"nothing: the server closes after the handshake", "", "", "3"},
      {"a text ends at its NUL", std::string(99, 'a') + '\0' + "hidden",
       std::string(99, 'a'), "4"},
      {"a full buffer without a NUL is shown whole", std::string(600, 'x'),
       std::string(512, 'x'), "5"},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    RunResult c;
    {
      OwnServer server(realm, tc.sent);
      ASSERT_TRUE(server.ok());
      c = realm.run_client({kHostAlias, tc.checksum});
    }
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(without_delta(c.out), client_success_out(tc.checksum, tc.shown));
  }
}

int accept_within(int listener, std::chrono::milliseconds limit) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return -1;
  return accept(listener, nullptr, nullptr);
}

void reset_connection(int fd) {
  const linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// How the client reports a connection the server reset.
constexpr char kClientSawReset[] =
    ": cannot authenticate to server: stream error: "
    "Connection reset by peer\n";

TEST_F(Programs, ClientShowsAStreamFailureAsTheSystemError) {
  realm.write_ticket_file();
  const int listener = listen_on(realm);
  ASSERT_GE(listener, 0);
  {
    SCOPED_TRACE("reset after the request: a reserved row of the table");
    Process client(bin("parley_c"), {kHostAlias, "4"});
    const int ns = accept_within(listener, 10s);
    ASSERT_GE(ns, 0);
    char head[20];
    ASSERT_EQ(recv(ns, head, sizeof head, MSG_WAITALL), 20);
    std::string rest(static_cast<unsigned char>(head[18]) * 256u +
                         static_cast<unsigned char>(head[19]),
                     '\0');
    ASSERT_EQ(recv(ns, rest.data(), rest.size(), MSG_WAITALL),
              static_cast<ssize_t>(rest.size()));
    reset_connection(ns);
    RunResult c = client.wait(10s);
    EXPECT_EQ(c.status, 1);
    EXPECT_NE(c.err.find(kClientSawReset), std::string::npos) << c.err;
  }
  {
    SCOPED_TRACE("reset before the request is written");
    // The client reads krb.cnf first after it has connected; as a FIFO it
    // holds the client there until the connection is gone.
    const std::string cnf = realm.dir() + "/krb.cnf";
    ASSERT_EQ(unlink(cnf.c_str()), 0);
    ASSERT_EQ(mkfifo(cnf.c_str(), 0600), 0);
    Process client(bin("parley_c"), {kHostAlias, "5"});
    const int ns = accept_within(listener, 10s);
    ASSERT_GE(ns, 0);
    reset_connection(ns);
    int w = -1;
    for (int i = 0; i < 1000 && w < 0 && client.running(); ++i) {
      w = open(cnf.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w < 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(w, 0) << "the client never read krb.cnf";
    // Later reads find the file as it was.
    const std::string text =
        std::string(kRealm) + "\n" + kRealm + " 127.0.0.1\n";
    std::ofstream(cnf + ".new") << text;
    ASSERT_EQ(rename((cnf + ".new").c_str(), cnf.c_str()), 0);
    ASSERT_EQ(write(w, text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
    close(w);
    RunResult c = client.wait(10s);
    EXPECT_EQ(c.status, 1);
    // The write meets the reset, and says so.
    EXPECT_NE(c.err.find(kClientSawReset), std::string::npos) << c.err;
    EXPECT_EQ(c.err.find("reserved"), std::string::npos) << c.err;
  }
  close(listener);
}

TEST_F(Programs, ServerShowsAResetConnectionAsTheSystemError) {
  realm.write_ticket_file();
  Process server = realm.start_server();
  const int held = open_descriptors(server.pid());
  {
    RawClient c(realm.port());
    ASSERT_TRUE(c.send_all(frame("VERSION9", 100).substr(0, 10)));
    // Reset once the server holds the connection.
    for (int i = 0; i < 1000 && open_descriptors(server.pid()) == held; ++i)
      std::this_thread::sleep_for(5ms);
    c.reset();
  }
  EXPECT_TRUE(server.wait_for_output("\n", 10s));
  RunResult s = server.stop();
  EXPECT_EQ(s.out.substr(0, s.out.find('\n') + 1),
            "Kerberos error: stream error: Connection reset by peer\n");
}

TEST_F(Programs, ClientsThatBreakOffDoNotStopTheServer) {
  realm.write_ticket_file();
  Process server = realm.start_server();

  {  // Half a frame, then an orderly close.
    RawClient raw(realm.port());
    ASSERT_TRUE(raw.send_all("AUTHV0.1VERS"));
  }
  {  // A request the server refuses, then a reset before its answer: the
     // server's writes meet a broken connection.
    RawClient raw(realm.port());
    ASSERT_TRUE(raw.send_all(frame("VERSION9", 4) + std::string(4, '\0')));
    raw.reset();
  }
  {  // A stated length the server refuses, then gone.
    RawClient raw(realm.port());
    ASSERT_TRUE(raw.send_all(frame("VERSION9", 1251)));
  }
  RunResult c = realm.run_client({kHostAlias, "11"});
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_NE(c.out.find("cksum 11\n"), std::string::npos) << c.out;
  EXPECT_TRUE(server.running()) << server.out();
}

TEST_F(Programs, HostileConnectionsLeaveTheServerServing) {
  realm.write_ticket_file();
  Process server = realm.start_server();
  const unsigned seed = 20261222;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto bytes = [&](std::size_t n) {
    std::string b(n, '\0');
    for (char &c : b) c = static_cast<char>(rng());
    return b;
  };
  for (int i = 0; i < 60; ++i) {
    RawClient raw(realm.port());
    ASSERT_TRUE(raw.connected());
    std::string msg;
    switch (i % 4) {
      case 0:  // junk where the frame should be
        msg = bytes(rng() % 64);
        break;
      case 1:  // a frame whose request is junk of the stated length
      {
        const std::uint32_t n = 1 + rng() % 1250;
        msg = frame(bytes(8), n) + bytes(n);
        break;
      }
      case 2:  // a frame with any length at all, and less than it states
        msg = frame("VERSION9", static_cast<std::uint32_t>(rng())) +
              bytes(rng() % 300);
        break;
      default:  // an old-form request
        msg = std::to_string(rng() % 2000) + " " + bytes(rng() % 100);
        break;
    }
    raw.send_all(msg);
    if (rng() % 2) raw.reset();
  }
  RunResult c = realm.run_client({kHostAlias, "14"});
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_NE(c.out.find("cksum 14\n"), std::string::npos) << c.out;
  EXPECT_TRUE(server.running());
}

// A time limit that is no positive number of seconds keeps the default,
// rather than one that drops every client at once.
TEST_F(Programs, IoTimeoutThatIsNoPositiveNumberKeepsTheDefault) {
  realm.write_ticket_file();
  std::uint32_t checksum = 70;
  for (const char *value : {"0", "-1", "0x", "nan", "-inf"}) {
    SCOPED_TRACE(value);
    Process server =
        realm.start_server({std::string("PARLEY_IO_TIMEOUT=") + value});
    expect_served(realm.port(), good_frame(checksum), checksum);
    ++checksum;
    RunResult s = server.stop();
    EXPECT_EQ(s.out.find("timed out"), std::string::npos) << s.out;
  }
}

TEST_F(Programs, SilentClientIsDroppedAfterTheTimeLimit) {
  realm.write_ticket_file();
  Process server = realm.start_server({"PARLEY_IO_TIMEOUT=0.3"});
  RawClient idle(realm.port());
  ASSERT_TRUE(idle.connected());
  // Sends nothing; the next client waits behind it in the listen queue.
  RunResult c = realm.run_client({kHostAlias, "12"}, 15s);
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_NE(c.out.find("cksum 12\n"), std::string::npos) << c.out;
  // Dropped without a text (read_all ends when the server closes).
  EXPECT_EQ(idle.read_all(10s), "");
  EXPECT_TRUE(server.wait_for_output("timed out", 10s));
  RunResult s = server.stop();
  EXPECT_EQ(s.out, "connection from 127.0.0.1 timed out\n");
}

TEST_F(Programs, TricklingClientIsDroppedAtTheConnectionsDeadline) {
  realm.write_ticket_file();
  Process server = realm.start_server({"PARLEY_IO_TIMEOUT=0.5"});
  // One byte every 100 ms passes every per-read limit of half a second: only
  // the deadline of the whole turn can end it.
  RawClient slow(realm.port());
  ASSERT_TRUE(slow.connected());
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string bytes = frame("VERSION9", 1000) + std::string(1000, 'x');
    for (std::size_t i = 0; i < bytes.size() && !stop; ++i) {
      if (!slow.send_all(bytes.substr(i, 1))) break;
      std::this_thread::sleep_for(100ms);
    }
  });
  // Served while the slow one still trickles, which is dropped at its
  // deadline all the same.
  RunResult c = realm.run_client({kHostAlias, "13"}, 15s);
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_NE(c.out.find("cksum 13\n"), std::string::npos) << c.out;
  EXPECT_TRUE(server.wait_for_output("timed out", 10s));
  stop = true;
  trickle.join();
  RunResult s = server.stop();
  EXPECT_EQ(s.out, "connection from 127.0.0.1 timed out\n");
}

// The version, the header and the body, each just under the time limit
// after the one before: every stage is in time, the whole is not. The limit
// runs from the accept, so the connection is dropped before the body comes,
// and the good request in it is never served.
TEST_F(Programs, StagedRequestIsDroppedAtAcceptPlusTheLimit) {
  realm.write_ticket_file();
  Process server = realm.start_server({"PARLEY_IO_TIMEOUT=1"});
  const std::string request = good_frame(16);
  RawClient staged(realm.port());
  ASSERT_TRUE(staged.connected());
  const std::size_t stages[] = {0, 8, 20, request.size()};
  for (std::size_t i = 0; i + 1 < std::size(stages); ++i) {
    if (i > 0) std::this_thread::sleep_for(900ms);
    // Sends after the drop may fail; the answer below tells.
    staged.send_all(request.substr(stages[i], stages[i + 1] - stages[i]));
  }
  EXPECT_EQ(staged.read_all(10s), "");
  EXPECT_TRUE(server.wait_for_output("timed out", 10s));
  RunResult s = server.stop();
  EXPECT_EQ(s.out, "connection from 127.0.0.1 timed out\n");
}

TEST_F(Programs, RestartedServerListensAtOnce) {
  realm.write_ticket_file();
  {
    Process server = realm.start_server();
    // The server closes first, so its end of the connection lingers.
    RunResult c = realm.run_client({kHostAlias, "1"});
    ASSERT_EQ(c.status, 0) << c.err;
    server.stop();
  }
  Process again = realm.start_server({}, {}, /*same_port=*/true);
  EXPECT_TRUE(again.running()) << again.out();
  RunResult c = realm.run_client({kHostAlias, "2"});
  EXPECT_EQ(c.status, 0) << c.err;
}

}  // namespace
}  // namespace parley::test
