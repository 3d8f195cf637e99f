// The UDP transport: host order, retry rounds, wrong senders, the reply
// size limit and the debug lines. Every KDC here is a test KDC on a
// 127.x address; each attempt's wait is shortened to 100 ms.
#include "kdc_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "krb.h"
#include "platform.h"
#include "support/test_kdc.h"

namespace {

using parley::test::KdcEnv;
using parley::test::TestKdc;

ktext request(const char *text) {
  ktext k{};
  k.length = static_cast<int16_t>(std::strlen(text));
  std::memcpy(k.dat, text, static_cast<size_t>(k.length));
  return k;
}

// KDCs at 127.0.0.2, 127.0.0.3, ... sharing one port, as the transport
// sends to the one port of kerberos/udp.
std::vector<std::unique_ptr<TestKdc>> kdcs_on_one_port(int n) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::vector<std::unique_ptr<TestKdc>> v;
    v.push_back(std::make_unique<TestKdc>("R", "127.0.0.2"));
    if (!v[0]->ok()) continue;
    for (int i = 1; i < n; ++i) {
      v.push_back(std::make_unique<TestKdc>(
          "R", "127.0.0." + std::to_string(2 + i), v[0]->port()));
      if (!v.back()->ok()) break;
    }
    if (static_cast<int>(v.size()) == n && v.back()->ok()) return v;
  }
  return {};
}

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    krb::set_kdc_timeout_for_testing(100);
    krb_debug = 1;
  }
  // Realm R with hosts h1, h2, h3 (h2 does not resolve), KDCs at
  // 127.0.0.2 and 127.0.0.3.
  void three_hosts() {
    kdcs_ = kdcs_on_one_port(2);
    ASSERT_EQ(kdcs_.size(), 2u);
    env_.set_realms("R", {{"R", "h1"}, {"R", "h2"}, {"R", "h3"}});
    env_.set_hosts({{"127.0.0.2", "h1"}, {"127.0.0.3", "h3"}});
    env_.set_kdc_port(kdcs_[0]->port());
  }
  KdcEnv env_;
  std::vector<std::unique_ptr<TestKdc>> kdcs_;
};

TEST_F(Transport, SilentHostsGetSixAttemptsEachInConfigurationOrder) {
  three_hosts();
  for (auto &k : kdcs_) k->set_mode(TestKdc::Mode::kSilent);
  ktext pkt = request("ping"), rpkt{};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(send_to_kdc(&pkt, &rpkt, "R"), SENDKDC_RETRY_EXCEEDED);
  testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(kdcs_[0]->datagrams_reaching(6), 6);
  EXPECT_EQ(kdcs_[1]->datagrams_reaching(6), 6);
  // Each attempt whose wait ran out says so.
  std::string waits;
  for (int i = 0; i < 12; ++i) waits += "send_to_: select failed: \nSuccess\n";
  EXPECT_EQ(err, waits);
}

// Fail-over: the first KDC of the list is down, the next one answers.
TEST_F(Transport, SilentFirstHostIsPassedForTheNext) {
  three_hosts();
  kdcs_[0]->set_mode(TestKdc::Mode::kSilent);
  kdcs_[1]->set_mode(TestKdc::Mode::kGarbage);
  kdcs_[1]->set_raw_reply({4, 9, 'r', 'e', 'p', 'l', 'y'});
  krb_debug = 0;
  ktext pkt = request("ping"), rpkt{};
  ASSERT_EQ(send_to_kdc(&pkt, &rpkt, "R"), KRB_OK);
  EXPECT_EQ(rpkt.length, 7);
  EXPECT_EQ(std::memcmp(rpkt.dat, "\x04\x09reply", 7), 0);
  EXPECT_EQ(kdcs_[0]->datagrams_reaching(1), 1);
  EXPECT_EQ(kdcs_[1]->datagrams(), 1);
}

// A stopped KDC on a live host: the network refuses its port, and each
// attempt on it ends then, not when its wait runs out; the next KDC is
// asked at once. Every round still asks it again.
TEST_F(Transport, RefusedPortEndsItsWaitsAtOnce) {
  three_hosts();
  kdcs_[0]->set_mode(TestKdc::Mode::kSilent);
  kdcs_[1]->set_mode(TestKdc::Mode::kSilent);
  // h0 at 127.0.0.4, where nothing holds the port.
  env_.set_realms("R", {{"R", "h0"}, {"R", "h3"}});
  env_.set_hosts({{"127.0.0.4", "h0"}, {"127.0.0.3", "h3"}});
  const std::string refusal =
      "send_to_kdc: 127.0.0.4 unreachable, not waiting\n";
  const std::string timed_out = "send_to_: select failed: \nSuccess\n";
  ktext pkt = request("ping"), rpkt{};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(send_to_kdc(&pkt, &rpkt, "R"), SENDKDC_RETRY_EXCEEDED);
  testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  std::string expected;
  for (int i = 0; i < 6; ++i) expected += refusal + timed_out;
  EXPECT_EQ(err, expected);
  EXPECT_EQ(kdcs_[1]->datagrams_reaching(6), 6);

  // With h3 answering, the login is served after one refusal and no wait.
  kdcs_[1]->set_mode(TestKdc::Mode::kGarbage);
  kdcs_[1]->set_raw_reply({'o', 'k'});
  krb::set_kdc_timeout_for_testing(5000);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(send_to_kdc(&pkt, &rpkt, "R"), KRB_OK);
  testing::internal::GetCapturedStdout();
  err = testing::internal::GetCapturedStderr();
  // The reply's sender is checked against h0's address, then h3's.
  EXPECT_EQ(err, refusal + "packet not from 400007f\n");
  EXPECT_EQ(rpkt.length, 2);
}

// A caller's bound on the whole exchange cuts the attempts short: silent
// KDCs do not cost the six rounds.
TEST_F(Transport, ExchangeDeadlineEndsTheRounds) {
  three_hosts();
  for (auto &k : kdcs_) k->set_mode(TestKdc::Mode::kSilent);
  krb_debug = 0;
  krb::set_kdc_exchange_deadline(plat_clock_ms() + 150);
  ktext pkt = request("ping"), rpkt{};
  EXPECT_EQ(send_to_kdc(&pkt, &rpkt, "R"), SENDKDC_RETRY_EXCEEDED);
  EXPECT_TRUE(krb::kdc_exchange_deadline_passed());
  // 100 ms for h1, what is left for h3, and then no more.
  EXPECT_LE(kdcs_[0]->datagrams() + kdcs_[1]->datagrams(), 3);
  krb::set_kdc_exchange_deadline(0);
  EXPECT_FALSE(krb::kdc_exchange_deadline_passed());
}

TEST_F(Transport, FirstAnsweringHostEndsTheCall) {
  three_hosts();
  kdcs_[0]->set_mode(TestKdc::Mode::kGarbage);
  kdcs_[0]->set_raw_reply({'p', 'o', 'n', 'g', '!'});
  ktext pkt = request("ping"), rpkt{};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(send_to_kdc(&pkt, &rpkt, "R"), KRB_OK);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rpkt.length, 5) << "the received count comes back";
  EXPECT_EQ(std::memcmp(rpkt.dat, "pong!", 5), 0);
  EXPECT_EQ(kdcs_[0]->datagrams(), 1);
  EXPECT_EQ(kdcs_[1]->datagrams(), 0);
  EXPECT_EQ(kdcs_[0]->last_request(),
            std::vector<unsigned char>({'p', 'i', 'n', 'g'}));
  const std::string port_line =
      "krb_udp_port is " +
      std::to_string(static_cast<int16_t>(htons(kdcs_[0]->port()))) + "\n";
  EXPECT_EQ(out, "lrealm is R\n" + port_line +
                     "Getting host entry for h1...Got it.\n"
                     "Sending message to 127.0.0.2...Sent\n"
                     "Waiting for reply...received packet from 127.0.0.2\n"
                     "Received it\n");
  EXPECT_EQ(err, "");

  // The port is looked up once per process: without the services file a
  // second call still reaches the KDC; and with debug off nothing is printed.
  env_.write("services", "");
  krb_debug = 0;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(send_to_kdc(&pkt, &rpkt, "R"), KRB_OK);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Transport, ReplyFromOutsideTheListIsRefusedFromInsideAccepted) {
  three_hosts();
  // h1 answers through h3's socket; h3 itself stays silent.
  ASSERT_TRUE(kdcs_[0]->set_reply_via(*kdcs_[1]));
  kdcs_[0]->set_mode(TestKdc::Mode::kGarbage);
  kdcs_[0]->set_raw_reply({'x'});
  kdcs_[1]->set_mode(TestKdc::Mode::kSilent);
  ktext pkt = request("ping"), rpkt{};
  testing::internal::CaptureStderr();
  EXPECT_EQ(send_to_kdc(&pkt, &rpkt, "R"), KRB_OK);
  std::string err = testing::internal::GetCapturedStderr();
  // First attempt: h3 is not yet a known KDC. Then h3 is asked (silent);
  // the first retry round's answer from h3's address is accepted.
  EXPECT_NE(err.find("send_to_kdc(send_rcv): received packet from wrong host! "
                     "(300007f)\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(kdcs_[0]->datagrams_reaching(2), 2);
  EXPECT_EQ(kdcs_[1]->datagrams_reaching(1), 1);
  EXPECT_EQ(rpkt.length, 1);
}

TEST_F(Transport, WrongSenderEveryTimeExceedsTheRetries) {
  auto kdc = std::make_unique<TestKdc>("R", "127.0.0.2");
  ASSERT_TRUE(kdc->ok());
  ASSERT_TRUE(kdc->set_reply_from("127.0.0.9"));
  kdc->set_mode(TestKdc::Mode::kGarbage);
  kdc->set_raw_reply({'x'});
  env_.set_realms("R", {{"R", "h1"}, {"R", "h2"}});  // h2 does not resolve
  env_.set_hosts({{"127.0.0.2", "h1"}});
  env_.set_kdc_port(kdc->port());
  ktext pkt = request("ping"), rpkt{};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(send_to_kdc(&pkt, &rpkt, "R"), SENDKDC_RETRY_EXCEEDED);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(kdc->datagrams(), 6);
  const std::string attempt =
      "Sending message to 127.0.0.2...Sent\n"
      "Waiting for reply...received packet from 127.0.0.9\n";
  const std::string discovery = "Getting host entry for h1...Got it.\n" +
                                attempt +
                                "Timeout, error, or wrong descriptor\n"
                                "Getting host entry for h2...Didn't get it.\n";
  EXPECT_EQ(out.substr(out.find("Getting")),
            discovery + attempt + attempt + attempt + attempt + attempt);
  // Each wrong datagram is dropped and the attempt waits out its time.
  std::string refusals;
  for (int i = 0; i < 6; ++i)
    refusals +=
        "packet not from 200007f\n"
        "send_to_kdc(send_rcv): received packet from wrong host! (900007f)\n"
        "send_to_: select failed: \nSuccess\n";
  EXPECT_EQ(err, refusals);
}

TEST_F(Transport, ForgedReplyFromAnotherPortIsDroppedAndTheReplyTaken) {
  auto kdc = std::make_unique<TestKdc>("R", "127.0.0.2");
  ASSERT_TRUE(kdc->ok());
  kdc->set_mode(TestKdc::Mode::kGarbage);
  kdc->set_raw_reply({'r', 'e', 'a', 'l'});
  // Another user of the KDC's host answers first, from a port of its own.
  ASSERT_TRUE(kdc->set_forged_first({'f', 'a', 'k', 'e', '!'}));
  env_.set_realms("R", {{"R", "h1"}});
  env_.set_hosts({{"127.0.0.2", "h1"}});
  env_.set_kdc_port(kdc->port());
  krb::set_kdc_timeout_for_testing(5000);  // time enough for the reply
  ktext pkt = request("ping"), rpkt{};
  testing::internal::CaptureStderr();
  EXPECT_EQ(send_to_kdc(&pkt, &rpkt, "R"), KRB_OK);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string(reinterpret_cast<char *>(rpkt.dat),
                        static_cast<std::size_t>(rpkt.length)),
            "real");
  EXPECT_EQ(kdc->datagrams(), 1);
  EXPECT_NE(err.find("received packet from wrong port!"), std::string::npos)
      << err;
}

TEST_F(Transport, NoHostForTheRealmSendsNothing) {
  auto kdc = std::make_unique<TestKdc>("R", "127.0.0.2");
  ASSERT_TRUE(kdc->ok());
  env_.set_realms("R", {{"R", "h1"}, {"OTHER", "nowhere"}});
  env_.set_hosts({{"127.0.0.2", "h1"}});
  env_.set_kdc_port(kdc->port());
  ktext pkt = request("ping"), rpkt{};
  testing::internal::CaptureStderr();
  EXPECT_EQ(send_to_kdc(&pkt, &rpkt, "NOPE"), SENDKDC_CANT_SEND);
  EXPECT_EQ(send_to_kdc(&pkt, &rpkt, "OTHER"), SENDKDC_CANT_SEND);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "send_to_kdc: can't find any Kerberos host.\n"
            "send_to_kdc: can't find any Kerberos host.\n");
  EXPECT_EQ(kdc->datagrams(), 0);
}

TEST_F(Transport, LengthOutsideTheBufferIsAShortSend) {
  auto kdc = std::make_unique<TestKdc>("R", "127.0.0.2");
  ASSERT_TRUE(kdc->ok());
  kdc->set_mode(TestKdc::Mode::kGarbage);  // would answer any datagram
  kdc->set_raw_reply({'x'});
  env_.set_realms("R", {{"R", "h1"}});
  env_.set_hosts({{"127.0.0.2", "h1"}});
  env_.set_kdc_port(kdc->port());
  for (int16_t length : {int16_t{-1}, int16_t{KTEXT_MAX + 1}}) {
    ktext pkt = request("ping"), rpkt{};
    pkt.length = length;
    testing::internal::CaptureStdout();
    EXPECT_EQ(send_to_kdc(&pkt, &rpkt, "R"), SENDKDC_RETRY_EXCEEDED) << length;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("sent only 0/" + std::to_string(length) + "\n"),
              std::string::npos)
        << out;
  }
  EXPECT_EQ(kdc->datagrams(), 0);
}

TEST_F(Transport, LongReplyIsCutTo512Bytes) {
  auto kdc = std::make_unique<TestKdc>("R", "127.0.0.2");
  ASSERT_TRUE(kdc->ok());
  kdc->set_mode(TestKdc::Mode::kGarbage);
  kdc->set_raw_reply(std::vector<unsigned char>(600, 0xab));
  env_.set_realms("R", {{"R", "h1"}});
  env_.set_hosts({{"127.0.0.2", "h1"}});
  env_.set_kdc_port(kdc->port());
  ktext pkt = request("ping"), rpkt{};
  EXPECT_EQ(send_to_kdc(&pkt, &rpkt, "R"), KRB_OK);
  EXPECT_EQ(rpkt.length, 512);
  EXPECT_EQ(rpkt.dat[511], 0xab);
  EXPECT_EQ(rpkt.dat[512], 0);
}

// Each attempt waits what kdc_timeout() says (the tests above shorten it and
// see every silent attempt end); unshortened, that is four seconds.
TEST(TransportWait, DefaultIsFourSeconds) {
  EXPECT_EQ(krb::kKdcWaitMs, 4000);
  EXPECT_EQ(krb::kdc_timeout(), 4000);
  krb::set_kdc_timeout_for_testing(100);
  EXPECT_EQ(krb::kdc_timeout(), 100);
  krb::set_kdc_timeout_for_testing(0);
  EXPECT_EQ(krb::kdc_timeout(), 4000);
}

TEST(TransportSeam, ReplacesAndRestoresTheTransport) {
  EXPECT_EQ(krb::kdc_transport(), &send_to_kdc);
  auto fake = [](ktext *, ktext *, const char *) -> int16_t { return 99; };
  krb::set_kdc_transport_for_testing(fake);
  EXPECT_EQ(krb::kdc_transport()(nullptr, nullptr, nullptr), 99);
  krb::set_kdc_transport_for_testing(nullptr);
  EXPECT_EQ(krb::kdc_transport(), &send_to_kdc);
}

}  // namespace
