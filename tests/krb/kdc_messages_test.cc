// KDC messages and tickets: round trips through the builders and parsers,
// and every truncation of a valid message refused.
#include "kdc_messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "kdc_exchange.h"
#include "krb.h"
#include "wire.h"

namespace {

using krb::KdcReply;
using krb::ReplySealedPart;
using krb::TicketContents;

// Exercises the protocol's byte layouts from both ends: a message is built, sometimes sealed, then
// parsed back, compared with hand-laid bytes, or damaged and expected to be refused. The tests
// share no mutable state; each builds its input from sample_ticket, sample_part or sample_reply.
// Those samples fix the numbers used throughout: a 43-byte ticket, a 165-byte reply part, and a
// reply whose sealed length sits at offset 24. Lengthening a sample name or ticket therefore means
// redoing the offsets and sums in the tests that use it.
const des_cblock kKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
// Does two jobs: it is the session key carried inside the sample ticket and reply part, and also
// the key the sample reply is sealed under, so opening a reply with kSession is what the client
// would do with its own key.
const des_cblock kSession = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};

// Decrypts in place, with the key doubling as the initial vector; the final 0 selects decryption.
// k.length is left at the padded size, so callers see the zero fill as well. It returns void
// because a gtest ASSERT needs that, and a failed ASSERT here leaves only this helper, not the
// calling test.
void unseal(ktext &k, const des_cblock key) {
  des_schedule s;
  ASSERT_EQ(des_key_sched(key, s), 0);
  des_pcbc_encrypt(k.dat, k.dat, k.length, s, key, 0);
}

TicketContents sample_ticket() {
  TicketContents t;
  std::strcpy(t.pname, "joe");
  std::strcpy(t.pinst, "");
  std::strcpy(t.prealm, "ABC.DE");
  // Held as the four bytes lie in memory, not as a number to be converted; the layout test copies
  // it raw for the same reason.
  t.address = 0x0100007f;
  std::memcpy(t.session, kSession, 8);
  t.life = 96;
  t.time_sec = 700000123;
  std::strcpy(t.sname, "parley");
  std::strcpy(t.sinst, "hosta");
  return t;
}

TEST(KdcMessages, TicketRoundTrip) {
  TicketContents t = sample_ticket();
  ktext k{};
  ASSERT_EQ(krb::seal_ticket(t, kKey, &k), KRB_OK);
  // 1 + 4 + 1 + 7 + 4 + 8 + 1 + 4 + 7 + 6 = 43 bytes, padded to 48.
  EXPECT_EQ(k.length, 48);
  // Byte 0 holds the flags, so the client's name starts at offset 1. A builder that padded the
  // ticket but skipped the encryption would still pass the length check and is caught here.
  EXPECT_NE(std::memcmp(k.dat + 1, "joe", 3), 0) << "ticket left in clear";
  unseal(k, kKey);
  // Only the low bit of the flag byte tells the sender's byte order.
  EXPECT_EQ(k.dat[0] & 1, HOST_BYTE_ORDER);
  TicketContents back;
  // Starts at the wrong answer, so the check below proves that parse_ticket sets the flag and does
  // not merely leave it alone.
  bool swap = true;
  ASSERT_EQ(krb::parse_ticket(k.dat, static_cast<size_t>(k.length), back, swap),
            krb::Parse::ok);
  EXPECT_FALSE(swap);
  EXPECT_STREQ(back.pname, "joe");
  EXPECT_STREQ(back.prealm, "ABC.DE");
  EXPECT_EQ(back.address, t.address);
  EXPECT_EQ(std::memcmp(back.session, kSession, 8), 0);
  EXPECT_EQ(back.life, 96);
  EXPECT_EQ(back.time_sec, 700000123u);
  EXPECT_STREQ(back.sname, "parley");
  EXPECT_STREQ(back.sinst, "hosta");
}

TEST(KdcMessages, TicketRefusesLongNamesAndBadKeys) {
  TicketContents t = sample_ticket();
  ktext k{};
  std::memset(t.pname, 'a', NAME_SZ - 1);  // 19 characters fit
  t.pname[NAME_SZ - 1] = '\0';
  EXPECT_EQ(krb::seal_ticket(t, kKey, &k), KRB_OK);
  // Overwrites the terminator, leaving NAME_SZ characters and no end. The builder has to bound its
  // search by the field's size; a plain strlen would run on into the next field.
  t.pname[NAME_SZ - 1] = 'a';  // no NUL within the field
  EXPECT_EQ(krb::seal_ticket(t, kKey, &k), KRB_GENERIC_FAILURE);
  // k still held the ticket from the successful call before, so a length of 0 shows that a failed
  // seal clears its output and a caller ignoring the status has no old ticket to send.
  EXPECT_EQ(k.length, 0);
  const des_cblock bad_parity = {0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(krb::seal_ticket(sample_ticket(), bad_parity, &k),
            KRB_GENERIC_FAILURE);
  EXPECT_EQ(k.length, 0);
}

TEST(KdcMessages, TicketParserStaysWithinItsBytes) {
  TicketContents t = sample_ticket();
  ktext k{};
  ASSERT_EQ(krb::seal_ticket(t, kKey, &k), KRB_OK);
  unseal(k, kKey);
  // The fields end at byte 43; every shorter view is refused.
  for (size_t n = 0; n < 43; ++n) {
    // At n = 42 just the NUL ending "hosta" is absent, and that alone must refuse the ticket. The
    // five bytes of padding after 43 are not needed by the parser, which is why the loop stops
    // there and not at 48.
    TicketContents back;
    bool swap;
    EXPECT_EQ(krb::parse_ticket(k.dat, n, back, swap), krb::Parse::malformed)
        << n;
  }
}

// Life, key version and ticket length are each one byte on the wire and are all set above 127, so
// a field read as a signed char would come back negative. The ticket's bytes count upward, which
// exposes a copy that is shifted or cut, and the time has four different bytes, so a swapped read
// cannot look right.
ReplySealedPart sample_part() {
  ReplySealedPart p;
  std::memcpy(p.session, kSession, 8);
  std::strcpy(p.service, "parley");
  std::strcpy(p.instance, "hosta");
  std::strcpy(p.realm, "ABC.DE");
  p.life = 255;
  p.kvno = 200;
  p.ticket_length = 130;
  for (int i = 0; i < 130; ++i) p.ticket[i] = static_cast<unsigned char>(i);
  p.kdc_time = 0x11223344;
  return p;
}

// A sealed reply as a KDC sends it.
ktext sample_reply() {
  // EXPECT and not ASSERT, because a function that returns a value cannot use the ASSERT macros.
  // The part is sealed first since the outer message states the sealed length ahead of the sealed
  // bytes.
  ktext sealed{};
  EXPECT_EQ(krb::seal_reply_part(sample_part(), kSession, &sealed), KRB_OK);
  KdcReply head;
  std::strcpy(head.pname, "joe");
  std::strcpy(head.prealm, "ABC.DE");
  // Small distinct values, so that time, expiry and key version cannot be mistaken for one
  // another; 5 is also the request time that the opening tests expect to see echoed.
  head.time = 5;
  head.exp_date = 6;
  head.kvno = 3;
  ktext out{};
  EXPECT_EQ(krb::build_kdc_reply(head, sealed, &out), KRB_OK);
  return out;
}

TEST(KdcMessages, ReplyRoundTrip) {
  ktext r = sample_reply();
  EXPECT_EQ(r.dat[0], 4);
  // The message type fills the upper bits and the low bit is the sender's byte order, so the byte
  // is 4 or 5 depending on the host.
  EXPECT_EQ(r.dat[1], 4 | HOST_BYTE_ORDER);
  KdcReply back;
  ASSERT_EQ(krb::parse_kdc_reply(r.dat, static_cast<size_t>(r.length), back),
            krb::Parse::ok);
  EXPECT_EQ(back.type, AUTH_MSG_KDC_REPLY);
  EXPECT_FALSE(back.swap);
  EXPECT_STREQ(back.pname, "joe");
  EXPECT_EQ(back.time, 5u);
  EXPECT_EQ(back.exp_date, 6u);
  EXPECT_EQ(back.kvno, 3);
  // 8 + 7 + 6 + 7 + 3 + 130 + 4 = 165, padded to 168.
  ASSERT_EQ(back.sealed.size(), 168u);
  // back.sealed is a span, not a buffer of its own, so the bytes are copied into a ktext that
  // unseal can decrypt in place.
  ktext cip{};
  std::memcpy(cip.dat, back.sealed.data(), back.sealed.size());
  cip.length = 168;
  unseal(cip, kSession);
  ReplySealedPart part;
  ASSERT_EQ(krb::parse_reply_part(cip.dat, 168, false, part), krb::Parse::ok);
  EXPECT_STREQ(part.service, "parley");
  EXPECT_STREQ(part.instance, "hosta");
  EXPECT_STREQ(part.realm, "ABC.DE");
  EXPECT_EQ(part.life, 255);
  EXPECT_EQ(part.kvno, 200);
  EXPECT_EQ(part.ticket_length, 130);
  EXPECT_EQ(part.ticket[129], 129);
  EXPECT_EQ(part.kdc_time, 0x11223344u);
  // The same bytes read by a host of the other order.
  ASSERT_EQ(krb::parse_reply_part(cip.dat, 168, true, part), krb::Parse::ok);
  EXPECT_EQ(part.kdc_time, 0x44332211u);
}

// Opening a reply: each check refuses what it should, the clock at the
// skew's edge passes, and only an accepted reply leaves its part behind.
TEST(KdcMessages, OpenReplyChecks) {
  using krb::ReplyCheck;
  const des_cblock kOther = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1};
  // Every clock case is an offset from the time sealed in the reply. The allowed difference is 300
  // s inclusive: 300 behind passes, 301 in either direction does not.
  const std::uint32_t kdc_time = sample_part().kdc_time;
  struct Case {
    const char *what;
    // The key the reply is opened with; the sample is sealed under kSession, so any other key
    // yields garbage.
    const unsigned char *key;
    // Whether the name and time in the unsealed header are compared with the request. The "header
    // not examined" case has both wrong, "jim" and 6, and is still accepted because this is false.
    bool check_clear;
    const char *pname;
    // The request time the client expects to find echoed in the header, not a clock reading; the
    // client's clock is the now field.
    std::uint32_t time;
    const char *service;
    std::uint32_t now;
    ReplyCheck want;
  } cases[] = {
      {"accepted", kSession, true, "joe", 5, "parley", kdc_time,
       ReplyCheck::ok},
      {"300 s behind", kSession, true, "joe", 5, "parley", kdc_time - 300,
       ReplyCheck::ok},
      {"301 s behind", kSession, true, "joe", 5, "parley", kdc_time - 301,
       ReplyCheck::clock_skew},
      {"301 s ahead", kSession, true, "joe", 5, "parley", kdc_time + 301,
       ReplyCheck::clock_skew},
      {"other client", kSession, true, "jim", 5, "parley", kdc_time,
       ReplyCheck::not_our_request},
      {"time not echoed", kSession, true, "joe", 6, "parley", kdc_time,
       ReplyCheck::not_our_request},
      {"header not examined", kSession, false, "jim", 6, "parley", kdc_time,
       ReplyCheck::ok},
      {"other service", kSession, true, "joe", 5, "krbtgt", kdc_time,
       ReplyCheck::other_service},
      {"wrong key", kOther, true, "joe", 5, "parley", kdc_time,
       ReplyCheck::unreadable},
  };
  // Parsed once and shared by all cases, so open_kdc_reply must leave the sealed bytes as they
  // were: a call that decrypted them in place would spoil the cases after it.
  const ktext r = sample_reply();
  KdcReply reply;
  ASSERT_EQ(krb::parse_kdc_reply(r.dat, static_cast<size_t>(r.length), reply),
            krb::Parse::ok);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    des_schedule sched;
    ASSERT_EQ(des_key_sched(c.key, sched), 0);
    krb::ReplyExpectation want;
    want.check_clear = c.check_clear;
    want.pname = c.pname;
    want.prealm = "ABC.DE";
    want.time = c.time;
    want.service = c.service;
    want.instance = "hosta";
    want.realm = "ABC.DE";
    want.now = c.now;
    ReplySealedPart part;
    EXPECT_EQ(krb::open_kdc_reply(reply, c.key, sched, want, part), c.want);
    const des_cblock zero = {};
    if (c.want == ReplyCheck::ok) {
      EXPECT_EQ(std::memcmp(part.session, kSession, 8), 0);
      EXPECT_EQ(part.ticket_length, 130);
    } else {
      // The clock and service verdicts depend on fields inside the sealed part, so by then it has
      // been decrypted. A refusal must still hand back a blank part, or a caller that overlooks
      // the status could go on with the session key.
      EXPECT_EQ(std::memcmp(part.session, zero, 8), 0) << "session key kept";
      EXPECT_EQ(part.ticket_length, 0);
    }
  }
  // A sealed part that is not whole blocks, empty, or longer than a ktext
  // holds was not sealed by a KDC.
  // The first whole-block length past a ktext.
  constexpr unsigned kPast = (KTEXT_MAX / 8 + 1) * 8;
  // Whole blocks, so the multiple-of-8 rule cannot be what refuses it. If KTEXT_MAX is 1250, kPast
  // is (156 + 1) * 8 = 1256. The span in the table points into this vector, which has to outlive
  // the loop.
  std::vector<unsigned char> long_part(kPast);
  const struct {
    const char *what;
    std::span<const unsigned char> sealed;
  } sealed_cases[] = {
      {"one byte short", reply.sealed.first(reply.sealed.size() - 1)},
      {"empty", reply.sealed.first(0)},
      {"a block past a ktext", long_part},
  };
  des_schedule sched;
  ASSERT_EQ(des_key_sched(kSession, sched), 0);
  for (const auto &c : sealed_cases) {
    SCOPED_TRACE(c.what);
    // A copy, because reply with its true sealed size is needed again below to find the length
    // field.
    KdcReply cut = reply;
    cut.sealed = c.sealed;
    // Nothing is filled in: malformed is a verdict on the sealed bytes themselves, whatever the
    // caller expected to find in them.
    krb::ReplyExpectation want;
    ReplySealedPart part;
    EXPECT_EQ(krb::open_kdc_reply(cut, kSession, sched, want, part),
              ReplyCheck::malformed);
  }

  // The reader refuses a stated sealed length beyond a ktext, even with the
  // bytes there.
  const size_t at = static_cast<size_t>(r.length) - reply.sealed.size() - 2;
  // Keeps the header up to and including the two length bytes. The sample reply is 194 bytes, so
  // at = 194 - 168 - 2 = 24 and 26 bytes are copied.
  std::vector<unsigned char> big(r.dat, r.dat + at + 2);
  // Learns the byte order from the message itself: 168 stored as 00 a8 is high byte first, as a8
  // 00 low byte first. The larger length is then written in the same order.
  const bool high_first = big[at] * 256u + big[at + 1] == reply.sealed.size();
  const unsigned k = kPast;
  big[high_first ? at : at + 1] = static_cast<unsigned char>(k >> 8);
  big[high_first ? at + 1 : at] = static_cast<unsigned char>(k & 0xff);
  // Supplies as many bytes as the length now claims. Without this the parser could refuse the
  // reply for being short, and the limit on the sealed length would go untested.
  big.resize(at + 2 + k);
  KdcReply too_big;
  EXPECT_EQ(krb::parse_kdc_reply(big.data(), big.size(), too_big),
            krb::Parse::malformed);
}

// Every flipped bit of a sealed reply, read and opened as a client does
// (read_kdc_answer, then open_kdc_reply with the clear fields checked): it
// is refused, or it is accepted with the very credential the KDC sealed (a
// flip in a clear field nobody checks, such as the expiry date). A flip in
// the sealed part garbles its last block, and with it the KDC's time.
TEST(KdcMessages, EveryFlippedBitOfAReplyIsRefusedOrHarmless) {
  const ktext good = sample_reply();
  const ReplySealedPart sealed = sample_part();
  des_schedule sched;
  ASSERT_EQ(des_key_sched(kSession, sched), 0);
  krb::ReplyExpectation want;
  want.check_clear = true;
  want.pname = "joe";
  want.pinst = "";
  want.prealm = "ABC.DE";
  want.time = 5;
  want.service = "parley";
  want.instance = "hosta";
  want.realm = "ABC.DE";
  // The client's clock agrees exactly with the KDC's, leaving the full 300 s margin. A garbled KDC
  // time has to land within 300 s of it to be accepted.
  want.now = sealed.kdc_time;
  int accepted = 0;
  for (int k = 0; k < good.length; ++k)
    for (unsigned bit = 1; bit < 0x100; bit <<= 1) {
      SCOPED_TRACE(::testing::Message() << "byte " << k << " bit " << bit);
      // A fresh copy for each flip, so that exactly one bit differs from the good reply.
      ktext r = good;
      r.dat[k] ^= static_cast<unsigned char>(bit);
      KdcReply reply;
      const krb::KdcAnswer a = krb::read_kdc_answer(krb::received(r), reply);
      if (a.kind != krb::KdcAnswer::Kind::reply) {
        // Whatever else the answer is taken for, a refusal or a malformed message, its status must
        // not read as success.
        EXPECT_NE(a.status, KRB_OK);
        continue;
      }
      ReplySealedPart part;
      if (krb::open_kdc_reply(reply, kSession, sched, want, part) !=
          krb::ReplyCheck::ok)
        continue;
      ++accepted;
      EXPECT_EQ(std::memcmp(part.session, sealed.session, 8), 0);
      EXPECT_EQ(part.life, sealed.life);
      EXPECT_EQ(part.kvno, sealed.kvno);
      EXPECT_EQ(part.kdc_time, sealed.kdc_time);
      // ASSERT, since the memcmp below uses this length and should not run on a wrong one.
      ASSERT_EQ(part.ticket_length, sealed.ticket_length);
      EXPECT_EQ(std::memcmp(part.ticket, sealed.ticket, sealed.ticket_length),
                0);
    }
  // The clear fields a client does not check: the ticket count (1 byte),
  // the expiry date (4) and the version of the client's key (1).
  EXPECT_EQ(accepted, 6 * 8);
}

TEST(KdcMessages, EveryTruncatedReplyIsRefused) {
  ktext r = sample_reply();
  // The header states 168 sealed bytes, so even the prefix of 193 bytes, complete but for its last
  // one, falls short of what it claims.
  for (int n = 0; n < r.length; ++n) {
    KdcReply back;
    EXPECT_EQ(krb::parse_kdc_reply(r.dat, static_cast<size_t>(n), back),
              krb::Parse::malformed)
        << n;
  }
}

TEST(KdcMessages, ReplyHeaderFaults) {
  ktext good = sample_reply();
  // E = 2 + 4 + 1 + 7 = 14; K at E + 10.
  struct Case {
    const char *what;
    // Offset of the byte to overwrite. E is where the texts end: 2 header bytes, "joe" with its
    // NUL, an empty instance, then the realm. Time (4), count (1), expiry (4) and key version (1)
    // follow, which puts K at 14 + 10 = 24.
    size_t at;
    unsigned char value;
    krb::Parse want = krb::Parse::malformed;
  } cases[] = {
      {"version 3", 0, 3, krb::Parse::bad_version},
      {"type byte 6", 1, 6, krb::Parse::bad_type},
      {"K one past the datagram", 24, 169},
      {"K past KTEXT_MAX", 25, 0x7f},
      {"text without its NUL", 5, 'x'},
  };
  for (const Case &c : cases) {
    ktext r = good;
    // The table's offsets for K assume the low byte comes first. On a host of the other order the
    // two halves trade places, and XOR with 1 maps 24 to 25 and back.
    if (HOST_BYTE_ORDER == 0 && (c.at == 24 || c.at == 25))
      r.dat[c.at ^ 1] = c.value;
    else
      r.dat[c.at] = c.value;
    if (std::strcmp(c.what, "K one past the datagram") == 0) r.dat[25] = 0;
    KdcReply back;
    EXPECT_EQ(krb::parse_kdc_reply(r.dat, static_cast<size_t>(r.length), back),
              c.want)
        << c.what;
  }
}

TEST(KdcMessages, SwappedReplyReadsK) {
  ktext r = sample_reply();
  // Flips the byte order bit, so the message claims to come from a host of the other order. K's
  // bytes must then be swapped too, or 168 would be read as 0xa800. The time and expiry are left
  // alone, as this test does not look at them.
  r.dat[1] ^= 1;
  std::swap(r.dat[24], r.dat[25]);
  KdcReply back;
  ASSERT_EQ(krb::parse_kdc_reply(r.dat, static_cast<size_t>(r.length), back),
            krb::Parse::ok);
  EXPECT_TRUE(back.swap);
  EXPECT_EQ(back.sealed.size(), 168u);
}

TEST(KdcMessages, ErrorReply) {
  KdcReply e;
  std::strcpy(e.pname, "joe");
  e.error_code = KDC_PRINCIPAL_UNKNOWN;
  std::strcpy(e.error_text, "Principal unknown");
  ktext out{};
  ASSERT_EQ(krb::build_err_reply(e, &out), KRB_OK);
  EXPECT_EQ(out.dat[1], 10 | HOST_BYTE_ORDER);
  KdcReply back;
  ASSERT_EQ(
      krb::parse_kdc_reply(out.dat, static_cast<size_t>(out.length), back),
      krb::Parse::ok);
  EXPECT_EQ(back.type, AUTH_MSG_ERR_REPLY);
  // Written as a number and not as the constant, which pins the value that travels on the wire.
  EXPECT_EQ(back.error_code, 8u);
  EXPECT_STREQ(back.error_text, "Principal unknown");
  // Without its text the reply is still an error reply.
  ASSERT_EQ(krb::parse_kdc_reply(out.dat, 2 + 4 + 1 + 1 + 8, back),
            krb::Parse::ok);
  EXPECT_EQ(back.error_code, 8u);
  // back still held "Principal unknown" from the parse before, so the parser must clear the text
  // when none arrives. The 16 bytes given end right after the error code: header 2, "joe" 4, two
  // empty texts, time 4, code 4.
  EXPECT_STREQ(back.error_text, "");
  // An error that names no error is not success.
  e.error_code = 0;
  // The builder accepts a zero code; it is the parser that refuses it, so the reading side does
  // not depend on a well-behaved sender.
  ASSERT_EQ(krb::build_err_reply(e, &out), KRB_OK);
  EXPECT_EQ(
      krb::parse_kdc_reply(out.dat, static_cast<size_t>(out.length), back),
      krb::Parse::malformed);
}

TEST(KdcMessages, InitialRequestRoundTripAndFaults) {
  krb::InitialRequest q;
  std::strcpy(q.pname, "joe");
  std::strcpy(q.prealm, "ABC.DE");
  q.time = 700000123;
  q.life = 96;
  std::strcpy(q.sname, "krbtgt");
  std::strcpy(q.sinst, "ABC.DE");
  ktext out{};
  ASSERT_EQ(krb::build_initial_request(q, &out), KRB_OK);
  EXPECT_EQ(out.dat[1], 2 | HOST_BYTE_ORDER);
  krb::InitialRequest back;
  ASSERT_EQ(krb::parse_initial_request(out.dat, static_cast<size_t>(out.length),
                                       back),
            krb::Parse::ok);
  EXPECT_STREQ(back.pname, "joe");
  EXPECT_EQ(back.time, 700000123u);
  EXPECT_EQ(back.life, 96);
  EXPECT_STREQ(back.sinst, "ABC.DE");
  // The last field is a text, so a request cut by a single byte has lost its closing NUL and is
  // refused like the shorter ones.
  for (int n = 1; n < out.length; ++n)
    EXPECT_EQ(krb::parse_initial_request(out.dat, static_cast<size_t>(n), back),
              krb::Parse::malformed)
        << n;
  // The rest of the message is still valid, so the version byte alone decides, and it has its own
  // result, distinct from malformed.
  out.dat[0] = 5;
  EXPECT_EQ(krb::parse_initial_request(out.dat, static_cast<size_t>(out.length),
                                       back),
            krb::Parse::bad_version);
}

TEST(KdcMessages, TgsRequestSplitsAtTheApplicationRequest) {
  // Header, kvno, realm "R", T = 8, A = 8, ticket, authenticator, then the
  // tail: time_ws, lifetime 96, "svc", "host".
  const unsigned char req[] = {
      4,   static_cast<unsigned char>(6 | HOST_BYTE_ORDER),
      1,   'R',
      0,   8,
      8,   1,
      2,   3,
      4,   5,
      6,   7,
      8,   9,
      10,  11,
      12,  13,
      14,  15,
      16,  0,
      0,   0,
      0,   0x60,
      's', 'v',
      'c', 0,
      'h', 'o',
      's', 't',
      0};
  size_t ap_len = 0;
  krb::TgsRequestTail tail;
  ASSERT_EQ(krb::parse_tgs_request(req, sizeof req, ap_len, tail),
            krb::Parse::ok);
  // The application request ends where the tail begins: header 2, kvno 1, "R" with its NUL 2, the
  // two length bytes, then 8 of ticket and 8 of authenticator, 23 in all. The tail starts with the
  // four bytes of time_ws.
  EXPECT_EQ(ap_len, 23u);
  EXPECT_EQ(tail.life, 96);
  EXPECT_STREQ(tail.sname, "svc");
  EXPECT_STREQ(tail.sinst, "host");
  // Covers cuts inside the application request as well as in the tail; at 36 of the 37 bytes just
  // the final NUL of "host" is absent.
  for (size_t n = 0; n < sizeof req; ++n)
    EXPECT_NE(krb::parse_tgs_request(req, n, ap_len, tail), krb::Parse::ok)
        << n;
}

// The bytes a peer of the same protocol reads, laid out by hand: integers
// in the sender's (here the host's) order, texts with their NUL.
struct Bytes {
  std::vector<unsigned char> v;
  // Each method appends and returns the object, so a message is written as one chain in wire
  // order.
  Bytes &u8(unsigned x) {
    v.push_back(static_cast<unsigned char>(x));
    return *this;
  }
  Bytes &n(std::uint32_t x, size_t size) {  // host order, 2 or 4 bytes
    unsigned char b[4];
    if (size == 2) {
      // Narrowed before copying: on a high-byte-first host the first two bytes of the 32-bit value
      // would be its upper half. Sizes other than 2 are copied as 4 bytes, and b has room for no
      // more.
      const auto h = static_cast<std::uint16_t>(x);
      std::memcpy(b, &h, 2);
    } else {
      std::memcpy(b, &x, 4);
    }
    v.insert(v.end(), b, b + size);
    return *this;
  }
  Bytes &text(const char *s) {
    // The + 1 takes in the NUL, so an empty text still adds one byte, as an empty instance does on
    // the wire.
    v.insert(v.end(), s, s + std::strlen(s) + 1);
    return *this;
  }
  Bytes &raw(const void *p, size_t size) {
    const auto *c = static_cast<const unsigned char *>(p);
    v.insert(v.end(), c, c + size);
    return *this;
  }
};

// Copies n bytes without comparing n with k.length; callers pass the length they expect or have
// just built.
std::vector<unsigned char> bytes_of(const ktext &k, size_t n) {
  return {k.dat, k.dat + n};
}

TEST(KdcMessages, ClearLayoutsAreThePeersBytes) {
  // Combined with the type in each message's second byte, so the expected bytes hold on hosts of
  // either order.
  const unsigned o = HOST_BYTE_ORDER;
  ktext out{};

  krb::InitialRequest q;
  std::strcpy(q.pname, "joe");
  std::strcpy(q.pinst, "adm");
  std::strcpy(q.prealm, "ABC.DE");
  q.time = 700000123;
  q.life = 96;
  std::strcpy(q.sname, "krbtgt");
  std::strcpy(q.sinst, "ABC.DE");
  ASSERT_EQ(krb::build_initial_request(q, &out), KRB_OK);
  Bytes req;
  req.u8(4).u8(2 | o).text("joe").text("adm").text("ABC.DE");
  req.n(700000123, 4).u8(96).text("krbtgt").text("ABC.DE");
  EXPECT_EQ(bytes_of(out, static_cast<size_t>(out.length)), req.v);

  ktext sealed{};
  sealed.length = 8;
  // Filler that is not real ciphertext; the builder is expected to place the sealed bytes
  // unchanged behind their length.
  std::memset(sealed.dat, 0xee, 8);
  KdcReply head;
  std::strcpy(head.pname, "joe");
  std::strcpy(head.prealm, "ABC.DE");
  head.time = 0x01020304;
  head.exp_date = 0x05060708;
  head.kvno = 9;
  ASSERT_EQ(krb::build_kdc_reply(head, sealed, &out), KRB_OK);
  Bytes reply;
  reply.u8(4).u8(4 | o).text("joe").text("").text("ABC.DE");
  // After the echoed time come the ticket count, which the builder sets to 1, the expiry date, the
  // key version and the sealed length in 2 bytes.
  reply.n(0x01020304, 4).u8(1).n(0x05060708, 4).u8(9).n(8, 2);
  reply.raw(sealed.dat, 8);
  EXPECT_EQ(bytes_of(out, static_cast<size_t>(out.length)), reply.v);

  // Reuses head, so the names and time carry over, while the expiry and key version set above must
  // not appear in an error reply.
  head.error_code = KDC_PRINCIPAL_UNKNOWN;
  std::strcpy(head.error_text, "Principal unknown");
  ASSERT_EQ(krb::build_err_reply(head, &out), KRB_OK);
  Bytes err;
  err.u8(4).u8(10 | o).text("joe").text("").text("ABC.DE");
  err.n(0x01020304, 4).n(KDC_PRINCIPAL_UNKNOWN, 4).text("Principal unknown");
  EXPECT_EQ(bytes_of(out, static_cast<size_t>(out.length)), err.v);

  // The ticket and the reply's sealed part, unsealed.
  const TicketContents t = sample_ticket();
  ASSERT_EQ(krb::seal_ticket(t, kKey, &out), KRB_OK);
  unseal(out, kKey);
  Bytes tkt;  // the address as it lies in memory, network order
  tkt.u8(o).text("joe").text("").text("ABC.DE").raw(&t.address, 4);
  tkt.raw(kSession, 8).u8(96).n(700000123, 4).text("parley").text("hosta");
  // Grows the 43 bytes to the sealed 48 with zeros, which also requires the builder to pad with
  // zeros and not with leftover memory.
  tkt.v.resize(48, 0);
  EXPECT_EQ(bytes_of(out, 48), tkt.v);

  ASSERT_EQ(krb::seal_reply_part(sample_part(), kSession, &out), KRB_OK);
  unseal(out, kSession);
  // Rebuilt by hand instead of being taken from sample_part, so that the expected bytes do not
  // come from the structure under test.
  unsigned char ticket[130];
  for (int i = 0; i < 130; ++i) ticket[i] = static_cast<unsigned char>(i);
  Bytes part;
  part.raw(kSession, 8).text("parley").text("hosta").text("ABC.DE");
  part.u8(255).u8(200).u8(130).raw(ticket, 130).n(0x11223344, 4);
  part.v.resize(168, 0);
  EXPECT_EQ(bytes_of(out, 168), part.v);
}

TEST(KdcMessages, AuthenticatorLayout) {
  krb::Authenticator a;
  std::strcpy(a.pname, "joe");
  std::strcpy(a.prealm, "ABC.DE");
  a.checksum = 42;
  a.time_5ms = 123;
  a.time_sec = 700000123;
  ktext out{};
  ASSERT_EQ(krb::build_authenticator(a, &out), KRB_OK);
  EXPECT_EQ(out.length, 24);  // 4 + 1 + 7 + 4 + 1 + 4 = 21, padded
  krb::Authenticator back;
  // The layout has no byte order flag of its own, so the caller passes the order in; parse_ticket,
  // in contrast, reports it. No unseal is needed, as build_authenticator leaves its output in
  // clear.
  ASSERT_EQ(krb::parse_authenticator(out.dat, 24, false, back), krb::Parse::ok);
  EXPECT_EQ(back.checksum, 42u);
  EXPECT_EQ(back.time_sec, 700000123u);
  ASSERT_EQ(krb::parse_authenticator(out.dat, 24, true, back), krb::Parse::ok);
  EXPECT_EQ(back.checksum, krb::wire::bswap32(42));
  // The fields take 21 bytes, so 20 cuts the last byte of time_sec.
  EXPECT_EQ(krb::parse_authenticator(out.dat, 20, false, back),
            krb::Parse::malformed);
}

}  // namespace
