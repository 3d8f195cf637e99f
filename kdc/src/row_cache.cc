/*
 * Keeps rows in a flat array of entries, found through a second array that is an open-addressed
 * hash index with linear probing, while links inside the entries order them by last use. put first
 * asks find for the name and reuses its entry; otherwise it takes the next unused entry or, when
 * the cache is full, the one at the tail. An entry stays at its place in the array, so one number
 * serves both the index and the list. When memory could not be reserved, capacity_ stays 0 and
 * find and put return nullptr.
 */
#include "row_cache.h"

#include <sys/mman.h>

#include <cstring>

#include "secret.h"

namespace kdc {
namespace {

// Anonymous pages read as zero until written, so the index starts with all its slots empty without
// being cleared.
void *reserve(std::size_t bytes) {
  void *p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

bool same_name(const SealedRow &row, const char *name, const char *instance) {
  return std::strcmp(row.name, name) == 0 &&
         std::strcmp(row.instance, instance) == 0;
}

}  // namespace

RowCache::RowCache(std::size_t limit_bytes) {
  // The index (a power of two of slots, at most three quarters full) and
  // the entries that fit the limit beside it: the size that holds most.
  std::size_t capacity = 1, slots = 2;
  for (std::size_t n = 2; n <= (std::size_t{1} << 31); n *= 2) {
    const std::size_t index = n * sizeof(std::uint32_t);
    if (index >= limit_bytes) break;
    std::size_t fits = (limit_bytes - index) / sizeof(Entry);
    // Eight slots take 32 bytes and allow at most 6 entries. The slots left over stay empty, and a
    // probe for a missing name ends only at an empty slot.
    if (fits > n * 3 / 4) fits = n * 3 / 4;
    // On a tie the smaller index is kept. If even two slots do not fit the limit, the starting
    // values give one entry and two slots.
    if (fits > capacity) {
      capacity = fits;
      slots = n;
    }
  }
  entry_bytes_ = capacity * sizeof(Entry);
  index_bytes_ = slots * sizeof(std::uint32_t);
  entries_ = static_cast<Entry *>(reserve(entry_bytes_));
  index_ = static_cast<std::uint32_t *>(reserve(index_bytes_));
  if (!entries_ || !index_) {
    // No memory for it: every look-up goes to the server.
    if (entries_) ::munmap(entries_, entry_bytes_);
    if (index_) ::munmap(index_, index_bytes_);
    entries_ = nullptr;
    index_ = nullptr;
    return;
  }
  capacity_ = capacity;
  mask_ = slots - 1;
}

RowCache::~RowCache() {
  if (entries_) {
    // Entries from used_ on were not written, so wiping them would only bring their pages into
    // memory.
    krb::wipe(entries_, used_ * sizeof(Entry));
    ::munmap(entries_, entry_bytes_);
  }
  if (index_) ::munmap(index_, index_bytes_);
}

std::size_t RowCache::bytes() const {
  return used_ == 0 ? 0 : used_ * sizeof(Entry) + index_bytes_;
}

std::uint64_t RowCache::take_evictions() {
  const std::uint64_t n = evictions_;
  evictions_ = 0;
  return n;
}

// Hashing the NUL between the two texts keeps ("ab", "c") and ("a", "bc") from feeding in the same
// bytes.
std::uint32_t RowCache::hash_of(const char *name, const char *instance) {
  std::uint32_t h = 2166136261u;  // FNV-1a over name, NUL, instance
  for (const char *p = name;; ++p) {
    h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
    if (!*p) break;
  }
  for (const char *p = instance; *p; ++p)
    h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
  // The low bits pick the slot: mix the high ones in.
  return h ^ (h >> 15);
}

RowCache::Entry *RowCache::find(const char *name, const char *instance) {
  if (capacity_ == 0) return nullptr;
  const std::uint32_t h = hash_of(name, instance);
  for (std::size_t s = slot_of(h);; s = (s + 1) & mask_) {
    const std::uint32_t at = index_[s];
    if (at == 0) return nullptr;
    Entry &e = entries_[at - 1];
    // Comparing the full hash first spares most string comparisons between entries that merely
    // share a run of slots.
    if (e.hash == h && same_name(e.row, name, instance)) {
      unlink(at - 1);
      push_front(at - 1);
      return &e;
    }
  }
}

RowCache::Entry *RowCache::put(const SealedRow &row, bool found,
                               Clock::time_point confirmed) {
  if (capacity_ == 0) return nullptr;
  Entry *e = find(row.name, row.instance);
  if (!e) {
    std::uint32_t i;
    if (used_ < capacity_) {
      i = static_cast<std::uint32_t>(used_++);
    } else {
      i = tail_;
      // This must come before the hash is overwritten below, since index_remove starts its search
      // from the old one.
      index_remove(i);
      unlink(i);
      ++evictions_;
    }
    e = &entries_[i];
    e->hash = hash_of(row.name, row.instance);
    index_insert(i);
    push_front(i);
  }
  e->row = row;
  // A row recorded as missing keeps its name but no key material, whether from the caller's row or
  // from an earlier answer.
  if (!found) {
    krb::wipe(e->row.key, sizeof e->row.key);
    e->row.kvno = 0;
  }
  e->found = found;
  e->confirmed = confirmed;
  e->fetched_ahead = false;
  return e;
}

void RowCache::unlink(std::uint32_t i) {
  Entry &e = entries_[i];
  if (e.prev != kNone)
    entries_[e.prev].next = e.next;
  else if (head_ == i)
    head_ = e.next;
  if (e.next != kNone)
    entries_[e.next].prev = e.prev;
  else if (tail_ == i)
    tail_ = e.prev;
  e.prev = e.next = kNone;
}

// Entry i must not be in the list already: its old neighbours would go on pointing at it. find and
// put therefore unlink first.
void RowCache::push_front(std::uint32_t i) {
  Entry &e = entries_[i];
  e.prev = kNone;
  e.next = head_;
  if (head_ != kNone) entries_[head_].prev = i;
  head_ = i;
  if (tail_ == kNone) tail_ = i;
}

// Does not look for a duplicate; put calls it only after find has failed. With 8 slots, a hash
// whose home is slot 7 goes to slot 0 when 7 is taken.
void RowCache::index_insert(std::uint32_t i) {
  std::size_t s = slot_of(entries_[i].hash);
  while (index_[s] != 0) s = (s + 1) & mask_;
  index_[s] = i + 1;
}

// Linear probing's deletion: the entries after the hole that would no
// longer be found move back into it.
void RowCache::index_remove(std::uint32_t i) {
  std::size_t hole = slot_of(entries_[i].hash);
  while (index_[hole] != i + 1) hole = (hole + 1) & mask_;
  for (std::size_t j = (hole + 1) & mask_; index_[j] != 0;
       j = (j + 1) & mask_) {
    // With 8 slots, hole 6 and j 1, an entry whose home is 7 stays, because its probe does not
    // pass the hole. One whose home is 5 moves, or the probe would stop at slot 6.
    const std::size_t home = slot_of(entries_[index_[j] - 1].hash);
    // Stays when its home lies cyclically in (hole, j].
    const bool stays =
        hole < j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (!stays) {
      index_[hole] = index_[j];
      // The moved entry leaves a new hole at j, and the scan goes on from there until an empty
      // slot ends the run.
      hole = j;
    }
  }
  index_[hole] = 0;
}

}  // namespace kdc
