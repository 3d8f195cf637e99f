// The ticket file's parsers on bytes in hand: a record read back whole,
// every cut of it (more to come, or the end of the file), and the fields
// that damage it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "krb.h"
#include "support/env_fixture.h"
#include "ticket_file.h"

namespace {

using krb::TfParse;
using parley::test::TicketFileBytes;

const unsigned char kKey[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// Only the service, realm and ticket vary, since those are what the damage cases spoil. The
// instance, key, lifetime, version and issue time are fixed, so the read-back test can compare
// them with literals.
std::string record(std::string_view service = "krbtgt",
                   std::string_view realm = "LAB.REALM",
                   std::string_view ticket = std::string(56, 't')) {
  return TicketFileBytes()
      .record(service, "LAB.REALM", realm, kKey, 96, 3, ticket, 1700000000)
      .str();
}

// The span only points into `s`. A temporary such as r + "next" lasts to the end of the full
// expression, so the result may go straight to a parser but must not be kept.
std::span<const unsigned char> bytes(const std::string &s) {
  return {reinterpret_cast<const unsigned char *>(s.data()), s.size()};
}

TEST(TicketFileParse, RecordReadsBackWhole) {
  const std::string r = record();
  credentials c{};
  std::size_t used = 0;
  // The trailing "next" shows that the parser stops at the record's own end: `used` must be
  // r.size(), not the size of the input.
  ASSERT_EQ(krb::parse_tf_record(bytes(r + "next"), true, c, used),
            TfParse::ok);
  EXPECT_EQ(used, r.size());
  EXPECT_STREQ(c.service, "krbtgt");
  EXPECT_STREQ(c.instance, "LAB.REALM");
  EXPECT_STREQ(c.realm, "LAB.REALM");
  EXPECT_EQ(std::memcmp(c.session, kKey, 8), 0);
  EXPECT_EQ(c.lifetime, 96);
  EXPECT_EQ(c.kvno, 3);
  EXPECT_EQ(c.ticket_st.length, 56);
  EXPECT_EQ(c.issue_date, 1700000000);
}

// Cut inside the names the list is over; inside the fixed fields or the
// ticket the record is damaged. With more to come, every cut waits.
TEST(TicketFileParse, EveryCutWaitsOrEndsOrIsDamage) {
  const std::string r = record();
  // sizeof counts each NUL, so this is 7 + 10 + 10 = 27. A cut at 26 lacks only the realm's NUL
  // and still counts as the end; a cut at 27 holds all three names and nothing after them, which
  // is damage.
  const std::size_t names = sizeof "krbtgt" + 2 * sizeof "LAB.REALM";
  for (std::size_t k = 0; k < r.size(); ++k) {
    SCOPED_TRACE(k);
    const std::string cut = r.substr(0, k);
    credentials c{};
    std::size_t used = 0;
    EXPECT_EQ(krb::parse_tf_record(bytes(cut), false, c, used),
              TfParse::need_more);
    EXPECT_EQ(krb::parse_tf_record(bytes(cut), true, c, used),
              k < names ? TfParse::end : TfParse::bad);
  }
}

TEST(TicketFileParse, DamagedRecords) {
  std::string ticket_len_0 = record("krbtgt", "LAB.REALM", "");
  const struct {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"an empty service", record("", "LAB.REALM")},
      {"an empty realm", record("krbtgt", "")},
      {"a service of 19 bytes without its NUL", record(std::string(19, 's'))},
      {"a ticket length of 0", ticket_len_0},
      {"a ticket length past KTEXT_MAX",
       record("krbtgt", "LAB.REALM", std::string(KTEXT_MAX + 1, 't'))},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    credentials cred{};
    std::size_t used = 0;
    // Damage must be reported even while more bytes may come: no later byte can repair these
    // records, and need_more would make a reader wait for nothing.
    for (const bool final : {false, true})
      EXPECT_EQ(krb::parse_tf_record(bytes(c.bytes), final, cred, used),
                TfParse::bad);
    const unsigned char zero[8] = {};
    EXPECT_EQ(std::memcmp(cred.session, zero, 8), 0) << "key left behind";
  }
  // An instance may be empty; 18 characters is the longest text.
  credentials cred{};
  std::size_t used = 0;
  const std::string longest =
      TicketFileBytes()
          .record(std::string(18, 's'), "", "LAB.REALM", kKey, 1, 1, "t", 0)
          .str();
  EXPECT_EQ(krb::parse_tf_record(bytes(longest), true, cred, used),
            TfParse::ok);
  EXPECT_EQ(used, longest.size());
}

TEST(TicketFileParse, Texts) {
  // Texts with a NUL inside are built with an explicit length, since a plain literal would stop at
  // the first NUL. `used` counts the NUL: 6 for "alice", 1 for an empty text.
  const struct {
    std::string bytes;
    bool final;
    TfParse result;
    std::size_t used;
  } cases[] = {
      {std::string("alice\0", 6), true, TfParse::ok, 6},
      {std::string("\0", 1), true, TfParse::ok, 1},
      {"alice", false, TfParse::need_more, 0},
      {"alice", true, TfParse::end, 0},
      {"", true, TfParse::end, 0},
      {"", false, TfParse::need_more, 0},
      {std::string(18, 'a') + '\0', true, TfParse::ok, 19},
      {std::string(19, 'a'), false, TfParse::bad, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bytes);
    char out[NAME_SZ];
    std::size_t used = 0;
    EXPECT_EQ(krb::parse_tf_text(bytes(c.bytes), c.final, out, used),
              c.result);
    // `used` is compared only after ok, so the zeros in the other rows are fillers.
    if (c.result == TfParse::ok) {
      EXPECT_EQ(used, c.used);
    }
  }
}

// The file's reader refills its buffer behind the unread bytes: records of
// every length, many times the buffer's size in all, read back in order.
TEST(TicketFileParse, TheReaderRefillsAcrossRecords) {
  parley::test::EnvFixture env;
  TicketFileBytes b;
  b.header("alice", "");
  std::vector<std::size_t> lengths;
  // The lengths run 1, 20, 77, 248 and so on up to KTEXT_MAX, so that records end at uneven places
  // in the reader's buffer.
  for (std::size_t n = 1; n <= KTEXT_MAX; n = n * 3 + 17) lengths.push_back(n);
  for (int round = 0; round < 3; ++round)
    for (std::size_t n : {std::size_t{KTEXT_MAX}, std::size_t{1},
                          std::size_t{KTEXT_MAX - 1}})
      lengths.push_back(n);
  // Each record carries its index in the instance, the ticket's letter (k = 27 gives 'b') and the
  // issue date, so a record lost, repeated or mixed with its neighbour shows up when read back.
  for (std::size_t k = 0; k < lengths.size(); ++k)
    b.record("svc", std::to_string(k), "LAB.REALM", kKey, 1, 1,
             std::string(lengths[k], static_cast<char>('a' + k % 26)),
             static_cast<std::int32_t>(k));
  env.write_ticket_file(b.str());
  // Guards the test's own premise: with a small file the reader might never refill, and the checks
  // below would pass without testing it.
  ASSERT_GT(b.str().size(), 4 * krb::kTfRecordMax);
  ASSERT_EQ(tf_init(env.ticket_file().c_str(), TF_MODE_READ), KRB_OK);
  char p[NAME_SZ], i[NAME_SZ];
  // The two header texts come first in the file, so they must be read before the first
  // tf_get_cred.
  ASSERT_EQ(tf_get_pname(p), KRB_OK);
  ASSERT_EQ(tf_get_pinst(i), KRB_OK);
  for (std::size_t k = 0; k < lengths.size(); ++k) {
    credentials c{};
    ASSERT_EQ(tf_get_cred(&c), KRB_OK) << k;
    EXPECT_EQ(std::string(c.instance), std::to_string(k));
    ASSERT_EQ(c.ticket_st.length, static_cast<int16_t>(lengths[k]));
    // The ticket's last byte is the one that a refill stopping short would get wrong.
    EXPECT_EQ(c.ticket_st.dat[lengths[k] - 1], 'a' + k % 26);
    EXPECT_EQ(c.issue_date, static_cast<std::int32_t>(k));
  }
  credentials c{};
  EXPECT_EQ(tf_get_cred(&c), -1);
  tf_close();
}

}  // namespace
