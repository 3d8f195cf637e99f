// The stream handshake over a socket pair: the framed bytes, the mutual
// proof, the failure marker, the old unframed form and short reads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "krb.h"
#include "platform.h"
#include "support/io_deadline.h"
#include "support/test_kdc.h"
#include "wire.h"

namespace {

using parley::test::TestRealm;

// Runs krb_sendauth and krb_recvauth against each other over a socket pair, and each of them alone
// against bytes written by hand. In the fixture fds_[0] is the client's end and fds_[1] the
// server's. Tests that need a request to verify call realm_with_service first, which supplies the
// ticket and the matching key table. Where the client waits for a live answer the server runs on a
// second thread; elsewhere one side's bytes simply wait in the socket until the other side is
// called.
sockaddr_in address(const char *ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Loops because a stream read may return fewer bytes than asked. End of stream, an error or the
// deadline ends it early, and the string is cut to what arrived, so callers see missing bytes as a
// short result.
std::string read_n(int fd, size_t n) {
  std::string s(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, s.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  s.resize(got);
  return s;
}

// Expects the whole string to go in one write. It returns void because ASSERT macros need that,
// and a failure leaves only this helper, not the calling test.
void write_all(int fd, const std::string &s) {
  ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

// Lengths, checksums and the failure marker travel big-endian on the stream: be32(30) is 00 00 00
// 1e.
std::string be32(uint32_t v) {
  unsigned char b[4];
  krb::wire::store_be32(b, v);
  return std::string(reinterpret_cast<char *>(b), 4);
}

// Holds one connection and the state of both ends. Tickets, credentials and key schedules are kept
// apart for client and server, so a value checked on one side has crossed the socket. The two
// addresses are shared, as both ends must agree on them.
class Handshake : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proof or answer that never comes fails the test in seconds.
    ASSERT_TRUE(parley::test::socket_pair_with_deadline(fds_));
    krb_debug = 0;
  }
  void TearDown() override {
    close_client();
    // The descriptor is still -1 if SetUp failed before making the pair.
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  void close_client() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    // Marks the end as closed, so TearDown does not close the same number a second time.
    fds_[0] = -1;
  }
  // A realm whose ticket file holds a ticket for parley.hosta issued to the
  // client's address, and a service key table holding its key.
  void realm_with_service() {
    realm_ = std::make_unique<TestRealm>();
    ASSERT_TRUE(realm_->ok());
    TestRealm::key_from("parley-key", svc_key_);
    realm_->kdc->add_principal("parley", "hosta", svc_key_, 1);
    // The ticket is bound to client_ as it stands now; a test that changes client_ later gets an
    // address mismatch.
    cred_ = realm_->kdc->issue_ticket("parley", "hosta", "joe", "", "ABC.DE",
                                      96, client_.sin_addr.s_addr);
    ASSERT_TRUE(realm_->write_tickets({cred_}));
    // The explicit length keeps the embedded NULs: 7 + 6 + 7 bytes of names and one version byte
    // make 21. The 8 key bytes follow.
    std::string rec("parley\0hosta\0ABC.DE\0\x01", 21);
    rec.append(reinterpret_cast<const char *>(svc_key_), 8);
    srvtab_ = realm_->env.write_file("srvtab", rec);
  }
  int16_t recvauth(int32_t options) {
    // The call writes the instance it found over the "*", so the wildcard is put back before each
    // use.
    std::strcpy(inst_, "*");
    return krb_recvauth(options, fds_[1], &sticket_, "parley", inst_, &client_,
                        &server_, &kdata_, srvtab_.c_str(), ssched_, version_);
  }
  // With AUTHOPT_MUTUAL the call returns only after reading a reply, so one must already be in the
  // socket or be coming from another thread. The realm is passed as null.
  int16_t sendauth(int32_t options, uint32_t checksum,
                   const char *inst = "hosta") {
    return krb_sendauth(options | AUTHOPT_NO_CANON, fds_[0], &cticket_,
                        "parley", inst, nullptr, checksum, &msg_, &ccred_,
                        csched_, &client_, &server_, "VERSION9");
  }

  int fds_[2] = {-1, -1};
  sockaddr_in client_ = address("127.0.0.5", 4000);
  sockaddr_in server_ = address("127.0.0.6", 5000);
  std::unique_ptr<TestRealm> realm_;
  des_cblock svc_key_;
  credentials cred_{}, ccred_{};
  // Until realm_with_service replaces it, this path gives the server no key table, and requests
  // fail verification.
  std::string srvtab_ = "/nonexistent";
  ktext cticket_{}, sticket_{};
  msg_dat msg_{};
  des_schedule csched_, ssched_;
  auth_dat kdata_{};
  char inst_[NAME_SZ];
  // Eight version characters and the closing NUL.
  char version_[9];
};

TEST_F(Handshake, FramedRequestBytes) {
  cticket_.length = 100;
  for (int i = 0; i < 100; ++i) cticket_.dat[i] = static_cast<unsigned char>(i);
  // With AUTHOPT_NO_MK_REQ the bytes already in cticket_ are sent as they are, so the test knows
  // the frame exactly.
  ASSERT_EQ(sendauth(AUTHOPT_NO_MK_REQ, 0), KRB_OK);
  close_client();  // nothing more is read or written by the client
  // Asks for more than the 120 expected bytes, so that surplus output would show. The client end
  // is closed, so the read stops at end of stream.
  const std::string got = read_n(fds_[1], 200);
  ASSERT_EQ(got.size(), 120u);
  // The header is 8 bytes of protocol tag, 8 of version and 4 of length; 0x64 is 100.
  EXPECT_EQ(got.substr(0, 20), std::string("AUTHV0.1VERSION9\0\0\0\x64", 20));
  EXPECT_EQ(got.substr(20),
            std::string(reinterpret_cast<char *>(cticket_.dat), 100));
}

TEST_F(Handshake, LargestRequestAndShortVersion) {
  cticket_.length = KTEXT_MAX;
  std::memset(cticket_.dat, 0x33, KTEXT_MAX);
  int16_t st = krb_sendauth(AUTHOPT_NO_MK_REQ | AUTHOPT_NO_CANON, fds_[0],
                            &cticket_, "parley", "hosta", "R", 0, &msg_,
                            &ccred_, csched_, &client_, &server_, "V2");
  ASSERT_EQ(st, KRB_OK);
  // The server reads the whole frame and hands on the 2-character version;
  // the request itself fails verification (no key table).
  EXPECT_NE(recvauth(0), KRB_OK);
  EXPECT_STREQ(version_, "V2");
  EXPECT_EQ(sticket_.length, KTEXT_MAX);
  EXPECT_EQ(sticket_.dat[KTEXT_MAX - 1], 0x33);
  // A length one past what a ticket can hold, or below nothing, is refused
  // and nothing is sent.
  for (const int16_t length : {int16_t{KTEXT_MAX + 1}, int16_t{-1}}) {
    cticket_.length = length;
    EXPECT_EQ(krb_sendauth(AUTHOPT_NO_MK_REQ | AUTHOPT_NO_CANON, fds_[0],
                           &cticket_, "parley", "hosta", "R", 0, &msg_, &ccred_,
                           csched_, &client_, &server_, "V2"),
              KRB_GENERIC_FAILURE)
        << length;
  }
  ::shutdown(fds_[0], SHUT_WR);
  char c;
  EXPECT_EQ(::recv(fds_[1], &c, 1, 0), 0);
}

// The server takes the request's bytes and no more, whether they are all
// there when it starts or arrive while it reads.
TEST_F(Handshake, ServerTakesTheRequestAndNothingAfterIt) {
  const std::string ticket(100, 'k');
  const std::string head = "AUTHV0.1VERSION9" + be32(100);
  for (const bool all_there : {true, false}) {
    SCOPED_TRACE(all_there ? "all there" : "in two parts");
    sticket_ = ktext{};
    std::thread server;
    if (all_there) {
      write_all(fds_[0], head + ticket + "TAIL");
      recvauth(0);
    } else {
      write_all(fds_[0], head + ticket.substr(0, 30));
      server = std::thread([&] { recvauth(0); });
      write_all(fds_[0], ticket.substr(30) + "TAIL");
      server.join();
    }
    EXPECT_STREQ(version_, "VERSION9");
    ASSERT_EQ(sticket_.length, 100);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sticket_.dat), 100), ticket);
    EXPECT_EQ(read_n(fds_[1], 4), "TAIL");
  }
}

TEST_F(Handshake, MutualRoundTrip) {
  realm_with_service();
  // The proof is the checksum plus one, so 41 is answered by 42 and 0xffffffff wraps round to 0.
  for (uint32_t checksum : {41u, 0xffffffffu}) {
    int16_t server_status = -1;
    // sendauth waits for a proof that only recvauth writes; on one thread it would wait until the
    // deadline.
    std::thread server([&] { server_status = recvauth(AUTHOPT_MUTUAL); });
    EXPECT_EQ(sendauth(AUTHOPT_MUTUAL, checksum), KRB_OK) << checksum;
    // The join must come before server_status, kdata_ and the other server fields are read, as the
    // thread writes them.
    server.join();
    EXPECT_EQ(server_status, KRB_OK);
    EXPECT_EQ(kdata_.checksum, checksum);
    EXPECT_STREQ(kdata_.pname, "joe");
    EXPECT_STREQ(inst_, "hosta");
    EXPECT_STREQ(version_, "VERSION9");
    EXPECT_EQ(std::memcmp(ccred_.session, cred_.session, 8), 0);
  }
}

TEST_F(Handshake, ProofCarriesChecksumPlusOne) {
  realm_with_service();
  for (uint32_t checksum : {41u, 0xffffffffu}) {
    // Without AUTHOPT_MUTUAL the client does not read the proof, which leaves it in the socket for
    // the test to open.
    ASSERT_EQ(sendauth(0, checksum), KRB_OK);  // the request alone
    ASSERT_EQ(recvauth(AUTHOPT_MUTUAL), KRB_OK);
    std::string len = read_n(fds_[0], 4);
    ASSERT_EQ(len, be32(30));
    std::string proof = read_n(fds_[0], 30);
    ASSERT_EQ(proof.size(), 30u);
    des_schedule s;
    ASSERT_EQ(des_key_sched(cred_.session, s), 0);
    msg_dat m{};
    // The server is the sender here, so its address comes first.
    ASSERT_EQ(krb_rd_priv(reinterpret_cast<unsigned char *>(proof.data()), 30,
                          s, cred_.session, &server_, &client_, &m),
              KRB_OK);
    ASSERT_EQ(m.app_length, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(m.app_data), 4),
              be32(checksum + 1));
  }
}

TEST_F(Handshake, VerificationFailureSendsTheMarker) {
  realm_with_service();
  client_ = address("127.0.0.7", 4000);  // not the ticket's address
  int16_t server_status = -1;
  std::thread server([&] {
    server_status = recvauth(AUTHOPT_MUTUAL);
    // Follows the marker directly, so a client that read too much would swallow part of it.
    write_all(fds_[1], "after");
  });
  EXPECT_EQ(sendauth(AUTHOPT_MUTUAL, 41), KRB_GENERIC_FAILURE);
  server.join();
  EXPECT_EQ(server_status, RDREQ_BAD_ADDRESS);
  // The client read the marker and nothing after it.
  EXPECT_EQ(read_n(fds_[0], 5), "after");
}

TEST_F(Handshake, ReplayedRequestIsRefused) {
  realm_with_service();
  // The framed request as the client writes it, kept to be sent again.
  ASSERT_EQ(sendauth(0, 41), KRB_OK);
  // 20 header bytes plus the request, whose length sendauth left in cticket_.
  const std::string frame = read_n(fds_[1], 20 + cticket_.length);
  ASSERT_EQ(frame.size(), 20u + static_cast<std::size_t>(cticket_.length));
  const std::string marker = be32(0xffffffffu);

  write_all(fds_[0], frame);
  ASSERT_EQ(recvauth(AUTHOPT_MUTUAL), KRB_OK);
  EXPECT_EQ(read_n(fds_[0], 4), be32(30));
  // Clears the first proof away, so the next read starts at the answer to the repeated request.
  read_n(fds_[0], 30);
  for (int32_t options : {AUTHOPT_MUTUAL, 0}) {
    SCOPED_TRACE(options);
    write_all(fds_[0], frame);
    EXPECT_EQ(recvauth(options), RDREQ_REPEAT);
    if (options & AUTHOPT_MUTUAL) {
      EXPECT_EQ(read_n(fds_[0], 4), marker);
    }
  }
  // Another request of the same client is its own.
  ASSERT_EQ(sendauth(0, 42), KRB_OK);
  EXPECT_EQ(recvauth(0), KRB_OK);
}

// The window runs from the authenticator's date: a request made 200 s
// ahead of the server's clock and sent again 400 s later is still in it.
// And a server that starts refuses what was made before it started.
TEST_F(Handshake, ReplayWindowRunsFromTheAuthenticatorsDate) {
  realm_with_service();
  plat_set_clock_offset(200);
  ASSERT_EQ(sendauth(0, 43), KRB_OK);
  const std::string frame = read_n(fds_[1], 20 + cticket_.length);
  plat_set_clock_offset(0);
  write_all(fds_[0], frame);
  ASSERT_EQ(recvauth(0), KRB_OK);
  plat_set_clock_offset(400);
  write_all(fds_[0], frame);
  EXPECT_EQ(recvauth(0), RDREQ_REPEAT);
}

TEST_F(Handshake, RequestMadeBeforeTheServerStartedIsRefused) {
  realm_with_service();
  ASSERT_EQ(sendauth(0, 44), KRB_OK);
  const std::string before = read_n(fds_[1], 20 + cticket_.length);
  krb_replay_cache_start();
  write_all(fds_[0], before);
  EXPECT_EQ(recvauth(0), RDREQ_REPEAT);
  ASSERT_EQ(sendauth(0, 44), KRB_OK);
  EXPECT_EQ(recvauth(0), KRB_OK);
}

TEST_F(Handshake, WrongProofIsRefused) {
  realm_with_service();
  std::thread server([&] {
    // Without AUTHOPT_MUTUAL the server sends no proof of its own, leaving the thread free to send
    // a wrong one.
    ASSERT_EQ(recvauth(0), KRB_OK);
    // Seal the checksum itself, not the checksum plus one.
    unsigned char value[4], out[64];
    krb::wire::store_be32(value, kdata_.checksum);
    des_key_sched(kdata_.session, ssched_);
    int32_t n =
        krb_mk_priv(value, out, 4, ssched_, kdata_.session, &server_, &client_);
    write_all(fds_[1], be32(static_cast<uint32_t>(n)) +
                           std::string(reinterpret_cast<char *>(out),
                                       static_cast<size_t>(n)));
  });
  // The client opens the sealed value, finds 41 where it needs 42, and fails.
  EXPECT_EQ(sendauth(AUTHOPT_MUTUAL, 41), KRB_GENERIC_FAILURE);
  server.join();
}

TEST_F(Handshake, ClientRefusesWhatItCannotHold) {
  realm_with_service();
  // The name has 20 characters, which leaves no room for its NUL in a NAME_SZ field.
  EXPECT_EQ(sendauth(0, 1, "abcdefghijklmnopqrst"), KNAME_BAD_FORMAT);
  // A reply length beyond the proof buffer is refused unread.
  write_all(fds_[1], be32(1025));
  // The length has no body behind it. The reply written next therefore starts cleanly only if the
  // client stops after these four bytes.
  EXPECT_EQ(sendauth(AUTHOPT_MUTUAL, 1), KRB_GENERIC_FAILURE);
  // A reply cut short by the peer's close is never success.
  write_all(fds_[1], be32(30) + "short");
  ::shutdown(fds_[1], SHUT_WR);
  EXPECT_NE(sendauth(AUTHOPT_MUTUAL, 1), KRB_OK);
}

TEST_F(Handshake, OldUnframedForm) {
  // The old form is a decimal length, a space and the request. A request starting with 'q' has no
  // valid protocol version, so RDREQ_BAD_VERSION shows that it was unpacked and handed on.
  const std::string request(123, 'q');
  struct Case {
    const char *what;
    std::string bytes;
    int16_t status_if_not_verified;  // 0: verification's status
  } cases[] = {
      {"length in the first 8 bytes", "123 " + request, 0},
      {"9 digits found by single-byte reads", "000000123 " + request, 0},
      {"20 digits and no space", std::string(20, '1'), KRB_GENERIC_FAILURE},
      {"length 0", "0 xxxxxx", KRB_GENERIC_FAILURE},
      {"length 1251", "1251 " + std::string(1251, 'q'), KRB_GENERIC_FAILURE},
      {"stated length below the bytes already read", "1 abcdefgh",
       KRB_GENERIC_FAILURE},
  };
  // The first 8 bytes decide the path: "123 " has its space among them, while "000000123 " has it
  // at the tenth byte. In "1 abcdefgh" they already hold 6 request bytes where 1 was stated.
  for (const Case &c : cases) {
    int sv[2];
    ASSERT_TRUE(parley::test::socket_pair_with_deadline(sv));
    write_all(sv[0], c.bytes);
    ::close(sv[0]);
    // Clears the previous case's request, so the length and bytes checked below belong to this
    // one.
    sticket_ = ktext{};
    std::strcpy(inst_, "*");
    int16_t st =
        krb_recvauth(0, sv[1], &sticket_, "parley", inst_, &client_, &server_,
                     &kdata_, srvtab_.c_str(), ssched_, version_);
    ::close(sv[1]);
    if (c.status_if_not_verified != 0) {
      EXPECT_EQ(st, c.status_if_not_verified) << c.what;
    } else {
      // The request bytes reached verification, which refuses them.
      EXPECT_EQ(st, RDREQ_BAD_VERSION) << c.what;
      EXPECT_EQ(sticket_.length, 123) << c.what;
      EXPECT_EQ(std::string(reinterpret_cast<char *>(sticket_.dat), 123),
                request)
          << c.what;
    }
  }
  // With mutual authentication the old form is refused and nothing sent.
  write_all(fds_[0], "123 " + request);
  EXPECT_EQ(recvauth(AUTHOPT_MUTUAL), KRB_GENERIC_FAILURE);
  ::shutdown(fds_[1], SHUT_WR);
  // With the server's side shut down the read ends at once, and an empty result proves that no
  // marker was sent.
  EXPECT_EQ(read_n(fds_[0], 1), "");
}

TEST_F(Handshake, ServerRefusesBadLengthsAndShortReads) {
  for (uint32_t len : {0u, 1251u}) {
    for (int32_t opts : {0, AUTHOPT_MUTUAL}) {
      int sv[2];
      ASSERT_TRUE(parley::test::socket_pair_with_deadline(sv));
      write_all(sv[0], "AUTHV0.1VERSION9" + be32(len));
      std::strcpy(inst_, "*");
      EXPECT_EQ(
          krb_recvauth(opts, sv[1], &sticket_, "parley", inst_, &client_,
                       &server_, &kdata_, srvtab_.c_str(), ssched_, version_),
          KRB_GENERIC_FAILURE)
          << len;
      ::close(sv[1]);
      // The server end is closed by now, so without mutual authentication the read meets end of
      // stream and gives an empty string.
      EXPECT_EQ(read_n(sv[0], 4), opts ? be32(0xffffffffu) : "") << len;
      ::close(sv[0]);
    }
  }
  // The peer closes early; errno stays 0, the status must not be success.
  for (const std::string &cut :
       {std::string("AUTHV0"), std::string("AUTHV0.1VERS"),
        "AUTHV0.1VERSION9" + be32(100) + "only some"}) {
    int sv[2];
    ASSERT_TRUE(parley::test::socket_pair_with_deadline(sv));
    // The three cuts fall inside the tag, inside the version, and inside a request that promised
    // 100 bytes and brought 9.
    write_all(sv[0], cut);
    ::close(sv[0]);
    std::strcpy(inst_, "*");
    EXPECT_NE(krb_recvauth(AUTHOPT_MUTUAL, sv[1], &sticket_, "parley", inst_,
                           &client_, &server_, &kdata_, srvtab_.c_str(),
                           ssched_, version_),
              KRB_OK)
        << cut;
    ::close(sv[1]);
  }
}

}  // namespace
