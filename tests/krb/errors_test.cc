// Status texts, the byte-order word and the debug switches.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "krb.h"
#include "status_text.h"

namespace {

// Pins the 256 status texts, the test for reserved rows and the constants shared by message code.
// Selected rows are compared word for word, then the whole table is walked for missing text and
// for agreement with krb::status_row_reserved. The last test fixes the byte-order bit, message
// types and debug switches.
TEST(StatusTexts, NamedAndRuleFilledRows) {
  struct Case {
    int code;
    const char *text;
  } cases[] = {
      {0, "OK"},
      {8, "Principal unknown (kerberos)"},
      {11, "Reserved error message 11 (kerberos)"},
      {12, "Reserved error message 12 (kerberos)"},
      {19, "Reserved error message 19 (kerberos)"},
      {23, "Reserved error message 23 (krb_get_cred)"},
      {30, "Reserved error message 30 (krb_mk_req)"},
      {44, "Reserved error message 44 (krb_rd_req)"},
      {50, "Reserved error message 50 (krb_rd_req)"},
      {58, "Reserved error message 58 (send_to_kdc)"},
      {64, "Reserved error message 64 (get_in_tkt)"},
      {69, "Reserved error message 69 (get_in_tkt)"},
      {72, "Reserved error message 72 (get_ad_tkt)"},
      {75, "Reserved error message 75 (get_ad_tkt)"},
      {81, "Bad Kerberos name format (kname_parse)"},
      {82, "(reserved)"},
      {254, "(reserved)"},
      {255, "Generic kerberos error (kfailure)"},
  };
  for (const auto &c : cases) EXPECT_STREQ(krb_err_txt[c.code], c.text) << c.code;
}

TEST(StatusTexts, EveryRowHasText) {
  for (int i = 0; i < 256; ++i) {
    // Stops the test on a null row, since strlen on the next line would read through it.
    ASSERT_NE(krb_err_txt[i], nullptr) << i;
    EXPECT_GT(std::strlen(krb_err_txt[i]), 0u) << i;
  }
}

// The runs of reserved rows the programs show as system errors are the rows
// whose text says so, no more and no fewer.
TEST(StatusTexts, ReservedRowsAreThoseWithAReservedText) {
  for (int i = 0; i < 256; ++i) {
    const std::string text = krb_err_txt[i];
    // The number in the text must be the row's own: row 11 carrying message 12's text would not
    // count as reserved.
    const bool reserved =
        text == "(reserved)" ||
        text.starts_with("Reserved error message " + std::to_string(i) + " (");
    EXPECT_EQ(krb::status_row_reserved(i), reserved) << i << ": " << text;
  }
  // One step outside each end of the table is answered with false, not by indexing.
  EXPECT_FALSE(krb::status_row_reserved(-1));
  EXPECT_FALSE(krb::status_row_reserved(256));
}

TEST(SharedDefinitions, ByteOrderAndSwitches) {
  EXPECT_EQ(HOST_BYTE_ORDER, 1);  // this platform is little-endian
  // A type byte holds the message type shifted left once, with the byte order in bit 0: type 3
  // gives 6 | 1 = 7.
  EXPECT_EQ((AUTH_MSG_APPL_REQUEST << 1) | HOST_BYTE_ORDER, 7);
  EXPECT_EQ((AUTH_MSG_PRIVATE << 1) | HOST_BYTE_ORDER, 13);
  EXPECT_EQ(9 & ~1, AUTH_MSG_APPL_REQUEST_MUTUAL << 1);
  EXPECT_EQ(krb_debug, 1);
  EXPECT_EQ(krb_ap_req_debug, 0);
  EXPECT_EQ(des_debug, 1);
  EXPECT_EQ(sizeof(des_schedule), 128u);
}

}  // namespace
