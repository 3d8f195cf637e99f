// parley_tickets on ticket files as the library's layout allows them: a
// damaged record stops the listing with an error after the good ones.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "support/env_fixture.h"
#include "support/process.h"

namespace parley::test {
namespace {

TEST(Tickets, DamagedRecordIsReportedAfterTheGoodOnes) {
  EnvFixture env;
  env.write_krb_cnf("LAB.REALM\n");
  const unsigned char key[8] = {1, 2, 4, 7, 8, 11, 13, 14};
  std::string good = TicketFileBytes()
                         .header("alice", "admin")
                         .record("krbtgt", "LAB.REALM", "LAB.REALM", key, 96, 1,
                                 std::string(16, 'T'), 1700000000)
                         .str();
  // Cut inside the key: past the names, an early end is a damaged record.
  env.write_ticket_file(good +
                        std::string("parley\0host\0LAB.REALM\0\1\2", 24));
  RunResult r = run(bin("parley_tickets"), {});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("alice.admin@LAB.REALM"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("krbtgt.LAB.REALM@LAB.REALM  (expired)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("Bad ticket file format"), std::string::npos) << r.err;
  // No key byte reaches the screen.
  EXPECT_EQ(r.out.find(std::string(reinterpret_cast<const char *>(key), 8)),
            std::string::npos);

  EXPECT_EQ(run(bin("parley_tickets"), {"--bogus"}).status, 2);
  EXPECT_EQ(run(bin("parley_tickets"), {"--help"}).status, 0);
}

// A hard link planted at the ticket file's name must not make --destroy
// zero the file it points to.
TEST(Tickets, DestroyOnlyUnlinksAFileWithOtherNames) {
  EnvFixture env;
  const std::string precious = env.write_file("precious", "keep me");
  ASSERT_EQ(::link(precious.c_str(), env.ticket_file().c_str()), 0);
  RunResult r = run(bin("parley_tickets"), {"--destroy"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(::access(env.ticket_file().c_str(), F_OK), 0);
  std::ifstream in(precious, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes, "keep me");
}

}  // namespace
}  // namespace parley::test
