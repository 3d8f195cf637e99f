// The record of accepted authenticators behind krb_recvauth's refusal of
// replayed requests: what makes two authenticators the same, how long one
// is remembered, how it grows, and what leaves at its memory limit.
#include "replay_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krb.h"
#include "platform.h"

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
  // Forgotten, it is no longer taken either.
  EXPECT_EQ(replay_check_and_record(stamp(), kNow + 301),
            ReplayVerdict::kOutside);
}

TEST(ReplayCache, WindowCountsFromTheAuthenticatorsTime) {
  // Dated 200 s ahead: its window ends 300 s after that date, not 300 s
  // after it came.
  ReplayStamp ahead = stamp();
  ahead.time_sec = kNow + 200;
  ASSERT_EQ(replay_check_and_record(ahead, kNow), ReplayVerdict::kFresh);
  EXPECT_EQ(replay_check_and_record(ahead, kNow + 400), ReplayVerdict::kRepeat);
  EXPECT_EQ(replay_check_and_record(ahead, kNow + 500), ReplayVerdict::kRepeat);
  // Still remembered then, not only found while its place is unused: a
  // record kept by its time of receipt would be gone after kNow + 300.
  EXPECT_EQ(replay_cache_live(kNow + 500), 1u);
  EXPECT_EQ(replay_cache_live(kNow + 501), 0u);
  ReplayStamp far = stamp();
  far.time_sec = kNow + 301;
  EXPECT_EQ(replay_check_and_record(far, kNow), ReplayVerdict::kOutside);
}

TEST(ReplayCache, GrowsWithTheLoadAndRefusesNoFreshRequest) {
  // The figures read the platform clock: near kNow, within the window.
  plat_set_clock_offset(static_cast<std::int64_t>(kNow) - time(nullptr));
  // Four times what the old fixed table held, all within one window.
  constexpr std::uint32_t kMany = 4 * 65536;
  std::uint32_t refused = 0;
  for (std::uint32_t i = 0; i < kMany; ++i)
    refused += replay_check_and_record(stamp(i), kNow) != ReplayVerdict::kFresh;
  EXPECT_EQ(refused, 0u);
  std::uint32_t forgotten = 0;
  for (std::uint32_t i = 0; i < kMany; ++i)
    forgotten +=
        replay_check_and_record(stamp(i), kNow + 300) != ReplayVerdict::kRepeat;
  EXPECT_EQ(forgotten, 0u);
  krb_replay_cache_stats st;
  krb_replay_cache_get_stats(&st);
  EXPECT_EQ(st.entries, kMany);
  EXPECT_EQ(st.evictions, 0u);
  EXPECT_EQ(st.floor, 0u);
  EXPECT_LE(st.bytes, st.limit);
}

// At the limit the oldest leave and the floor rises: a flood of requests
// from many clients, each second newer than the one before, far more than
// the limit holds.
TEST(ReplayCache, AtTheLimitTheOldestLeaveAndNothingIsForgotten) {
  ASSERT_EQ(krb_replay_cache_set_limit(KRB_REPLAY_CACHE_LIMIT_MIN), 0);
  constexpr std::uint32_t kPerSecond = 40, kSeconds = 500;
  const std::uint32_t start = kNow - 250;
  std::vector<std::string> names;
  // Built by inserting: GCC 12's optimised build takes "u" + a number for an
  // overlapping copy.
  for (int n = 0; n < 4096; ++n)
    names.push_back(std::to_string(n).insert(0, 1, 'u'));
  auto at = [&](std::uint32_t i) {
    ReplayStamp s = stamp(i);
    s.pname = names[i % names.size()].c_str();
    s.time_sec = start + i / kPerSecond;
    return s;
  };
  std::uint32_t refused = 0, notices = 0, floor = 0;
  for (std::uint32_t i = 0; i < kPerSecond * kSeconds; ++i) {
    refused += replay_check_and_record(at(i), kNow) != ReplayVerdict::kFresh;
    std::uint32_t f = 0;
    if (replay_take_limit_notice(f)) {
      ++notices;
      floor = f;
    }
  }
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(notices, 1u);  // once, not per trim or per request
  krb_replay_cache_stats st;
  krb_replay_cache_get_stats(&st);
  EXPECT_GT(st.evictions, 0u);
  EXPECT_GE(st.floor, floor);
  EXPECT_GT(st.floor, start);
  EXPECT_LT(st.floor, start + kSeconds - 1);
  EXPECT_LE(st.bytes, st.limit);
  // Every request is refused when sent again: those at or below the floor
  // for their date, the rest as remembered.
  std::uint32_t taken = 0, wrong_reason = 0;
  for (std::uint32_t i = 0; i < kPerSecond * kSeconds; ++i) {
    const ReplayStamp s = at(i);
    const ReplayVerdict v = replay_check_and_record(s, kNow);
    taken += v == ReplayVerdict::kFresh;
    wrong_reason += v != (s.time_sec <= replay_floor(s)
                              ? ReplayVerdict::kStale
                              : ReplayVerdict::kRepeat);
  }
  EXPECT_EQ(taken, 0u);
  EXPECT_EQ(wrong_reason, 0u);
  // A new request just above its floor is taken; one at the floor is not.
  ReplayStamp above = stamp(999999);
  above.time_sec = replay_floor(above) + 1;
  EXPECT_EQ(replay_check_and_record(above, kNow), ReplayVerdict::kFresh);
  above.time_sec = replay_floor(above);
  EXPECT_EQ(replay_check_and_record(above, kNow), ReplayVerdict::kStale);
}

// One client fills the record with requests dated as far ahead as the
// clock skew allows (each lives ten minutes): its own window narrows, and
// the others' requests, dated now, are all still taken and remembered.
TEST(ReplayCache, OneClientFillingItNarrowsOnlyItsOwnWindow) {
  ASSERT_EQ(krb_replay_cache_set_limit(KRB_REPLAY_CACHE_LIMIT_MIN), 0);
  ReplayStamp flood = stamp();
  flood.pname = "mallory";
  flood.time_sec = kNow + 299;
  // Clients not sharing mallory's group.
  std::vector<std::string> names;
  for (int n = 0; names.size() < 8; ++n) {
    std::string name = std::to_string(n).insert(0, "user");
    ReplayStamp s = stamp();
    s.pname = name.c_str();
    if (replay_group(s) != replay_group(flood)) names.push_back(name);
  }
  std::vector<ReplayStamp> taken;
  std::uint32_t refused = 0, flood_refused = 0;
  for (std::uint32_t i = 0; i < 40000; ++i) {
    flood.checksum = i;
    flood_refused +=
        replay_check_and_record(flood, kNow) != ReplayVerdict::kFresh;
    if (i % 100 == 0) {
      ReplayStamp s = stamp(i);
      s.pname = names[(i / 100) % names.size()].c_str();
      refused += replay_check_and_record(s, kNow) != ReplayVerdict::kFresh;
      taken.push_back(s);
    }
  }
  EXPECT_GT(flood_refused, 0u);  // the limit was reached
  EXPECT_GE(replay_floor(flood), kNow + 299);
  EXPECT_EQ(refused, 0u);
  EXPECT_GT(taken.size(), 300u);
  std::uint32_t forgotten = 0;
  for (const ReplayStamp &s : taken)
    forgotten += replay_check_and_record(s, kNow) != ReplayVerdict::kRepeat;
  EXPECT_EQ(forgotten, 0u);
  krb_replay_cache_stats st;
  krb_replay_cache_get_stats(&st);
  EXPECT_LE(st.bytes, st.limit);
}

// Requests all of one second fill the cache: the trim that makes room takes
// that whole second, and with it the request that called for the room. No
// request is ever taken at or below the floor it leaves.
TEST(ReplayCache, TheRequestThatFillsTheCacheIsRefusedWithItsSecond) {
  ASSERT_EQ(krb_replay_cache_set_limit(KRB_REPLAY_CACHE_LIMIT_MIN), 0);
  const std::uint32_t second = kNow - 10;
  std::uint32_t taken_at_floor = 0, i = 0, floor = 0;
  for (; i < 1000000 && floor < second; ++i) {
    ReplayStamp s = stamp(i);
    s.time_sec = second;
    const ReplayVerdict v = replay_check_and_record(s, kNow);
    floor = replay_floor(s);
    taken_at_floor += v == ReplayVerdict::kFresh && floor >= second;
    if (floor >= second) {
      EXPECT_EQ(v, ReplayVerdict::kStale) << i;
    }
  }
  ASSERT_GE(floor, second) << "no trim after " << i << " requests";
  EXPECT_EQ(taken_at_floor, 0u);
}

TEST(ReplayCache, ServerStartRefusesWhatWasDatedBeforeIt) {
  krb_replay_cache_start();
  const auto now = static_cast<std::uint32_t>(plat_time());
  krb_replay_cache_stats st;
  krb_replay_cache_get_stats(&st);
  // The return waits for the second after the floor.
  ASSERT_LT(st.floor, now);
  EXPECT_GE(st.floor + 2, now);
  ReplayStamp before = stamp();
  before.time_sec = st.floor;
  EXPECT_EQ(replay_check_and_record(before, now), ReplayVerdict::kStale);
  before.time_sec = now;
  EXPECT_EQ(replay_check_and_record(before, now), ReplayVerdict::kFresh);
}

TEST(ReplayCache, LimitIsChosenBeforeTheFirstRequest) {
  EXPECT_EQ(krb_replay_cache_set_limit(KRB_REPLAY_CACHE_LIMIT_MIN - 1), -1);
  EXPECT_EQ(krb_replay_cache_set_limit(KRB_REPLAY_CACHE_LIMIT_MIN), 0);
  ASSERT_EQ(replay_check_and_record(stamp(), kNow), ReplayVerdict::kFresh);
  EXPECT_EQ(krb_replay_cache_set_limit(KRB_REPLAY_CACHE_LIMIT), -1);
  krb_replay_cache_stats st;
  krb_replay_cache_get_stats(&st);
  EXPECT_EQ(st.limit, KRB_REPLAY_CACHE_LIMIT_MIN);
}

}  // namespace
}  // namespace krb
