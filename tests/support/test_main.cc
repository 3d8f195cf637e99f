// The main of every test program. Each test starts from the library's
// process-wide state as a fresh process has it (caches, open files, debug
// switches, test seams, the platform clock's offset), so a test program
// passes when run whole, in any order, as it does one test per process.
#include <gtest/gtest.h>

#include "platform.h"
#include "process_state.h"

namespace {

class FreshProcessState : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo &) override {
    krb::reset_process_state();
    plat_set_clock_offset(0);
  }
};

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshProcessState);
  return RUN_ALL_TESTS();
}
