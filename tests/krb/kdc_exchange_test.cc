// The core of the client's KDC exchanges on bytes in hand: what an answer
// reads as, under every truncation, and which lengths of a reply buffer are
// believed.
#include "kdc_exchange.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kdc_messages.h"
#include "krb.h"

namespace {

using krb::KdcAnswer;
using Kind = KdcAnswer::Kind;

ktext error_reply(std::uint32_t code) {
  krb::KdcReply r;
  std::strcpy(r.pname, "alice");
  std::strcpy(r.prealm, "ABC.DE");
  r.error_code = code;
  std::strcpy(r.error_text, "no");
  ktext out{};
  EXPECT_EQ(krb::build_err_reply(r, &out), KRB_OK);
  return out;
}

ktext kdc_reply() {
  krb::KdcReply r;
  std::strcpy(r.pname, "alice");
  std::strcpy(r.prealm, "ABC.DE");
  ktext sealed{};
  sealed.length = 16;
  for (int i = 0; i < 16; ++i) sealed.dat[i] = static_cast<unsigned char>(i);
  ktext out{};
  EXPECT_EQ(krb::build_kdc_reply(r, sealed, &out), KRB_OK);
  return out;
}

TEST(KdcExchange, AnswersReadAsTheirKind) {
  const struct {
    const char *what;
    ktext bytes;
    Kind kind;
    std::int16_t status;
    std::uint32_t error_code;
  } cases[] = {
      {"a reply", kdc_reply(), Kind::reply, KRB_OK, 0},
      {"an error", error_reply(KDC_PRINCIPAL_UNKNOWN), Kind::refused, KDC_PRINCIPAL_UNKNOWN,
       KDC_PRINCIPAL_UNKNOWN},
      // The status is the code's low 16 bits; the code travels whole.
      {"a wide code", error_reply(0x10000 | KDC_PRINCIPAL_UNKNOWN), Kind::refused,
       KDC_PRINCIPAL_UNKNOWN, 0x10000 | KDC_PRINCIPAL_UNKNOWN},
      // A code with nothing in its low 16 bits must not read as success.
      {"a code of 0x10000", error_reply(0x10000), Kind::refused,
       INTKT_PROTOCOL, 0x10000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    krb::KdcReply r;
    const KdcAnswer a = krb::read_kdc_answer(krb::received(c.bytes), r);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.error_code, c.error_code);
  }
}

TEST(KdcExchange, EveryTruncationIsMalformed) {
  for (const ktext &whole :
       {kdc_reply(), error_reply(KDC_PRINCIPAL_UNKNOWN)}) {
    const auto bytes = krb::received(whole);
    ASSERT_FALSE(bytes.empty());
    for (std::size_t k = 0; k < bytes.size(); ++k) {
      SCOPED_TRACE(k);
      krb::KdcReply r;
      const KdcAnswer a = krb::read_kdc_answer(bytes.first(k), r);
      // An error's text may be cut anywhere; its fixed fields may not.
      if (a.kind == Kind::refused) {
        EXPECT_GE(k, bytes.size() - std::strlen("no") - 1);
        continue;
      }
      EXPECT_EQ(a.kind, Kind::malformed);
      EXPECT_EQ(a.status, INTKT_PROTOCOL);
    }
  }
}

TEST(KdcExchange, OnlyTheBytesReceivedCount) {
  ktext k{};
  for (const int length : {-1, 0, static_cast<int>(sizeof k.dat) + 1, 32767})
    EXPECT_TRUE(krb::received([&] {
                  ktext t{};
                  t.length = static_cast<std::int16_t>(length);
                  return t;
                }())
                    .empty())
        << length;
  k.length = static_cast<std::int16_t>(sizeof k.dat);
  EXPECT_EQ(krb::received(k).size(), sizeof k.dat);
}

}  // namespace
