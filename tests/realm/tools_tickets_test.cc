// parley_tickets on ticket files as the library's layout allows them: a
// damaged record stops the listing with an error after the good ones; the
// principal argument of parley_tickets --get and parley_passwd.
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

// The principal named on the command line: a text the name rule refuses is
// a usage error, and without a realm of its own it needs krb.cnf's.
TEST(Tickets, PrincipalArgumentsOfTicketsAndPasswd) {
  EnvFixture env;
  const struct {
    const char *krb_cnf;
    const char *principal;
    int status;
    const char *reason;
  } cases[] = {
      {"LAB.REALM\n", "alice@ONE@TWO", 2, ": alice@ONE@TWO: "},
      {"LAB.REALM\n", "alice@", 2, ": alice@: "},
      {"LAB.REALM\n", ".admin", 2, ": .admin: "},
      {"", "alice", 1, ": cannot read the local realm from krb.cnf"},
  };
  for (const auto &c : cases)
    for (const char *program : {"parley_tickets", "parley_passwd"}) {
      SCOPED_TRACE(std::string(program) + " " + c.principal);
      env.write_krb_cnf(c.krb_cnf);
      const std::string p = c.principal;
      const RunResult r =
          std::string(program) == "parley_tickets"
              ? run(bin(program), {"--get", p})
              : run(bin(program), {"--password-stdin", p});
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(r.err.rfind(std::string(program) + c.reason, 0), 0u) << r.err;
    }
}

}  // namespace
}  // namespace parley::test
