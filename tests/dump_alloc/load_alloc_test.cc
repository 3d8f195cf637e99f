// Loading a dump takes room for its rows as they come, never for the count
// it claims: a dump that says it holds ten million principals but holds one
// makes no large allocation. A program of its own, since it counts every
// allocation the process makes through operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>

#include "database.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_largest{0};

void *counted(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
    }
  }
  if (void *p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void *operator new(std::size_t n) {
  return counted(n);
}
void *operator new[](std::size_t n) {
  return counted(n);
}
void operator delete(void *p) noexcept {
  std::free(p);
}
void operator delete[](void *p) noexcept {
  std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept {
  std::free(p);
}

namespace parley::test {
namespace {

// The largest single allocation while the object lives.
class LargestAllocation {
 public:
  LargestAllocation() {
    g_largest = 0;
    g_counting = true;
  }
  ~LargestAllocation() { g_counting = false; }
  std::size_t bytes() const { return g_largest; }
};

TEST(LoadAllocation, ClaimedCountReservesNothing) {
  TempDir dir;
  std::unique_ptr<kdc::Database> db;
  ASSERT_EQ(kdc::Database::create(dir / "r.db", dir / "r.stash", "P", db),
            kdc::DbStatus::ok);
  ASSERT_EQ(db->dump_to(dir / "r.dump"), kdc::DbStatus::ok);
  const std::string dump = file_text(dir / "r.dump");
  // The version before, whose count comes ahead of the rows: the header,
  // a count of ten million, the one row there is, and the end of the file.
  const std::size_t rows = dump.find("krbtgt.");
  ASSERT_NE(rows, std::string::npos);
  std::string row = dump.substr(rows, dump.find('\n', rows) + 1 - rows);
  row.erase(row.find('@'), 2);  // version 1 names no realm: "@P"
  std::string claim = dump.substr(0, rows);
  claim.replace(0, 13, "parley-dump 1");
  claim += "principals 10000000\n" + row;
  std::ofstream(dir / "claim.dump", std::ios::binary) << claim;

  std::string detail;
  kdc::DbStatus s;
  std::size_t largest;
  {
    LargestAllocation probe;
    s = kdc::Database::load_from(dir / "claim.dump", dir / "loaded.db",
                                 dir / "r.stash", &detail);
    largest = probe.bytes();
  }
  EXPECT_EQ(s, kdc::DbStatus::corrupt) << detail;
  EXPECT_NE(detail.find("cut short"), std::string::npos) << detail;
  // The reader's buffer is the largest thing a load holds (1 MiB); room
  // for ten million rows would be hundreds of megabytes.
  EXPECT_LT(largest, 4u << 20) << largest;
}

}  // namespace
}  // namespace parley::test
