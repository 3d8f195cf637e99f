// The record of accepted authenticators behind krb_recvauth's refusal of
// replayed requests: what makes two authenticators the same, how long one
// is remembered, and what happens when there is no room.
#include "replay_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "krb.h"

namespace krb {
namespace {

constexpr std::uint32_t kNow = 1700000000;

ReplayStamp stamp(std::uint32_t checksum = 7) {
  return {"alice", "", "ABC.DE", kNow, 0x42, checksum, 0x0100007f};
}

TEST(ReplayCache, EveryFieldTellsAuthenticatorsApart) {
  ASSERT_EQ(replay_check_and_record(stamp(), kNow), ReplayVerdict::kFresh);
  EXPECT_EQ(replay_check_and_record(stamp(), kNow), ReplayVerdict::kRepeat);
  const struct {
    const char *field;
    ReplayStamp s;
  } others[] = {
      {"name", {"bob", "", "ABC.DE", kNow, 0x42, 7, 0x0100007f}},
      {"instance", {"alice", "admin", "ABC.DE", kNow, 0x42, 7, 0x0100007f}},
      {"realm", {"alice", "", "ABC.DF", kNow, 0x42, 7, 0x0100007f}},
      {"time", {"alice", "", "ABC.DE", kNow + 1, 0x42, 7, 0x0100007f}},
      {"5-ms byte", {"alice", "", "ABC.DE", kNow, 0x43, 7, 0x0100007f}},
      {"checksum", {"alice", "", "ABC.DE", kNow, 0x42, 8, 0x0100007f}},
      {"address", {"alice", "", "ABC.DE", kNow, 0x42, 7, 0x0200007f}},
      // Names are compared whole, not as a run of bytes across fields.
      {"name and instance", {"alic", "e", "ABC.DE", kNow, 0x42, 7, 0x0100007f}},
  };
  for (const auto &o : others) {
    SCOPED_TRACE(o.field);
    EXPECT_EQ(replay_check_and_record(o.s, kNow), ReplayVerdict::kFresh);
    EXPECT_EQ(replay_check_and_record(o.s, kNow), ReplayVerdict::kRepeat);
  }
}

TEST(ReplayCache, RememberedUntilTheClockSkewHasPassed) {
  ASSERT_EQ(replay_check_and_record(stamp(), kNow), ReplayVerdict::kFresh);
  // The request check takes an authenticator 300 seconds old: so must this.
  EXPECT_EQ(replay_check_and_record(stamp(), kNow + 300),
            ReplayVerdict::kRepeat);
  EXPECT_EQ(replay_cache_live(kNow + 300), 1u);
  EXPECT_EQ(replay_cache_live(kNow + 301), 0u);
  EXPECT_EQ(replay_check_and_record(stamp(), kNow + 301),
            ReplayVerdict::kFresh);
}

TEST(ReplayCache, FullCacheRefusesAndForgetsNothing) {
  std::uint32_t kept = 0;
  ReplayVerdict v = ReplayVerdict::kFresh;
  while (kept <= KRB_REPLAY_CACHE_MAX &&
         (v = replay_check_and_record(stamp(kept), kNow)) ==
             ReplayVerdict::kFresh)
    ++kept;
  ASSERT_EQ(v, ReplayVerdict::kFull);
  EXPECT_LE(kept, static_cast<std::uint32_t>(KRB_REPLAY_CACHE_MAX));
  // The groups fill at random; well before the last slot one is full, but
  // not before a quarter.
  EXPECT_GE(kept, static_cast<std::uint32_t>(KRB_REPLAY_CACHE_MAX / 4));
  EXPECT_EQ(replay_check_and_record(stamp(kept), kNow), ReplayVerdict::kFull);
  std::uint32_t forgotten = 0;
  for (std::uint32_t i = 0; i < kept; ++i)
    forgotten +=
        replay_check_and_record(stamp(i), kNow + 300) != ReplayVerdict::kRepeat;
  EXPECT_EQ(forgotten, 0u);
  // Once their window has passed, their room is free again.
  EXPECT_EQ(replay_check_and_record(stamp(kept), kNow + 301),
            ReplayVerdict::kFresh);
}

}  // namespace
}  // namespace krb
