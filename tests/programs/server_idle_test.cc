// parley_s between connections: an idle spell longer than the connection
// time limit, with the previous connection's alarm still due, leaves no
// report and does not touch the next connection.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "realm_fixture.h"
#include "support/process.h"

namespace parley::test {
namespace {

using namespace std::chrono_literals;

TEST(ServerIdle, QuietAcrossIdleSpellsLongerThanTheTimeLimit) {
  RealmFixture realm;
  realm.write_ticket_file();
  // A fifth of a second: the idle spells below outlast it (and the alarm
  // of the connection just served) without the test waiting for seconds.
  Process server = realm.start_server({"PARLEY_IO_TIMEOUT=0.2"});
  for (const char *ck : {"21", "22"}) {
    RunResult c = realm.run_client({kHostAlias, ck});
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_NE(c.out.find(std::string("cksum ") + ck + "\n"), std::string::npos)
        << c.out;
    // The accept waits past the time limit and past the alarm armed for
    // the connection just served.
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(server.running());
  RunResult s = server.stop();
  EXPECT_EQ(s.out, "");
}

}  // namespace
}  // namespace parley::test
