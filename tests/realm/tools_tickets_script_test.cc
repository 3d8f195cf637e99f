// parley_tickets for scripts: --check answers with its exit status alone,
// --json lists what the text lists, and --destroy without a file is no
// failure. Each message about a missing or foreign file says what to do.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "support/env_fixture.h"
#include "support/process.h"

namespace parley::test {
namespace {

// Builds ticket files byte by byte with TicketFileBytes, puts them where the environment expects
// them and runs the real parley_tickets on them, so no KDC or login is needed. The key and ticket
// bytes are fillers shared by the records. Expiry follows from a record's issue time and its life,
// counted in units of 300 s.
const unsigned char kKey[8] = {1, 2, 4, 7, 8, 11, 13, 14};
const std::string kTicket(16, 'T');

// The default life of 96 units is 96 * 300 = 28800 s, or 8 hours, from `issued`. A ticket-granting
// ticket is the krbtgt service with the realm as its instance.
std::string tgt_file(const char *realm, std::int32_t issued, int life = 96) {
  return TicketFileBytes()
      .header("alice", "")
      .record("krbtgt", realm, realm, kKey, static_cast<int16_t>(life), 1,
              kTicket, issued)
      .str();
}

TEST(TicketsScripts, CheckSaysByItsStatusAlone) {
  // Read once, before the runs. The clock moving on cannot flip a case: the fresh ticket has 28740
  // s left, and the expired one ended a second ago.
  const auto now = static_cast<std::int32_t>(std::time(nullptr));
  // The damaged file is a whole header (alice, empty instance) and a service name, cut before the
  // rest of the record. Its length of 14 is given because the text holds zero bytes.
  struct Case {
    const char *what;
    std::string file;  // empty: no ticket file
    int status;
  } cases[] = {
      {"no file", "", 1},
      {"a fresh ticket-granting ticket", tgt_file("LAB.REALM", now - 60), 0},
      {"an expired one", tgt_file("LAB.REALM", now - 96 * 300 - 1), 1},
      {"a service ticket only",
       TicketFileBytes()
           .header("alice", "")
           .record("parley", "host", "LAB.REALM", kKey, 96, 1, kTicket, now)
           .str(),
       1},
      {"a damaged file", std::string("alice\0\0krbtgt\0", 14), 1},
      {"an empty file", "", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EnvFixture env;
    env.write_krb_cnf("LAB.REALM\n");
    // An empty `file` stands for two cases, so the name in `what` decides whether an empty file is
    // written or none at all.
    if (!c.file.empty() || std::string(c.what) == "an empty file")
      env.write_ticket_file(c.file);
    RunResult r = run(bin("parley_tickets"), {"--check"});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out + r.err, "");
  }
}

TEST(TicketsScripts, JsonListsEveryTicketAndNoKey) {
  EnvFixture env;
  env.write_krb_cnf("LAB.REALM\n");
  // Both tickets expired long ago, so the output is the same on every run. The lives give
  // 1700000000 + 96 * 300 = 1700028800 and 1700000100 + 2 * 300 = 1700000700. The quote in the
  // instance h"x must come out escaped, or the JSON would break.
  env.write_ticket_file(TicketFileBytes()
                            .header("alice", "admin")
                            .record("krbtgt", "LAB.REALM", "LAB.REALM", kKey,
                                    96, 1, kTicket, 1700000000)
                            .record("parley", "h\"x", "LAB.REALM", kKey, 2, 1,
                                    kTicket, 1700000100)
                            .str());
  RunResult r = run(bin("parley_tickets"), {"--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Comparing the whole text also proves that no key or ticket bytes are added.
  EXPECT_EQ(r.out, "{\"file\": \"" + env.ticket_file() +
                       "\", \"name\": \"alice\", \"instance\": \"admin\", "
                       "\"realm\": \"LAB.REALM\", \"tickets\": [\n"
                       "  {\"service\": \"krbtgt\", \"instance\": "
                       "\"LAB.REALM\", \"realm\": \"LAB.REALM\", \"issued\": "
                       "1700000000, \"expires\": 1700028800, \"expired\": "
                       "true},\n"
                       "  {\"service\": \"parley\", \"instance\": \"h\\\"x\", "
                       "\"realm\": \"LAB.REALM\", \"issued\": 1700000100, "
                       "\"expires\": 1700000700, \"expired\": true}\n]}\n");
  EXPECT_EQ(run(bin("parley_tickets"), {"--json", "--check"}).status, 2);
}

TEST(TicketsScripts, MissingOrForeignFilesSayWhatToDo) {
  EnvFixture env;
  RunResult r = run(bin("parley_tickets"), {});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no ticket file at " + env.ticket_file() +
                       "; run parley_login"),
            std::string::npos)
      << r.err;

  r = run(bin("parley_tickets"), {"--destroy"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("nothing to destroy"), std::string::npos) << r.out;

  // A directory at the ticket file's path is a foreign file that needs no second user. It comes
  // last because the checks above need the path to be empty.
  ASSERT_EQ(::mkdir(env.ticket_file().c_str(), 0700), 0);
  for (const char *arg : {"", "--destroy"}) {
    // The empty string means no argument; passed on as it is, it would reach the tool as an empty
    // one.
    r = run(bin("parley_tickets"), arg[0] ? std::vector<std::string>{arg}
                                          : std::vector<std::string>{});
    EXPECT_EQ(r.status, 1) << arg;
    EXPECT_NE(r.err.find("ticket file not yours (not a regular file); remove "
                         "it (or set TMP to a directory of your own), then "
                         "run parley_login"),
              std::string::npos)
        << arg << r.err;
  }
}

}  // namespace
}  // namespace parley::test
