/*
 * Turns status numbers into display text; for a handshake, the reserved runs separate table
 * statuses from system error numbers.
 */
#include "status_text.h"

#include <cstdio>
#include <cstring>

#include "krb.h"

namespace krb {
namespace {

// Both ends are inclusive.
struct Run {
  int first, last;
};

// The reserved rows of the status table.
constexpr Run kReserved[] = {{11, 19}, {23, 25}, {27, 30}, {44, 50},
                             {58, 60}, {64, 69}, {72, 75}, {82, 254}};

}  // namespace

std::string status_text(int status) {
  if (status >= 0 && status <= 255) return krb_err_txt[status];
  return "status " + std::to_string(status);
}

bool status_row_reserved(int status) {
  for (const Run &r : kReserved)
    if (status >= r.first && status <= r.last) return true;
  return false;
}

void handshake_status_text(int status, int saved_errno, char *out,
                           std::size_t size) {
  // 255 is in no run and keeps its table text; 110 falls in 82 to 254 and goes to strerror.
  if (status >= 0 && status <= 255 && !status_row_reserved(status)) {
    std::snprintf(out, size, "%s", krb_err_txt[status]);
  } else if (status > 0) {
    std::snprintf(out, size, "stream error: %s", std::strerror(status));
  } else if (saved_errno != 0) {
    // Only negative statuses get this far, since 0 took the table branch.
    std::snprintf(out, size, "stream error: %s", std::strerror(saved_errno));
  } else {
    std::snprintf(out, size, "stream error");
  }
}

}  // namespace krb
