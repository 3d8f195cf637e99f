// The ticket-granting exchange against the test KDC, and against replies
// crafted byte by byte through the transport seam.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kdc_messages.h"
#include "kdc_transport.h"
#include "krb.h"
#include "platform.h"
#include "support/test_kdc.h"
#include "wire.h"

namespace {

using parley::test::TestKdc;
using parley::test::TestRealm;

// Every credential of the ticket file, in file order.
std::vector<credentials> file_records() {
  std::vector<credentials> v;
  // A file that cannot be opened gives an empty vector, so a count of 1 in a test also shows that
  // the file could be read.
  if (tf_init(tkt_string(), TF_MODE_READ) != KRB_OK) return v;
  char p[NAME_SZ], i[NAME_SZ];
  // The file is read in sequence and opens with the client's name and instance, so both must be
  // taken before the first tf_get_cred. Their values are dropped.
  tf_get_pname(p);
  tf_get_pinst(i);
  credentials c;
  while (tf_get_cred(&c) == KRB_OK) v.push_back(c);
  tf_close();
  return v;
}

// Runs get_ad_tkt against a test KDC. realm_ also supplies a ticket file that already holds one
// record, the TGT, so the tests expect a count of 1 when nothing was stored and find the first new
// credential at index 1.
class TicketGranting : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no exchange is tried without a
    // working KDC.
    ASSERT_TRUE(realm_.ok());
    krb::set_kdc_timeout_for_testing(200);
    TestRealm::key_from("parley-key", svc_key_);
    realm_.kdc->add_principal("parley", "hosta", svc_key_, 3);
    krb_debug = 0;
  }
  // The clock offset outlives the fixture, so it is put back to 0 for the tests that follow.
  void TearDown() override { plat_set_clock_offset(0); }
  TestRealm realm_;
  des_cblock svc_key_;
};

TEST_F(TicketGranting, StoresOneCredentialWithTheClientsClock) {
  // Taken before the exchange so that issue_date can be bracketed; the clock may tick during the
  // call, which rules out an exact comparison.
  const auto before = static_cast<int32_t>(plat_time());
  ASSERT_EQ(get_ad_tkt("parley", "hosta", "ABC.DE", 96), KRB_OK);
  auto recs = file_records();
  ASSERT_EQ(recs.size(), 2u);
  const credentials &c = recs[1];
  EXPECT_STREQ(c.service, "parley");
  EXPECT_STREQ(c.instance, "hosta");
  EXPECT_STREQ(c.realm, "ABC.DE");
  EXPECT_EQ(c.kvno, 3);
  EXPECT_EQ(c.lifetime, 96);
  EXPECT_GE(c.issue_date, before);
  EXPECT_LE(c.issue_date, static_cast<int32_t>(plat_time()));
  // The stored ticket opens with the service key and names the client.
  ktext t = c.ticket_st;
  des_schedule s;
  ASSERT_EQ(des_key_sched(svc_key_, s), 0);
  unsigned char flags;
  char pn[NAME_SZ], pi[NAME_SZ], pr[NAME_SZ], sn[NAME_SZ], si[NAME_SZ];
  uint32_t addr, issued;
  des_cblock session;
  int16_t life;
  ASSERT_EQ(decomp_ticket(&t, &flags, pn, pi, pr, &addr, session, &life,
                          &issued, sn, si, svc_key_, s),
            KRB_OK);
  EXPECT_STREQ(pn, "joe");
  EXPECT_STREQ(sn, "parley");
  // The session key reaches the client in the credential and the service inside the ticket. The
  // two can only talk to each other if both copies agree.
  EXPECT_EQ(std::memcmp(session, c.session, 8), 0);
}

TEST_F(TicketGranting, RequestCarriesLifetimeAndNamesAfterTheHeader) {
  des_cblock k;
  TestRealm::key_from("svc", k);
  realm_.kdc->add_principal("svc", "host", k, 1);
  ASSERT_EQ(get_ad_tkt("svc", "host", "ABC.DE", 96), KRB_OK);
  std::vector<unsigned char> req = realm_.kdc->last_request();
  // The last 14 bytes of the request: four zero bytes, the lifetime 0x60 = 96, then "svc" and
  // "host", each with its NUL.
  const unsigned char tail[] = {0,   0, 0,   0,   0x60, 's', 'v',
                                'c', 0, 'h', 'o', 's',  't', 0};
  // Without this check a short request would put req.end() - sizeof tail before the start of the
  // vector.
  ASSERT_GT(req.size(), sizeof tail);
  EXPECT_EQ(std::vector<unsigned char>(req.end() - sizeof tail, req.end()),
            std::vector<unsigned char>(tail, tail + sizeof tail));
  EXPECT_EQ(req[1], 6 | HOST_BYTE_ORDER);
  EXPECT_EQ(realm_.kdc->last_status(), KRB_OK);

  // The lifetime byte goes out as asked over its whole unsigned range: not
  // as a signed byte, not cut to 7 bits, not held to what the TGT has left.
  for (int16_t life : {1, 127, 128, 129, 200, 254, 255}) {
    ASSERT_EQ(get_ad_tkt("svc", "host", "ABC.DE", life), KRB_OK) << life;
    req = realm_.kdc->last_request();
    ASSERT_GT(req.size(), sizeof tail);
    // The two names take 4 + 5 = 9 bytes, so the lifetime is the tenth byte from the end.
    EXPECT_EQ(req[req.size() - 10], life) << life;  // before "svc\0host\0"
  }
}

// An error reply gives back the low 16 bits of its code as the status: 0x10025 becomes 0x25, which
// is RDREQ_TIME_SKEW. If those bits are 0 the status would read as success, so INTKT_PROTOCOL is
// returned instead.
TEST_F(TicketGranting, KdcMisbehaviourIsRefusedAndNothingStored) {
  struct Case {
    const char *what;
    TestKdc::Mode mode;
    int arg;  // error code, wrong field, or clock offset
    int16_t status;
  } cases[] = {
      {"error 8", TestKdc::Mode::kError, 8, KDC_PRINCIPAL_UNKNOWN},
      {"error 0", TestKdc::Mode::kError, 0, INTKT_PROTOCOL},
      {"error 0x10025 (low 16 bits)", TestKdc::Mode::kError, 0x10025,
       RDREQ_TIME_SKEW},
      {"error 0x10000 (low 16 bits 0)", TestKdc::Mode::kError, 0x10000,
       INTKT_PROTOCOL},
      {"other service", TestKdc::Mode::kWrongNames, 0, INTKT_GENERIC},
      {"other instance", TestKdc::Mode::kWrongNames, 1, INTKT_GENERIC},
      {"other realm", TestKdc::Mode::kWrongNames, 2, INTKT_GENERIC},
      {"shorter service", TestKdc::Mode::kWrongNames, 3, INTKT_GENERIC},
      {"shorter instance", TestKdc::Mode::kWrongNames, 4, INTKT_GENERIC},
      {"shorter realm", TestKdc::Mode::kWrongNames, 5, INTKT_GENERIC},
      {"clock 301 ahead", TestKdc::Mode::kAnswer, 301, RDREQ_TIME_SKEW},
      {"clock 301 behind", TestKdc::Mode::kAnswer, -301, RDREQ_TIME_SKEW},
  };
  for (const Case &c : cases) {
    // One arg feeds several settings and the mode decides which of them matters. The clock offset
    // is the exception: it is applied for kAnswer alone, so that an error code of 8 does not also
    // shift the KDC's clock.
    realm_.kdc->set_mode(c.mode);
    realm_.kdc->set_error_code(static_cast<uint32_t>(c.arg));
    realm_.kdc->set_wrong_field(c.arg);
    realm_.kdc->set_clock_offset(c.mode == TestKdc::Mode::kAnswer ? c.arg : 0);
    // An offset of 301 is one second past the limit. If the clock ticked between the KDC's stamp
    // and the client's check, 301 ahead would shrink to 300 and pass.
    parley::test::settle_clock();
    EXPECT_EQ(get_ad_tkt("parley", "hosta", "ABC.DE", 96), c.status) << c.what;
    // Checked inside the loop, because a record stored by one case would stay in the file for the
    // next.
    EXPECT_EQ(file_records().size(), 1u) << c.what;
  }
}

TEST_F(TicketGranting, ClockSkewOf300PassesAndTheOtherByteOrderIsRead) {
  for (int offset : {300, -300}) {
    realm_.kdc->set_clock_offset(offset);
    parley::test::settle_clock();
    EXPECT_EQ(get_ad_tkt("parley", "hosta", "ABC.DE", 96), KRB_OK) << offset;
  }
  realm_.kdc->set_clock_offset(0);
  realm_.kdc->set_mode(TestKdc::Mode::kSwapped);
  EXPECT_EQ(get_ad_tkt("parley", "hosta", "ABC.DE", 96), KRB_OK);
  const std::vector<unsigned char> reply = realm_.kdc->last_reply();
  ASSERT_GT(reply.size(), 2u);
  // The low bit of the type byte gives the byte order of the reply. It must differ from the host's
  // here, or the exchange above would not have tested swapping at all.
  EXPECT_NE(reply[1] & 1, krb::wire::host_order_bit()) << "sent swapped";
  // Read unswapped, K and the KDC's time would be far off.
  EXPECT_EQ(file_records().size(), 4u);
}

TEST_F(TicketGranting, CrossRealmTicketIsFetchedAndStoredFirst) {
  // FGH.IJ's KDC on 127.0.0.3, on the same port; it holds the cross-realm
  // key as krbtgt.ABC.DE, ABC.DE's KDC holds it as krbtgt.FGH.IJ.
  TestKdc foreign("FGH.IJ", "127.0.0.3", realm_.kdc->port());
  ASSERT_TRUE(foreign.ok());
  des_cblock cross, k;
  TestRealm::key_from("cross", cross);
  TestRealm::key_from("foreign-parley", k);
  // Both KDCs must hold the same cross-realm key: ABC.DE seals the krbtgt.FGH.IJ ticket with it,
  // and FGH.IJ opens that ticket with it.
  realm_.kdc->add_principal("krbtgt", "FGH.IJ", cross, 2);
  foreign.add_principal("krbtgt", "ABC.DE", cross, 2);
  foreign.add_principal("parley", "hostb", k, 5);
  realm_.env.set_realms("ABC.DE", {{"ABC.DE", "kdc1"}, {"FGH.IJ", "kdc2"}});
  realm_.env.set_hosts({{"127.0.0.2", "kdc1"}, {"127.0.0.3", "kdc2"}});

  ASSERT_EQ(get_ad_tkt("parley", "hostb", "FGH.IJ", 96), KRB_OK);
  // One request goes to each KDC: the first fetches the cross-realm ticket at home, the second
  // uses it abroad to get the service ticket.
  EXPECT_EQ(realm_.kdc->datagrams(), 1);
  EXPECT_EQ(foreign.datagrams(), 1);
  auto recs = file_records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_STREQ(recs[1].service, "krbtgt");
  EXPECT_STREQ(recs[1].instance, "FGH.IJ");
  // A credential's realm is the one that issued it, so the cross-realm ticket is filed under
  // ABC.DE although its instance is FGH.IJ.
  EXPECT_STREQ(recs[1].realm, "ABC.DE");
  EXPECT_STREQ(recs[2].service, "parley");
  EXPECT_STREQ(recs[2].realm, "FGH.IJ");
  EXPECT_EQ(recs[2].kvno, 5);
}

TEST_F(TicketGranting, NoTicketFileMeansNoTgtAndNoDatagram) {
  ASSERT_EQ(::unlink(tkt_string()), 0);
  EXPECT_EQ(get_ad_tkt("parley", "hosta", "ABC.DE", 96), ADTKT_NO_TGT);
  EXPECT_EQ(realm_.kdc->datagrams(), 0);
}

TEST_F(TicketGranting, TgtWithABadSessionKeyIsNotUsed) {
  realm_.tgt.session[0] ^= 1;  // breaks its parity
  // The change to realm_.tgt has no effect on get_ad_tkt until the ticket file is written again.
  ASSERT_TRUE(realm_.write_tickets());
  EXPECT_NE(get_ad_tkt("parley", "hosta", "ABC.DE", 96), KRB_OK);
  EXPECT_EQ(file_records().size(), 1u);
}

// Replies crafted through the transport seam.
std::vector<unsigned char> g_reply;
// Stands in for the network: it ignores the request and hands back g_reply, reporting KRB_OK even
// when that is empty, so the refusal must come from the reply parser. The copy is skipped for 0
// bytes because data() of an empty vector may be null.
int16_t canned(ktext *, ktext *rpkt, const char *) {
  const size_t n = std::min<size_t>(g_reply.size(), 512);
  if (n) std::memcpy(rpkt->dat, g_reply.data(), n);
  rpkt->length = static_cast<int16_t>(n);
  return KRB_OK;
}

class CraftedReply : public TicketGranting {
 protected:
  void SetUp() override {
    TicketGranting::SetUp();
    krb::set_kdc_transport_for_testing(canned);
  }
  void TearDown() override {
    // The transport is global; left in place, it would feed canned replies to later tests that
    // expect the KDC.
    krb::set_kdc_transport_for_testing(nullptr);
    TicketGranting::TearDown();
  }
  // A reply sealed under the TGT's session key.
  std::vector<unsigned char> reply(const krb::ReplySealedPart &p) {
    ktext sealed{}, out{};
    EXPECT_EQ(krb::seal_reply_part(p, realm_.tgt.session, &sealed), KRB_OK);
    krb::KdcReply head;
    std::strcpy(head.pname, "joe");
    std::strcpy(head.prealm, "ABC.DE");
    EXPECT_EQ(krb::build_kdc_reply(head, sealed, &out), KRB_OK);
    return {out.dat, out.dat + out.length};
  }
  // The life, kvno and ticket length all exceed 127, so code that read any of them as a signed
  // byte would turn it negative, 255 into -1 for example. The ticket is mere filler, since the
  // client stores it without opening it.
  krb::ReplySealedPart part() {
    krb::ReplySealedPart p;
    TestRealm::key_from("new-session", p.session);
    std::strcpy(p.service, "parley");
    std::strcpy(p.instance, "hosta");
    std::strcpy(p.realm, "ABC.DE");
    p.life = 255;
    p.kvno = 200;
    p.ticket_length = 130;
    std::memset(p.ticket, 0x5a, 130);
    p.kdc_time = static_cast<uint32_t>(plat_time());
    return p;
  }
};

TEST_F(CraftedReply, FullRangeFieldsAreStored) {
  g_reply = reply(part());
  ASSERT_EQ(get_ad_tkt("parley", "hosta", "ABC.DE", 96), KRB_OK);
  auto recs = file_records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].lifetime, 255);
  EXPECT_EQ(recs[1].kvno, 200);
  EXPECT_EQ(recs[1].ticket_st.length, 130);
}

TEST_F(CraftedReply, DebugLinesGoToStandardOutputOnlyWithTheSwitch) {
  g_reply = reply(part());
  for (int16_t debug : {1, 0}) {
    krb_debug = debug;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_ad_tkt("parley", "hosta", "ABC.DE", 96), KRB_OK);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // 8 + 7 + 6 + 7 + 3 + 130 + 4 = 165 bytes sealed, padded to 168.
    EXPECT_EQ(out, debug ? "Clen is 168\nAbout to do decryption ..." : "");
  }
}

TEST_F(CraftedReply, MalformedRepliesAreProtocolErrors) {
  // With 168 sealed bytes after the first 26, the good reply is 194 bytes long. k_at is the index
  // of K's low byte, 24 or 25 by host order, and 49 - k_at is the index of the other byte.
  const std::vector<unsigned char> good = reply(part());
  // E = 2 + 4 + 1 + 7 = 14: K lies at 24 and 25, the sealed part from 26.
  const size_t k_at = 24 + (HOST_BYTE_ORDER ? 0 : 1);
  struct Case {
    const char *what;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"empty", {}},
      {"version 3",
       [&] {
         auto b = good;
         b[0] = 3;
         return b;
       }()},
      {"type byte 6",
       [&] {
         auto b = good;
         b[1] = 6;
         return b;
       }()},
      {"cut in the texts", {good.begin(), good.begin() + 8}},
      {"cut in the sealed part", {good.begin(), good.end() - 1}},
      {"K past the datagram",
       [&] {
         auto b = good;
         // 168 + 8 = 176 is still whole blocks, so the length of the datagram is what must refuse
         // it.
         b[k_at] += 8;
         return b;
       }()},
      {"K not whole blocks",
       [&] {
         auto b = good;
         // K becomes 167 and the datagram loses a byte to match, which leaves the block size as
         // the one thing wrong.
         b[k_at] -= 1;
         b.pop_back();
         return b;
       }()},
      {"K negative",
       [&] {
         auto b = good;
         // With the high byte set, 0x00a8 becomes 0xffa8, which is -88 as a signed 16-bit number.
         b[49 - k_at] = 0xff;
         return b;
       }()},
  };
  for (const Case &c : cases) {
    g_reply = c.bytes;
    EXPECT_EQ(get_ad_tkt("parley", "hosta", "ABC.DE", 96), INTKT_PROTOCOL)
        << c.what;
  }
  // A sealed part whose fields run past K: K cut to the first block.
  std::vector<unsigned char> cut = good;
  // K is now 8 and the datagram ends with it, so the outer lengths agree. The block holds just the
  // session key, and reading the service name has to fail.
  cut[k_at] = 8;
  cut[49 - k_at] = 0;
  cut.resize(26 + 8);
  g_reply = cut;
  EXPECT_EQ(get_ad_tkt("parley", "hosta", "ABC.DE", 96), INTKT_PROTOCOL);
  EXPECT_EQ(file_records().size(), 1u);
}

TEST_F(CraftedReply, FlippedBytesStoreOnlyWhatPassedEveryCheck) {
  const std::vector<unsigned char> good = reply(part());
  size_t stored = 0;
  for (size_t i = 0; i < good.size(); ++i) {
    g_reply = good;
    g_reply[i] ^= 0xff;
    // Counting the successes lets the record count below prove both halves: an accepted reply adds
    // exactly one record and a refused one adds none.
    if (get_ad_tkt("parley", "hosta", "ABC.DE", 96) == KRB_OK) ++stored;
  }
  // Flips in the unread header fields and texts pass; none in the sealed
  // part's names or clock does.
  EXPECT_EQ(file_records().size(), 1 + stored);
  EXPECT_LT(stored, 26u);
}

TEST_F(CraftedReply, PktCipherAndClenStayWithinTheReceivedBytes) {
  ktext r{};
  // The rest of r.dat is zero, so a scan that ignored the length would find a NUL right after
  // "joe" and carry on. The length of 5 has to stop it.
  r.length = 5;
  std::memcpy(r.dat, "\x04\x05joe", 5);
  EXPECT_EQ(pkt_cipher(&r), nullptr);
  EXPECT_EQ(pkt_clen(&r), -1);
  g_reply = reply(part());
  std::memcpy(r.dat, g_reply.data(), g_reply.size());
  r.length = static_cast<int16_t>(g_reply.size());
  // The result points into the packet itself, at the sealed part after the 26 header bytes; the
  // length that goes with it is 194 - 26 = 168.
  EXPECT_EQ(pkt_cipher(&r), r.dat + 26);
  EXPECT_EQ(pkt_clen(&r), static_cast<int16_t>(g_reply.size() - 26));
}

}  // namespace
