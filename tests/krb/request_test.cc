// Building the application request: its layout byte by byte, the sealed
// authenticator, the fetch of a missing ticket, and the limits.
#include "request.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include "kdc_messages.h"
#include "kdc_transport.h"
#include "krb.h"
#include "platform.h"
#include "support/test_kdc.h"

namespace {

using parley::test::TestRealm;

// Runs krb_mk_req inside a test realm and checks what it leaves in a ktext: bytes, length and
// status. The ticket comes either from the ticket file, filled through service_cred and
// write_tickets, or from the test KDC once add_principal has made the service known; the KDC's
// datagram count tells which way was taken. The clock offset, the ticket lifetime and the debug
// flag outlive a call, so whatever a test changes is set back for the next one.
credentials service_cred(const char *service, const char *instance,
                         int ticket_len) {
  credentials c{};
  std::strcpy(c.service, service);
  std::strcpy(c.instance, instance);
  std::strcpy(c.realm, "ABC.DE");
  TestRealm::key_from("session", c.session);
  c.lifetime = 96;
  c.kvno = 7;
  c.ticket_st.length = static_cast<int16_t>(ticket_len);
  for (int i = 0; i < ticket_len; ++i)
    c.ticket_st.dat[i] = static_cast<unsigned char>(i + 1);
  c.issue_date = 1000;
  return c;
}

class Request : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(realm_.ok());
    krb::set_kdc_timeout_for_testing(200);
    krb_debug = 0;
  }
  void TearDown() override { plat_set_clock_offset(0); }
  TestRealm realm_;
};

TEST_F(Request, LayoutAndSealedAuthenticator) {
  credentials c = service_cred("parley", "hosta", 56);
  ASSERT_TRUE(realm_.write_tickets({c}));
  parley::test::settle_clock();
  // The offset turns the present second into 700000123, the time expected in the authenticator
  // below. It is worked out in whole seconds, so a tick between this line and the request would
  // give 700000124.
  plat_set_clock_offset(700000123 - static_cast<int64_t>(std::time(nullptr)));
  ktext a{};
  ASSERT_EQ(krb_mk_req(&a, "parley", "hosta", "ABC.DE", 42), KRB_OK);
  EXPECT_TRUE(krb::request_scratch_is_clear_for_testing());
  EXPECT_EQ(realm_.kdc->datagrams(), 0) << "a cached ticket needs no KDC";

  // joe, "", ABC.DE: 4 + 1 + 7 + 4 + 1 + 4 = 21 bytes, padded to 24.
  ASSERT_EQ(a.length, 6 + 6 + 56 + 24);
  // Three single bytes come first, then the realm with its terminator at 3 to 9, the two lengths
  // at 10 and 11, the ticket at 12 to 67 and the sealed authenticator from 68: 3 + 7 + 2 + 56 + 24
  // = 92.
  EXPECT_EQ(a.dat[0], 4);
  EXPECT_EQ(a.dat[1], 6 | HOST_BYTE_ORDER);
  EXPECT_EQ(a.dat[2], 7);
  EXPECT_EQ(std::memcmp(a.dat + 3, "ABC.DE", 7), 0);
  EXPECT_EQ(a.dat[10], 56);
  EXPECT_EQ(a.dat[11], 24);
  EXPECT_EQ(std::memcmp(a.dat + 12, c.ticket_st.dat, 56), 0);

  des_schedule s;
  ASSERT_EQ(des_key_sched(c.session, s), 0);
  unsigned char auth[24];
  // The last argument 0 decrypts, and the session key serves as the initial vector too, so both
  // must match what sealed the bytes.
  des_pcbc_encrypt(a.dat + 68, auth, 24, s, c.session, 0);
  const unsigned char expect_head[] = {'j', 'o', 'e', 0,   0,   'A',
                                       'B', 'C', '.', 'D', 'E', 0};
  EXPECT_EQ(std::memcmp(auth, expect_head, sizeof expect_head), 0);
  uint32_t checksum, t;
  std::memcpy(&checksum, auth + 12, 4);
  std::memcpy(&t, auth + 17, 4);
  EXPECT_EQ(checksum, 42u);
  // 700000123 is 256 * 2734375 + 123, hence 123.
  EXPECT_EQ(auth[16], 123) << "the low byte of the seconds";
  EXPECT_EQ(t, 700000123u);
  EXPECT_EQ(std::memcmp(auth + 21, "\0\0\0", 3), 0);
}

TEST_F(Request, DebugLinesGoToStandardOutput) {
  ASSERT_TRUE(realm_.write_tickets({service_cred("parley", "hosta", 56)}));
  ktext a{};
  krb_ap_req_debug = 1;
  testing::internal::CaptureStdout();
  ASSERT_EQ(krb_mk_req(&a, "parley", "hosta", "ABC.DE", 42), KRB_OK);
  std::string out = testing::internal::GetCapturedStdout();
  krb_ap_req_debug = 0;
  EXPECT_EQ(out,
            "Realm: ABC.DE\n"
            "parley hosta ABC.DE joe \n"
            "Ticket->length = 56\n"
            "Issue date: 1000\n"
            "Authent->length = 92\n"
            "idl = 24, tl = 56\n");
}

TEST_F(Request, MissingTicketIsFetchedOnceWithTheCurrentLifetime) {
  des_cblock k;
  TestRealm::key_from("svc", k);
  realm_.kdc->add_principal("parley", "hosta", k, 2);
  realm_.kdc->add_principal("parley", "hostb", k, 2);
  ktext a{};
  ASSERT_EQ(krb_mk_req(&a, "parley", "hosta", "ABC.DE", 1), KRB_OK);
  EXPECT_EQ(realm_.kdc->datagrams(), 1);
  std::vector<unsigned char> req = realm_.kdc->last_request();
  // The two names take 7 + 6 = 13 bytes at the end, which puts the lifetime 14 from the end. The
  // other instances used here also have five letters, so the same offset holds for them.
  EXPECT_EQ(req[req.size() - 14], 96);  // before "parley\0hosta\0"
  // Now cached: no further exchange.
  ASSERT_EQ(krb_mk_req(&a, "parley", "hosta", "ABC.DE", 1), KRB_OK);
  EXPECT_EQ(realm_.kdc->datagrams(), 1);

  EXPECT_EQ(krb_set_lifetime(120), 96);
  ASSERT_EQ(krb_mk_req(&a, "parley", "hostb", "ABC.DE", 1), KRB_OK);
  req = realm_.kdc->last_request();
  EXPECT_EQ(req[req.size() - 14], 120);
  // Lifetimes of 128 and more go out unchanged too (an unsigned byte).
  std::int16_t previous = 120;
  const char *instances[] = {"hostc", "hostd", "hoste"};
  const std::int16_t lives[] = {128, 200, 255};
  for (int i = 0; i < 3; ++i) {
    realm_.kdc->add_principal("parley", instances[i], k, 2);
    EXPECT_EQ(krb_set_lifetime(lives[i]), previous);
    previous = lives[i];
    ASSERT_EQ(krb_mk_req(&a, "parley", instances[i], "ABC.DE", 1), KRB_OK);
    req = realm_.kdc->last_request();
    EXPECT_EQ(req[req.size() - 14], lives[i]) << lives[i];
  }
  EXPECT_EQ(krb_set_lifetime(96), 255);
}

// The 77 is a marker: a failing call that had begun to store its result would have changed it.
TEST_F(Request, FailuresLeaveTheLengthAlone) {
  ktext a{};
  a.length = 77;
  // The KDC does not know the service: its error comes back unchanged.
  EXPECT_EQ(krb_mk_req(&a, "nosuch", "svc", "ABC.DE", 1),
            KDC_PRINCIPAL_UNKNOWN);
  EXPECT_EQ(a.length, 77);
  // No ticket file: the look-up's own status.
  ASSERT_EQ(::unlink(tkt_string()), 0);
  EXPECT_EQ(krb_mk_req(&a, "parley", "hosta", "ABC.DE", 1), TF_NO_FILE);
  EXPECT_EQ(a.length, 77);
}

// The ticket's length travels in one byte, so 255 is the largest that fits and 256 would wrap to
// 0. The 20-letter realm is refused although no ticket for it is cached, and the datagram count of
// 0 shows that this happens before the KDC is asked.
TEST_F(Request, RefusesWhatTheRequestHasNoRoomFor) {
  credentials big = service_cred("big", "x", 256);
  credentials fits = service_cred("fits", "x", 255);
  ASSERT_TRUE(realm_.write_tickets({big, fits}));
  ktext a{};
  a.length = 77;
  EXPECT_NE(krb_mk_req(&a, "big", "x", "ABC.DE", 1), KRB_OK);
  EXPECT_EQ(a.length, 77);
  ASSERT_EQ(krb_mk_req(&a, "fits", "x", "ABC.DE", 1), KRB_OK);
  EXPECT_EQ(a.dat[10], 255);
  EXPECT_EQ(krb_mk_req(&a, "parley", "x", "ABCDEFGHIJKLMNOPQRST", 1),
            KNAME_BAD_FORMAT);
  EXPECT_EQ(realm_.kdc->datagrams(), 0);
}

}  // namespace
