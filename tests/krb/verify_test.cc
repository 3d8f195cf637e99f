// Request verification: requests built field by field, a service key table
// written by the test, and the key cache across requests.
#include "verify.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "kdc_messages.h"
#include "krb.h"
#include "platform.h"
#include "support/env_fixture.h"
#include "support/test_kdc.h"
#include "wire.h"

namespace {

using parley::test::EnvFixture;
using parley::test::TestRealm;

constexpr uint32_t kClient = 0x0100007f;  // 127.0.0.1 in network order

// Everything a test may alter before build() turns it into bytes. `key` has no initializer, so
// start from default_fields(), which sets it.
struct RequestFields {
  des_cblock key;  // the service key that seals the ticket
  uint8_t kvno = 1;
  std::string realm = "ABC.DE";
  krb::TicketContents t;
  krb::Authenticator a;
  // The message type sits above the lowest bit, which tells the sender's byte order: 6 is type 3
  // shifted left by one.
  int16_t type_byte = 6 | HOST_BYTE_ORDER;
  // Added to the length bytes only. The ticket and authenticator are still written whole, so the
  // request's real size does not change.
  int t_len_delta = 0, a_len_delta = 0;  // lie about the lengths
};

// A request that the fixture's table accepts: ticket and authenticator name the same client and
// carry the same time, and the key is the one in the table's first record. Each case then spoils
// one thing, so a refusal can be traced to it.
RequestFields default_fields() {
  RequestFields p;
  TestRealm::key_from("parley-key", p.key);
  const auto now = static_cast<uint32_t>(plat_time());
  std::strcpy(p.t.pname, "joe");
  std::strcpy(p.t.prealm, "ABC.DE");
  p.t.address = kClient;
  TestRealm::key_from("session", p.t.session);
  p.t.life = 96;
  p.t.time_sec = now;
  std::strcpy(p.t.sname, "parley");
  std::strcpy(p.t.sinst, "hosta");
  std::strcpy(p.a.pname, "joe");
  std::strcpy(p.a.prealm, "ABC.DE");
  p.a.checksum = 42;
  p.a.time_sec = now;
  return p;
}

// Works in the order a client would: the ticket is sealed under the service key, then the
// authenticator is encrypted in place under the session key inside that ticket. With the default
// realm, the version, type and key version are bytes 0 to 2, the realm and its NUL bytes 3 to 9,
// the two lengths bytes 10 and 11, and the ticket starts at 12. The byte tests below rely on these
// offsets.
ktext build(const RequestFields &p) {
  ktext tkt{}, auth{};
  EXPECT_EQ(krb::seal_ticket(p.t, p.key, &tkt), KRB_OK);
  EXPECT_EQ(krb::build_authenticator(p.a, &auth), KRB_OK);
  des_schedule s;
  EXPECT_EQ(des_key_sched(p.t.session, s), 0);
  // The session key serves as the initial vector too, and the last argument, 1, means encrypt.
  des_pcbc_encrypt(auth.dat, auth.dat, auth.length, s, p.t.session, 1);
  ktext r{};
  krb::wire::Writer w(r.dat, sizeof r.dat);
  w.u8(4);
  w.u8(static_cast<uint8_t>(p.type_byte));
  w.u8(p.kvno);
  w.text(p.realm.c_str());
  w.u8(static_cast<uint8_t>(tkt.length + p.t_len_delta));
  w.u8(static_cast<uint8_t>(auth.length + p.a_len_delta));
  w.bytes(tkt.dat, static_cast<size_t>(tkt.length));
  w.bytes(auth.dat, static_cast<size_t>(auth.length));
  r.length = static_cast<int16_t>(w.size());
  return r;
}

// One table record: three texts each ended by a NUL, one byte of key version, then the 8 key
// bytes. The default hosta record takes 7 + 6 + 7 + 1 + 8 = 29 bytes.
std::string srvtab_record(const char *service, const char *instance,
                          const char *realm, uint8_t kvno,
                          const des_cblock key) {
  std::string s;
  s += service;
  s += '\0';
  s += instance;
  s += '\0';
  s += realm;
  s += '\0';
  s += static_cast<char>(kvno);
  // The count is given because key bytes may be zero, and a text append would stop there.
  s.append(reinterpret_cast<const char *>(key), 8);
  return s;
}

class Verify : public ::testing::Test {
 protected:
  // The two records share the service but differ in instance, realm, version and key, so a test
  // can tell from the instance and the status which one was used.
  void SetUp() override {
    RequestFields p = default_fields();
    TestRealm::key_from("other-key", key2_);
    srvtab_ = env_.write_file(
        "srvtab", srvtab_record("parley", "hosta", "ABC.DE", 1, p.key) +
                      srvtab_record("parley", "hostb", "XYZ", 2, key2_));
  }
  int16_t verify(const ktext &r, uint32_t from = kClient,
                 const char *fn = nullptr) {
    // krb_rd_req writes the instance it found over the "*", so the wildcard must be put back
    // before each call. Otherwise a second call would ask for the first one's host.
    std::strcpy(inst_, "*");
    ad_ = auth_dat{};
    // A null `fn` picks the fixture's table, while "" is passed on and means the library's
    // default. To pass a null table name, call krb_rd_req directly.
    return krb_rd_req(&r, "parley", inst_, from, &ad_,
                      fn ? fn : srvtab_.c_str());
  }
  EnvFixture env_;
  std::string srvtab_;
  des_cblock key2_;
  char inst_[NAME_SZ];
  auth_dat ad_;
};

TEST_F(Verify, AcceptsAndFillsTheRecord) {
  RequestFields p = default_fields();
  ASSERT_EQ(verify(build(p)), KRB_OK);
  EXPECT_STREQ(inst_, "hosta");
  EXPECT_STREQ(ad_.pname, "joe");
  EXPECT_STREQ(ad_.pinst, "");
  EXPECT_STREQ(ad_.prealm, "ABC.DE");
  EXPECT_EQ(ad_.checksum, 42u);
  EXPECT_EQ(ad_.address, kClient);
  EXPECT_EQ(std::memcmp(ad_.session, p.t.session, 8), 0);
  EXPECT_EQ(ad_.life, 96);
  EXPECT_EQ(ad_.time_sec, p.t.time_sec);
  EXPECT_EQ(ad_.k_flags & 1, HOST_BYTE_ORDER);
  EXPECT_EQ(ad_.reply.length, 0);
  // The default table: "" means $ETC/srvtab.
  EXPECT_EQ(verify(build(p), kClient, ""), KRB_OK);
}

TEST_F(Verify, TraceLinesGoToTheLog) {
  set_logfile("/var/log/kerberos.log");  // moved into the fixture by KERBEROS
  krb_ap_req_debug = 1;
  RequestFields p = default_fields();
  // One second past the 300 allowed. The time check comes late, so the request leaves the trace of
  // the steps before it as well as the "Time out of range" line.
  p.a.time_sec -= 301;
  EXPECT_EQ(verify(build(p)), RDREQ_TIME_SKEW);
  // The switch is global to the library, so it is cleared before any assertion can leave the test.
  krb_ap_req_debug = 0;
  std::FILE *f = std::fopen(env_.path("kerberos.log").c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string log;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f)) log += buf;
  std::fclose(f);
  // The ticket's fields take 43 bytes, padded to whole 8-byte blocks: 48. The address 16777343 is
  // kClient, 0x0100007f, printed in decimal.
  for (const char *line :
       {"ticket->length: 48\n", "Ticket Contents.\n", " Aname:   joe.ABC.DE\n",
        " Service: parley.hosta\n", "About to decrypt authenticator\n",
        "Done.\n", "Pname:   joe joe\n", "Realm:   ABC.DE ABC.DE\n",
        "Address: 16777343 16777343\n", "Time out of range: "})
    EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
}

TEST_F(Verify, RefusesEachFaultWithItsStatus) {
  using Edit = std::function<void(RequestFields &)>;
  // `edit` spoils the default fields before the request is built; `from` is the address the
  // verifier is told, where 0 skips the address test. The default ticket is 48 bytes and the
  // authenticator 24, so a ticket delta of 1 + 24 claims 73 bytes where 72 are left. A life unit
  // is 300 s: life 96 gives 28800 s, and the last second still counts as valid.
  struct Case {
    const char *what;
    Edit edit;
    int16_t status;
    uint32_t from = kClient;
  } cases[] = {
      {"mutual type byte 9",
       [](RequestFields &p) { p.type_byte = 8 | HOST_BYTE_ORDER; }, KRB_OK},
      {"type byte 10", [](RequestFields &p) { p.type_byte = 10; },
       RDREQ_BAD_MSG_TYPE},
      {"ticket one byte past the end",
       [](RequestFields &p) { p.t_len_delta = 1 + 24; }, RDREQ_MODIFIED},
      {"authenticator one byte past the end",
       [](RequestFields &p) { p.a_len_delta = 1; }, RDREQ_MODIFIED},
      {"ticket length not whole blocks",
       [](RequestFields &p) { p.t_len_delta = -1; }, RDREQ_UNDECODABLE},
      {"authenticator length not whole blocks",
       [](RequestFields &p) { p.a_len_delta = -1; }, RDREQ_MODIFIED},
      {"other client name",
       [](RequestFields &p) { std::strcpy(p.a.pname, "eve"); },
       RDREQ_INCONSISTENT},
      {"other client instance",
       [](RequestFields &p) { std::strcpy(p.a.pinst, "x"); },
       RDREQ_INCONSISTENT},
      {"other client realm",
       [](RequestFields &p) { std::strcpy(p.a.prealm, "X"); },
       RDREQ_INCONSISTENT},
      {"empty ticket realm", [](RequestFields &p) { p.t.prealm[0] = '\0'; },
       RDREQ_INCONSISTENT},
      {"empty ticket realm, authenticator says YOUR_KRB.RE.ALM",
       [](RequestFields &p) {
         // An empty ticket realm is compared as if it were this fixed name. The case above, where
         // the authenticator keeps ABC.DE, is therefore refused.
         p.t.prealm[0] = '\0';
         std::strcpy(p.a.prealm, "YOUR_KRB.RE.ALM");
       },
       KRB_OK},
      {"other address", [](RequestFields &) {}, RDREQ_BAD_ADDRESS, 0x0200007f},
      {"address test skipped", [](RequestFields &p) { p.t.address = 5; },
       KRB_OK, 0},
      {"authenticator 300 s ahead",
       [](RequestFields &p) { p.a.time_sec += 300; }, KRB_OK},
      {"authenticator 300 s behind",
       [](RequestFields &p) { p.a.time_sec -= 300; }, KRB_OK},
      {"authenticator 301 s ahead",
       [](RequestFields &p) { p.a.time_sec += 301; }, RDREQ_TIME_SKEW},
      {"authenticator 301 s behind",
       [](RequestFields &p) { p.a.time_sec -= 301; }, RDREQ_TIME_SKEW},
      {"issued 300 s ahead", [](RequestFields &p) { p.t.time_sec += 300; },
       KRB_OK},
      {"issued 301 s ahead", [](RequestFields &p) { p.t.time_sec += 301; },
       RDREQ_NOT_YET_VALID},
      {"issued 28800 s ago, life 96",
       [](RequestFields &p) { p.t.time_sec -= 28800; }, KRB_OK},
      {"issued 28801 s ago, life 96",
       [](RequestFields &p) { p.t.time_sec -= 28801; }, RDREQ_EXPIRED},
      {"issued 76500 s ago, life 255",
       [](RequestFields &p) {
         // 255 * 300 = 76500 s. The life must be read as an unsigned byte; taken as signed, 255
         // would be -1.
         p.t.life = 255;
         p.t.time_sec -= 76500;
       },
       KRB_OK},
      {"issued 76501 s ago, life 255",
       [](RequestFields &p) {
         p.t.life = 255;
         p.t.time_sec -= 76501;
       },
       RDREQ_EXPIRED},
      {"ticket sealed under another key",
       [](RequestFields &p) { TestRealm::key_from("wrong", p.key); },
       0 /*any*/},
      {"no record for the key version", [](RequestFields &p) { p.kvno = 9; },
       RDREQ_UNDECODABLE},
      {"realm of 20 characters",
       [](RequestFields &p) { p.realm = std::string(20, 'R'); },
       RDREQ_MODIFIED},
  };
  for (const Case &c : cases) {
    // The request is stamped from the clock and judged by it a moment later. If the second turned
    // over in between, an authenticator 300 s behind would become 301 s behind and the case would
    // fail.
    parley::test::settle_clock();
    RequestFields p = default_fields();
    c.edit(p);
    const int16_t got = verify(build(p), c.from);
    // Unsealing with the wrong key gives bytes that depend on the session's content and times, so
    // which check refuses them first is not fixed. Only the refusal is tested, and the row's
    // status is not read.
    if (std::strcmp(c.what, "ticket sealed under another key") == 0)
      EXPECT_NE(got, KRB_OK) << c.what;
    else
      EXPECT_EQ(got, c.status) << c.what;
  }
}

TEST_F(Verify, RefusesMalformedRequestBytes) {
  const ktext good = build(default_fields());
  ktext r = good;
  r.length = 0;
  EXPECT_EQ(verify(r), RDREQ_MODIFIED);
  r = good;
  r.dat[0] = 3;
  EXPECT_EQ(verify(r), RDREQ_BAD_VERSION);
  // Every truncation of a good request is refused, and the realm running
  // past the message as well.
  for (int n = 1; n < good.length; ++n) {
    r = good;
    r.length = static_cast<int16_t>(n);
    // The status depends on which field the cut falls in, so only the refusal is checked.
    EXPECT_NE(verify(r), KRB_OK) << n;
  }
  r = good;
  // Three header bytes and two of the realm. The old realm's NUL still lies in the buffer at
  // offset 9, so a parser that searched past the message's length would find it and go on.
  r.length = 5;
  std::memcpy(r.dat + 3, "AB", 2);  // no NUL within the 5 bytes
  EXPECT_EQ(verify(r), RDREQ_MODIFIED);
  // Every flipped byte stays within the request (the sanitizers watch);
  // one in the version, type or length bytes is always refused.
  for (int i = 0; i < good.length; ++i) {
    for (unsigned char x : {0x01, 0x80, 0xff}) {
      r = good;
      r.dat[i] ^= x;
      const int16_t st = verify(r);
      // Offset 0 is the version, 1 the type, 10 and 11 the lengths. Other flips may be accepted:
      // key version 1 flipped by 0x01 becomes 0, which matches a record of any version.
      if (i <= 1 || i == 10 || i == 11) {
        EXPECT_NE(st, KRB_OK) << i << " " << int{x};
      }
    }
  }
  // An authenticator whose texts have no NUL within it.
  RequestFields p = default_fields();
  // Nineteen characters leave the last byte for the NUL, so the builder still takes these names.
  // The authenticator is 60 bytes of texts and 9 of numbers, padded to 72, and 72 - 64 leaves 8
  // bytes, all of them 'a'.
  std::memset(p.a.pname, 'a', 19);
  std::memset(p.a.pinst, 'b', 19);
  std::memset(p.a.prealm, 'c', 19);
  p.a_len_delta = -64;  // keeps only the first 8-byte block
  EXPECT_EQ(verify(build(p)), RDREQ_MODIFIED);
}

TEST_F(Verify, KeyVersionAndWildcardChooseTheRecord) {
  RequestFields p = default_fields();
  // key version 2 is hostb's record, under another key.
  p.kvno = 2;
  std::memcpy(p.key, key2_, 8);
  ASSERT_EQ(verify(build(p)), KRB_OK);
  EXPECT_STREQ(inst_, "hostb") << "a record's realm is not compared";
  // Version 0 matches any record of the service, so the first in the table, hosta's, is taken, and
  // the request must be sealed under its key.
  p.kvno = 0;
  std::memcpy(p.key, default_fields().key, 8);
  ASSERT_EQ(verify(build(p)), KRB_OK);
  EXPECT_STREQ(inst_, "hosta");
}

TEST_F(Verify, TableKeysThatFailTheSchedule) {
  const des_cblock even = {0, 0, 0, 0, 0, 0, 0, 0};
  // Each byte has odd parity, so this key passes the parity check, but it is one of the known DES
  // weak keys and is refused with -2 instead of -1. krb_rd_req hands on the schedule's own status.
  const des_cblock weak = {1, 1, 1, 1, 1, 1, 1, 1};
  RequestFields p = default_fields();
  env_.write_file("bad", srvtab_record("parley", "hosta", "R", 1, even) +
                             srvtab_record("parley", "hosta", "R", 2, weak));
  const std::string bad = env_.path("bad");
  EXPECT_EQ(verify(build(p), kClient, bad.c_str()), -1);
  p.kvno = 2;
  EXPECT_EQ(verify(build(p), kClient, bad.c_str()), -2);
  EXPECT_EQ(verify(build(p), kClient, env_.path("none").c_str()),
            RDREQ_UNDECODABLE);
}

TEST_F(Verify, FailedRefillLeavesNoKeyForTheOldIdentity) {
  // kvno 1: the good key; kvno 2 of the same service: a key the schedule
  // refuses.
  RequestFields p = default_fields();
  const des_cblock even = {0, 0, 0, 0, 0, 0, 0, 0};
  env_.write_file("tab",
                  srvtab_record("parley", "hosta", "ABC.DE", 1, p.key) +
                      srvtab_record("parley", "hosta", "ABC.DE", 2, even));
  const std::string tab = env_.path("tab");
  // Names the instance outright instead of using "*", so that the two requests differ only in key
  // version, and the version alone must tell the cache that its key does not fit.
  auto with_instance = [&](const RequestFields &q) {
    std::strcpy(inst_, "hosta");
    ktext r = build(q);
    return krb_rd_req(&r, "parley", inst_, kClient, &ad_, tab.c_str());
  };
  ASSERT_EQ(with_instance(p), KRB_OK);
  RequestFields q = p;
  q.kvno = 2;
  // The refill fails after the kept kvno 1 key has been given up. If the cache still claimed to
  // hold kvno 1, the next request would be checked with the wrong key or none.
  EXPECT_EQ(with_instance(q), -1);
  EXPECT_EQ(with_instance(p), KRB_OK) << "verified with the kvno 1 key";
  // A key set directly is not taken for the table's.
  krb_set_key(reinterpret_cast<const char *>(key2_), 0);
  EXPECT_EQ(with_instance(p), KRB_OK);
}

TEST_F(Verify, KeySetDirectlyWithoutATable) {
  RequestFields p = default_fields();
  // The second argument tells how to read the first: 0 for 8 raw key bytes, 1 for a password to be
  // turned into a key. The null table name below makes krb_rd_req use this key.
  ASSERT_EQ(krb_set_key(reinterpret_cast<const char *>(p.key), 0), 0);
  std::strcpy(inst_, "hosta");
  ktext r = build(p);
  EXPECT_EQ(krb_rd_req(&r, "parley", inst_, kClient, &ad_, nullptr), KRB_OK);
  // From a password: the same key as string-to-key gives.
  ASSERT_EQ(krb_set_key("parley-key", 1), 0);
  EXPECT_EQ(krb_rd_req(&r, "parley", inst_, kClient, &ad_, nullptr), KRB_OK);
  const des_cblock even = {0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(krb_set_key(reinterpret_cast<const char *>(even), 0), -1);
}

// The pure check judges times by the clock it is given: a request made for
// a moment long past is accepted at that moment, whatever the real clock.
TEST(RequestCheck, JudgesTimesByTheGivenClock) {
  // Any fixed moment would do; both times in each request are set relative to it, so the current
  // time from default_fields() plays no part.
  const uint32_t then = 700000123;
  struct Case {
    const char *what;
    int64_t auth_shift, issue_shift;
    int16_t status;
  } cases[] = {
      {"at that moment", 0, 0, KRB_OK},
      {"authenticator 301 s ahead", 301, 0, RDREQ_TIME_SKEW},
      {"authenticator 300 s behind", -300, 0, KRB_OK},
      {"issued 301 s ahead", 0, 301, RDREQ_NOT_YET_VALID},
      {"issued 28800 s before, life 96", 0, -28800, KRB_OK},
      {"issued 28801 s before, life 96", 0, -28801, RDREQ_EXPIRED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RequestFields p = default_fields();
    // The shifts are 64-bit and signed, so a negative one is subtracted before the sum is
    // narrowed: 700000123 - 28800 = 699971323.
    p.a.time_sec = static_cast<uint32_t>(then + c.auth_shift);
    p.t.time_sec = static_cast<uint32_t>(then + c.issue_shift);
    const ktext r = build(p);
    des_schedule s;
    ASSERT_EQ(des_key_sched(p.key, s), 0);
    auth_dat ad{};
    // No table or cache takes part here: the key, its schedule, the clock and the sender's address
    // all come from the caller.
    EXPECT_EQ(krb::check_request(r.dat, static_cast<size_t>(r.length), p.key, s,
                                 then, kClient, ad),
              c.status);
    if (c.status == KRB_OK) {
      EXPECT_STREQ(ad.pname, "joe");
      EXPECT_EQ(ad.checksum, 42u);
    }
  }
}

TEST_F(Verify, DecompTicketRefusesLongNames) {
  RequestFields p = default_fields();
  des_schedule s;
  ASSERT_EQ(des_key_sched(p.key, s), 0);
  // Takes the ticket by value, so whatever decomp_ticket does to the bytes, `t` stays sealed for
  // the cases that follow.
  auto decomp = [&](ktext t) {
    unsigned char flags;
    char pn[NAME_SZ], pi[NAME_SZ], pr[NAME_SZ], sn[NAME_SZ], si[NAME_SZ];
    uint32_t addr, issued;
    des_cblock session;
    int16_t life;
    return decomp_ticket(&t, &flags, pn, pi, pr, &addr, session, &life, &issued,
                         sn, si, p.key, s);
  };
  // The builder refuses long names, so the long one is laid out by hand.
  ktext t{};
  ASSERT_EQ(krb::seal_ticket(p.t, p.key, &t), KRB_OK);
  EXPECT_EQ(decomp(t), KRB_OK);
  ktext raw{};
  // 64 is a whole number of blocks and the bytes are sealed under the right key, so it is the name
  // and not the length that must be refused. Byte 0 is the flags and the name starts at byte 1.
  raw.length = 64;
  raw.dat[0] = 1;
  std::memset(raw.dat + 1, 'n', 30);  // a client name of 30 characters
  des_pcbc_encrypt(raw.dat, raw.dat, 64, s, p.key, 1);
  EXPECT_EQ(decomp(raw), KRB_GENERIC_FAILURE);
  // Lengths that are not whole blocks, or that reach past the buffer, are
  // refused before anything is unsealed (the sanitizers watch the buffer).
  struct Case {
    // Each length should fail one test alone where it can: (KTEXT_MAX / 8 + 2) * 8 and -8 are both
    // whole blocks, so the block test does not catch them and the range test must.
    const char *what;
    int length;
  } cases[] = {
      {"a good ticket and one byte more", t.length + 1},
      {"not whole blocks", 12},
      {"one block past the buffer", (KTEXT_MAX / 8 + 2) * 8},
      {"negative", -8},
  };
  for (const Case &c : cases) {
    ktext bad = t;
    bad.length = c.length;
    EXPECT_EQ(decomp(bad), KRB_GENERIC_FAILURE) << c.what;
  }
  // A negative length taken for a huge one would leave the bytes unsealed
  // and read them as they are: here an already unsealed ticket.
  ktext open = t;
  // The last argument, 0, decrypts, so `open` holds readable fields. If the unsealing were
  // skipped, they would parse and give KRB_OK, which is how this case would show the mistake.
  des_pcbc_encrypt(open.dat, open.dat, t.length, s, p.key, 0);
  open.length = -static_cast<int16_t>(t.length);
  EXPECT_EQ(decomp(open), KRB_GENERIC_FAILURE);
}

}  // namespace
