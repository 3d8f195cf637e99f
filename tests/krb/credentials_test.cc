// Credential look-up and storage over the ticket file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "krb.h"
#include "support/env_fixture.h"

namespace {

using parley::test::EnvFixture;
using parley::test::TicketFileBytes;

// Checks credential look-up and storage against ticket files laid out by the tests. Each test
// makes an EnvFixture first and writes the ticket file through it where one is wanted;
// krb_get_cred or save_credentials is then called, and its status and the filled credentials are
// compared. The store test goes the whole way round, saving a record and looking it up again.
// After several calls file_is_closed confirms that the library has let go of the ticket file.
const unsigned char kKey1[8] = {1, 1, 1, 1, 1, 1, 1, 1};
const unsigned char kKey2[8] = {2, 2, 2, 2, 2, 2, 2, 2};

// Calls tf_get_cred with no open beforehand, so TF_NOT_INITIALISED means the previous library call
// left no ticket file open. Anything the call prints to stderr is captured and dropped.
bool file_is_closed() {
  credentials c{};
  testing::internal::CaptureStderr();
  const bool closed = tf_get_cred(&c) == TF_NOT_INITIALISED;
  testing::internal::GetCapturedStderr();
  return closed;
}

TEST(GetCred, FindsTheFirstExactMatch) {
  EnvFixture env;
  TicketFileBytes b;
  // The two krbtgt records share their names but differ in key, kvno, ticket and date, so the
  // result shows which one was taken. The parley record makes the search step over a non-match
  // first.
  b.header("alice", "admin")
      .record("parley", "host1", "LAB.REALM", kKey2, 10, 3, "p1", 5)
      .record("krbtgt", "LAB.REALM", "LAB.REALM", kKey1, 96, 1, "first", 100)
      .record("krbtgt", "LAB.REALM", "LAB.REALM", kKey2, 96, 2, "second", 200);
  env.write_ticket_file(b.str());
  credentials c{};
  ASSERT_EQ(krb_get_cred("krbtgt", "LAB.REALM", "LAB.REALM", &c), KRB_OK);
  EXPECT_TRUE(file_is_closed());
  EXPECT_EQ(std::string(reinterpret_cast<char *>(c.ticket_st.dat),
                        static_cast<std::size_t>(c.ticket_st.length)),
            "first");
  EXPECT_EQ(0, std::memcmp(c.session, kKey1, 8));
  EXPECT_EQ(c.kvno, 1);
  EXPECT_EQ(c.issue_date, 100);
  EXPECT_STREQ(c.pname, "alice");
  EXPECT_STREQ(c.pinst, "admin");
  // Names compare exactly.
  EXPECT_EQ(krb_get_cred("krbtgt", "lab.realm", "LAB.REALM", &c),
            CRED_NOT_FOUND);
  // Near misses by one character, shorter and longer, would match if only a prefix were compared.
  EXPECT_EQ(krb_get_cred("parley", "host", "LAB.REALM", &c), CRED_NOT_FOUND);
  EXPECT_EQ(krb_get_cred("parley", "host11", "LAB.REALM", &c), CRED_NOT_FOUND);
  EXPECT_EQ(krb_get_cred("parley", "host1", "LAB.REALMS", &c), CRED_NOT_FOUND);
  EXPECT_EQ(krb_get_cred("parley", "host1", "LAB.REAL", &c), CRED_NOT_FOUND);
  EXPECT_TRUE(file_is_closed());
}

TEST(GetCred, FileStatusesPassThrough) {
  struct Case {
    const char *what;
    std::string bytes;
    int status;
  } cases[] = {
      {"header only", TicketFileBytes().header("alice", "").str(),
       CRED_NOT_FOUND},
      {"empty principal", TicketFileBytes().header("", "").str(),
       TF_BAD_FORMAT},
      {"no header", "", TF_BAD_FORMAT},
      {"bad record before the wanted one",
       TicketFileBytes()
           .header("alice", "")
           .raw(std::string("\0x\0", 3))
           .record("parley", "h", "R", kKey1, 1, 1, "t", 0)
           .str(),
       TF_BAD_FORMAT},
      {"bad record after the wanted one",
       TicketFileBytes()
           .header("alice", "")
           .record("parley", "h", "R", kKey1, 1, 1, "t", 0)
           .raw(std::string("\0x\0", 3))
           .str(),
       KRB_OK},
  };
  // Records are read only up to the match: damage before the wanted record is reported, damage
  // after it is not reached.
  for (const auto &c : cases) {
    EnvFixture env;
    env.write_ticket_file(c.bytes);
    credentials cred{};
    EXPECT_EQ(krb_get_cred("parley", "h", "R", &cred), c.status) << c.what;
    EXPECT_TRUE(file_is_closed()) << c.what;
  }
  EnvFixture env;
  credentials cred{};
  EXPECT_EQ(krb_get_cred("parley", "h", "R", &cred), TF_NO_FILE);
}

TEST(SaveCredentials, StoredThenFoundFieldForField) {
  EnvFixture env;
  env.write_ticket_file(TicketFileBytes().header("bob", "").str());
  ktext t{};
  t.length = 77;
  for (int k = 0; k < 77; ++k) t.dat[k] = static_cast<unsigned char>(255 - k);
  // Lifetime 255 fills an unsigned byte; read back as signed it would be -1.
  ASSERT_EQ(save_credentials("parley", "host1", "LAB.REALM", kKey2, 255, 7, &t,
                             1700000000),
            KRB_OK);
  EXPECT_TRUE(file_is_closed());
  credentials c{};
  ASSERT_EQ(krb_get_cred("parley", "host1", "LAB.REALM", &c), KRB_OK);
  EXPECT_STREQ(c.service, "parley");
  EXPECT_STREQ(c.instance, "host1");
  EXPECT_STREQ(c.realm, "LAB.REALM");
  EXPECT_EQ(0, std::memcmp(c.session, kKey2, 8));
  EXPECT_EQ(c.lifetime, 255);
  EXPECT_EQ(c.kvno, 7);
  ASSERT_EQ(c.ticket_st.length, 77);
  EXPECT_EQ(0, std::memcmp(c.ticket_st.dat, t.dat, 77));
  EXPECT_EQ(c.issue_date, 1700000000);
  EXPECT_STREQ(c.pname, "bob");
  EXPECT_STREQ(c.pinst, "");
}

TEST(SaveCredentials, NoTicketFileCreatesNothing) {
  EnvFixture env;
  ktext t{};
  t.length = 1;
  EXPECT_EQ(save_credentials("s", "i", "R", kKey1, 1, 1, &t, 0), TF_NO_FILE);
  struct stat st {};
  // The stat must fail, or the refused save has left a file behind.
  EXPECT_NE(stat(env.ticket_file().c_str(), &st), 0);
}

TEST(SaveCredentials, TicketNameTooLongIsRefusedNotCut) {
  EnvFixture env;
  // A path cut to fit would name a missing file and give TF_NO_FILE, so TF_ACCESS shows the name
  // itself was refused.
  const std::string dir(70, 'd');
  setenv("TMP", (env.dir() + "/" + dir).c_str(), 1);
  ktext t{};
  t.length = 1;
  credentials c{};
  EXPECT_EQ(save_credentials("s", "i", "R", kKey1, 1, 1, &t, 0), TF_ACCESS);
  EXPECT_EQ(krb_get_cred("s", "i", "R", &c), TF_ACCESS);
}

}  // namespace
