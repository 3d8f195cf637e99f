// The module's arguments: each word taken or rejected, at the edges of what
// it may be, and a rejected one never changes what it names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"

namespace parley::pam {
namespace {

Options parse(const std::vector<std::string> &words) {
  std::vector<const char *> argv;
  for (const auto &w : words) argv.push_back(w.c_str());
  return parse_options(static_cast<int>(argv.size()), argv.data());
}

TEST(PamOptions, EachWordIsTakenOrRejectedAtItsEdges) {
  const std::string longest(NAME_SZ - 1, 's'), too_long(NAME_SZ, 's');
  const struct {
    std::string word;
    bool taken;
  } cases[] = {
      {"debug", true},
      {"debug=1", false},
      {"no_host_check", true},
      {"bogus", false},
      {"timeout=1", true},
      {"timeout=600", true},
      {"timeout=0", false},
      {"timeout=601", false},
      {"timeout=2s", false},
      {"timeout=", false},
      {"timeout=3:", false},  // the character after '9'
      {"timeout=3/", false},  // and the one before '0'
      // Digits past any count that fits are refused, not wrapped round to
      // a small value.
      {"timeout=4294967326", false},
      {"service=ftp", true},
      {"service=" + longest, true},
      {"service=" + too_long, false},
      {"service=", false},
      {"service=ftp.host", false},
      {"service=ftp@REALM", false},
      {"minimum_uid=1000", true},
      {"minimum_uid=4294967294", true},
      {"minimum_uid=4294967295", false},  // (uid_t)-1: nobody's uid
      {"minimum_uid=-1", false},
      {"minimum_uid=", false},
      {"minimum_uid=1:", false},
      {"minimum_uid=1/", false},
      {"minimum_uid=18446744073709551617", false},  // 2^64 + 1
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.word);
    const Options o = parse({c.word});
    EXPECT_EQ(o.rejected.empty(), c.taken);
    if (c.taken) continue;
    ASSERT_EQ(o.rejected.size(), 1u);
    EXPECT_EQ(o.rejected[0], c.word);
    // What it would have set stays at its default.
    const Options fresh;
    EXPECT_EQ(o.timeout, fresh.timeout);
    EXPECT_STREQ(o.service, fresh.service);
    EXPECT_EQ(o.minimum_uid, fresh.minimum_uid);
    EXPECT_EQ(o.debug, fresh.debug);
  }
  const Options o = parse({"timeout=600", "service=" + longest,
                           "minimum_uid=4294967294", "try_first_pass"});
  EXPECT_EQ(o.timeout, 600);
  EXPECT_EQ(o.service, longest);
  EXPECT_EQ(o.minimum_uid, 4294967294u);
  EXPECT_TRUE(o.try_first_pass);
}

}  // namespace
}  // namespace parley::pam
