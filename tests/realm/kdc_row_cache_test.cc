// The KDC's principal cache on PostgreSQL: the bounded row cache itself
// (against a plain model of least-recently-used), and the Database's use of
// it: look-ups sent ahead for a group of requests, counts, the bound.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "database.h"
#include "db_backend.h"
#include "row_cache.h"
#include "support/postgres.h"
#include "support/temp_dir.h"

namespace {

using kdc::DbStatus;
using kdc::RowCache;
using kdc::SealedRow;

SealedRow row_named(const std::string &name, std::uint8_t kvno = 1) {
  SealedRow r;
  std::snprintf(r.name, sizeof r.name, "%s", name.c_str());
  r.kvno = kvno;
  return r;
}

TEST(RowCache, EvictsTheLeastRecentlyUsedAsAPlainListWould) {
  // Small enough to evict all the time, so that the index's deletions
  // (entries moved back into the holes) are exercised at every load.
  RowCache cache(4096);
  const std::size_t capacity = cache.capacity();
  ASSERT_GE(capacity, 8u);
  std::list<std::string> model;  // most recent first
  std::mt19937 random(7);
  const auto now = RowCache::Clock::now();
  std::uint64_t evicted = 0;
  for (int step = 0; step < 20000; ++step) {
    // Built by inserting: GCC 12 warns (-Wrestrict) about "p" + std::string
    // in optimised builds.
    std::string name = std::to_string(random() % (3 * capacity));
    name.insert(0, 1, 'p');
    auto at = std::find(model.begin(), model.end(), name);
    if (random() % 2) {
      RowCache::Entry *e = cache.find(name.c_str(), "");
      ASSERT_EQ(e != nullptr, at != model.end()) << name << " at " << step;
      if (e) {
        EXPECT_STREQ(e->row.name, name.c_str());
        model.splice(model.begin(), model, at);
      }
    } else {
      const auto kvno = static_cast<std::uint8_t>(step % 200 + 1);
      RowCache::Entry *e = cache.put(row_named(name, kvno), true, now);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->row.kvno, kvno);
      if (at != model.end()) {
        model.splice(model.begin(), model, at);
      } else {
        model.push_front(name);
        if (model.size() > capacity) {
          model.pop_back();
          ++evicted;
        }
      }
    }
    ASSERT_EQ(cache.entries(), model.size());
  }
  EXPECT_EQ(cache.take_evictions(), evicted);
  EXPECT_EQ(cache.take_evictions(), 0u);
  // Every name the model holds is found with its latest row.
  for (const std::string &name : model)
    EXPECT_NE(cache.find(name.c_str(), ""), nullptr) << name;
}

TEST(RowCache, StaysWithinItsLimitAndTellsNamesApartByInstance) {
  const std::size_t limit = 1 << 20;
  RowCache cache(limit);
  const auto now = RowCache::Clock::now();
  for (std::size_t i = 0; i < 3 * cache.capacity(); ++i)
    cache.put(row_named(std::to_string(i).insert(0, 1, 'u')), true, now);
  EXPECT_EQ(cache.entries(), cache.capacity());
  EXPECT_LE(cache.bytes(), limit);
  EXPECT_GT(cache.capacity(), limit / 2 / sizeof(RowCache::Entry));
  // "a" "bc" and "ab" "c" are different principals.
  SealedRow one = row_named("a", 3), two = row_named("ab", 4);
  std::strcpy(one.instance, "bc");
  std::strcpy(two.instance, "c");
  cache.put(one, true, now);
  cache.put(two, false, now);
  ASSERT_NE(cache.find("a", "bc"), nullptr);
  EXPECT_TRUE(cache.find("a", "bc")->found);
  EXPECT_EQ(cache.find("a", "bc")->row.kvno, 3);
  ASSERT_NE(cache.find("ab", "c"), nullptr);
  EXPECT_FALSE(cache.find("ab", "c")->found);
  EXPECT_EQ(cache.find("a", "b"), nullptr);
}

// The KDC's side, on a fresh realm on the PostgreSQL primary.
class KdcCache : public testing::Test {
 protected:
  void SetUp() override {
    PARLEY_NEED_PG("PARLEY_PG_PRIMARY");
    pg_ = std::make_unique<parley::test::PgDatabase>(
        parley::test::pg_env("PARLEY_PG_PRIMARY"));
    ASSERT_TRUE(pg_->ok());
    ASSERT_EQ(
        kdc::Database::create(pg_->conninfo(), dir_ / "r.stash", "R", admin_),
        DbStatus::ok);
    for (const char *name : {"alice", "bob"}) {
      kdc::Principal p;
      std::strcpy(p.name, name);
      ASSERT_EQ(kdc::random_key(p.key), DbStatus::ok);
      ASSERT_EQ(admin_->add(p), DbStatus::ok);
    }
    ASSERT_EQ(kdc::Database::open(pg_->conninfo(), dir_ / "r.stash", kdc_,
                                  nullptr, true),
              DbStatus::ok);
    ASSERT_TRUE(kdc_->caches());
  }

  parley::test::TempDir dir_;
  std::unique_ptr<parley::test::PgDatabase> pg_;
  std::unique_ptr<kdc::Database> admin_, kdc_;
};

TEST_F(KdcCache, LookUpsSentAheadAnswerTheGroupAndANewNameIsFoundAtOnce) {
  const kdc::PrincipalName group[] = {{"alice", ""},
                                      {"krbtgt", "R"},
                                      {"carol", ""},
                                      {"alice", ""},
                                      {"b.d", ""}};
  kdc_->prefetch_begin(group);
  // What a group of requests does while the answer is on its way: a read
  // group's end must not throw the answer away, and a look-up outside the
  // group takes it first.
  ASSERT_EQ(kdc_->begin_reads(), DbStatus::ok);
  kdc_->end_reads();
  kdc::Principal p;
  EXPECT_EQ(kdc_->get("bob", "", p), DbStatus::ok);
  EXPECT_EQ(kdc_->get("alice", "", p), DbStatus::ok);
  EXPECT_STREQ(p.name, "alice");
  EXPECT_EQ(kdc_->get("krbtgt", "R", p), DbStatus::ok);
  EXPECT_EQ(kdc_->get("carol", "", p), DbStatus::not_found);
  EXPECT_EQ(kdc_->get("b.d", "", p), DbStatus::bad_name);
  // bob, alice, krbtgt and carol were the server's answers; alice again is
  // the cache's.
  EXPECT_EQ(kdc_->get("alice", "", p), DbStatus::ok);
  kdc::CacheCounters c = kdc_->take_counters();
  EXPECT_EQ(c.misses, 4u);
  EXPECT_EQ(c.hits, 1u);
  // Two questions: the group's, and bob's.
  EXPECT_EQ(c.queries, 2u);
  EXPECT_EQ(c.entries, 4u);
  EXPECT_GT(c.bytes, 0u);
  EXPECT_EQ(kdc_->take_counters().misses, 0u);

  // A name the server said was missing is not kept as missing: added now,
  // it is found by the next request.
  kdc::Principal carol;
  std::strcpy(carol.name, "carol");
  ASSERT_EQ(kdc::random_key(carol.key), DbStatus::ok);
  ASSERT_EQ(admin_->add(carol), DbStatus::ok);
  const kdc::PrincipalName again[] = {{"carol", ""}};
  kdc_->prefetch(again);
  EXPECT_EQ(kdc_->get("carol", "", p), DbStatus::ok);
}

// A principal changed or removed by the administrator is served from the
// cache for at most kCacheFreshSeconds: past that the server's word holds.
TEST_F(KdcCache, AChangedOrRemovedPrincipalIsNotServedPastTheFreshTime) {
  kdc::Principal before, p;
  ASSERT_EQ(kdc_->get("alice", "", before), DbStatus::ok);
  ASSERT_EQ(kdc_->get("bob", "", p), DbStatus::ok);
  des_cblock fresh;
  ASSERT_EQ(kdc::random_key(fresh), DbStatus::ok);
  ASSERT_EQ(admin_->change_key("alice", "", fresh), DbStatus::ok);
  ASSERT_EQ(admin_->remove("bob", ""), DbStatus::ok);
  std::this_thread::sleep_for(
      std::chrono::milliseconds(kdc::kCacheFreshSeconds * 1000 + 100));
  ASSERT_EQ(kdc_->get("alice", "", p), DbStatus::ok);
  EXPECT_EQ(std::memcmp(p.key, fresh, sizeof fresh), 0);
  EXPECT_EQ(p.kvno, before.kvno + 1);
  EXPECT_EQ(kdc_->get("bob", "", p), DbStatus::not_found);
  // Sent ahead for a group, the answer is the server's too.
  const kdc::PrincipalName group[] = {{"bob", ""}};
  kdc_->prefetch(group);
  EXPECT_EQ(kdc_->get("bob", "", p), DbStatus::not_found);
}

TEST_F(KdcCache, ASmallLimitHoldsFewRowsAndCountsWhatLeaves) {
  kdc_->set_cache_limit(4096);
  kdc::Principal p;
  for (int i = 0; i < 200; ++i) {
    kdc::Principal user;
    std::snprintf(user.name, sizeof user.name, "u%d", i);
    ASSERT_EQ(kdc::random_key(user.key), DbStatus::ok);
    ASSERT_EQ(admin_->add(user), DbStatus::ok);
    ASSERT_EQ(kdc_->get(user.name, "", p), DbStatus::ok);
  }
  const kdc::CacheCounters c = kdc_->take_counters();
  EXPECT_EQ(c.misses, 200u);
  EXPECT_LT(c.entries, 200u);
  EXPECT_EQ(c.evictions, 200u - c.entries);
  EXPECT_LE(c.bytes, 4096u);
}

}  // namespace
