// The KDC's pooled session keys: usable keys, never the same twice, and a
// forked worker never hands out the bytes its parent drew.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <set>

#include "des.h"
#include "session_keys.h"

namespace {

using Key = std::array<unsigned char, 8>;

class SessionKeys : public ::testing::Test {
 protected:
  Key next_key() {
    Key k{};
    EXPECT_EQ(pool_.take(k.data()), kdc::DbStatus::ok);
    return k;
  }

  kdc::SessionKeyPool pool_;
};

TEST_F(SessionKeys, AreOddParityNotWeakAndNeverRepeatAcrossRefills) {
  std::set<Key> seen;
  for (int i = 0; i < 1000; ++i) {  // many times the pool's size
    Key k = next_key();
    EXPECT_EQ(des_is_weak_key(k.data()), 0);
    Key fixed = k;
    des_fixup_key_parity(fixed.data());
    EXPECT_EQ(fixed, k);
    EXPECT_TRUE(seen.insert(k).second) << "a session key came twice";
  }
}

TEST_F(SessionKeys, AForkedChildDoesNotReuseItsParentsPool) {
  next_key();  // the pool is filled, with keys left for the parent
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Key k{};
    const bool ok = pool_.take(k.data()) == kdc::DbStatus::ok;
    const ssize_t w = write(pipe_fds[1], k.data(), k.size());
    _exit(ok && w == static_cast<ssize_t>(k.size()) ? 0 : 1);
  }
  close(pipe_fds[1]);
  Key child{};
  ASSERT_EQ(read(pipe_fds[0], child.data(), child.size()),
            static_cast<ssize_t>(child.size()));
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent's next key is what the child would have taken had it kept
  // the pool.
  EXPECT_NE(next_key(), child);
}

}  // namespace
