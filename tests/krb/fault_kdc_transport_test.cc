// The KDC transport when the first KDC of the realm is down: the next one
// answers. (Silent realms and stray senders are tried in the transport's own
// tests.) Both KDCs listen on the same port, each on its own loopback
// address, as a realm's KDCs share the kerberos/udp port.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "kdc_transport.h"
#include "krb.h"
#include "support/test_kdc.h"

namespace parley::test {
namespace {

constexpr char kRealm[] = "FAULT.REALM";
constexpr int kWaitMs = 100;  // per attempt, instead of 4000

class FaultKdcTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    krb_debug = 0;
    krb::set_kdc_timeout_for_testing(kWaitMs);
  }
  void TearDown() override { krb::set_kdc_timeout_for_testing(0); }

  // A KDC on 127.0.0.<n>, on the port of the first one made.
  TestKdc &add_kdc(int n, TestKdc::Mode mode) {
    kdcs.push_back(
        std::make_unique<TestKdc>(kRealm, "127.0.0." + std::to_string(n),
                                  kdcs.empty() ? 0 : kdcs.front()->port()));
    TestKdc &k = *kdcs.back();
    EXPECT_TRUE(k.ok());
    k.set_mode(mode);
    k.set_raw_reply({4, 9, 'r', 'e', 'p', 'l', 'y'});
    return k;
  }
  // krb.cnf naming these hosts, in this order; `hosts` maps names to
  // addresses (a name missing there does not resolve).
  void write_config(
      const std::vector<std::string> &names,
      const std::vector<std::pair<std::string, std::string>> &hosts) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const std::string &n : names) entries.push_back({kRealm, n});
    env.set_realms(kRealm, entries);
    env.set_hosts(hosts);
    env.set_kdc_port(kdcs.front()->port());
  }
  int16_t send(ktext &reply) {
    ktext pkt{};
    const char req[] = "\x04\x07 a request";
    pkt.length = sizeof req - 1;
    std::memcpy(pkt.dat, req, sizeof req - 1);
    reply = ktext{};
    return send_to_kdc(&pkt, &reply, kRealm);
  }

  KdcEnv env;
  std::vector<std::unique_ptr<TestKdc>> kdcs;
};

TEST_F(FaultKdcTransport, FirstKdcSilentSecondAnswers) {
  TestKdc &first = add_kdc(2, TestKdc::Mode::kSilent);
  TestKdc &second = add_kdc(3, TestKdc::Mode::kGarbage);
  write_config({"kdc1", "kdc2"},
               {{"127.0.0.2", "kdc1"}, {"127.0.0.3", "kdc2"}});
  ktext reply;
  ASSERT_EQ(send(reply), KRB_OK);
  EXPECT_EQ(reply.length, 7);
  EXPECT_EQ(std::memcmp(reply.dat, "\x04\x09reply", 7), 0);
  EXPECT_EQ(first.datagrams(), 1);
  EXPECT_EQ(second.datagrams(), 1);
}

}  // namespace
}  // namespace parley::test
