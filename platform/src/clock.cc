// The clock, with a test seam that moves it by a fixed offset.
#include <atomic>
#include <ctime>

#include "platform.h"

namespace {
std::atomic<int64_t> clock_offset{0};
}

extern "C" time_t plat_time(void) {
  return static_cast<time_t>(static_cast<int64_t>(std::time(nullptr)) +
                             clock_offset.load(std::memory_order_relaxed));
}

extern "C" void plat_set_clock_offset(int64_t offset) {
  clock_offset.store(offset, std::memory_order_relaxed);
}
