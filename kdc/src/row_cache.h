// row_cache.h - the rows the KDC on PostgreSQL has looked up, keys still
// sealed: a fixed amount of memory, the least recently used row leaving when
// a new one needs its place. Rows found and rows found missing are kept
// alike (a request for an unknown name costs the server once a second, not
// once a request), each with the time the server last confirmed it; how old
// an answer may be is the Database's rule (database.h).
//
// The memory is reserved once and touched only as rows come, so a small
// realm costs what it holds; no allocation after the constructor. Wiped
// when the cache goes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "db_backend.h"

namespace kdc {

class RowCache {
 public:
  using Clock = std::chrono::steady_clock;

  struct Entry {
    SealedRow row;  // name and instance are the key; key and fields when found
    Clock::time_point confirmed;
    std::uint32_t prev, next;  // the recency list (kNone at its ends)
    std::uint32_t hash;
    bool found;
    // Fetched ahead of its look-up (Database::prefetch): that look-up
    // counts as one the server answered.
    bool fetched_ahead;
  };

  // The most memory rows and their index take; at least room for one row.
  explicit RowCache(std::size_t limit_bytes);
  ~RowCache();
  RowCache(const RowCache &) = delete;
  RowCache &operator=(const RowCache &) = delete;

  // The entry of (name, instance), made the most recently used; nullptr
  // when there is none. Valid until the next put.
  Entry *find(const char *name, const char *instance);
  // Records what the server said of row.name, row.instance (the other
  // fields matter only when `found`), evicting the least recently used
  // entry when the cache is full. The entry, made the most recently used.
  Entry *put(const SealedRow &row, bool found, Clock::time_point confirmed);

  std::size_t entries() const { return used_; }
  std::size_t capacity() const { return capacity_; }
  // The memory the cache holds now: its entries and its index.
  std::size_t bytes() const;
  // Entries evicted for room since the last call.
  std::uint64_t take_evictions();

 private:
  static constexpr std::uint32_t kNone = 0xffffffffu;
  static std::uint32_t hash_of(const char *name, const char *instance);
  std::size_t slot_of(std::uint32_t hash) const { return hash & mask_; }
  void unlink(std::uint32_t i);
  void push_front(std::uint32_t i);
  void index_insert(std::uint32_t i);
  void index_remove(std::uint32_t i);

  std::size_t capacity_ = 0;        // entries
  std::size_t mask_ = 0;            // index slots - 1 (a power of two)
  Entry *entries_ = nullptr;        // capacity_ of them, touched as used
  std::uint32_t *index_ = nullptr;  // entry + 1, 0 for an empty slot
  std::size_t entry_bytes_ = 0, index_bytes_ = 0;
  std::size_t used_ = 0;  // entries taken (the touched prefix)
  std::uint32_t head_ = kNone, tail_ = kNone;  // most and least recent
  std::uint64_t evictions_ = 0;
};

}  // namespace kdc
