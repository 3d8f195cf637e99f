// The password rules; see password_policy.h.
#include "password_policy.h"

#include <cstring>

#include "constants.h"

namespace kdc {
namespace {

// Folds only ASCII A to Z, whatever the locale: "Alice" matches "aLICE", but bytes above 127 must
// be identical.
bool same_ignoring_case(const char *a, const char *b) {
  for (; *a && *b; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a);
    unsigned char y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  // At least one text has ended; they match only if both have: "bob" against "bobby" compares NUL
  // with 'b' and fails.
  return *a == *b;
}

}  // namespace

std::string password_refusal(const char *password, const char *name,
                             const char *instance, const char *current,
                             const PasswordRules &rules) {
  if (!password || !*password) return "empty password";
  // A minimum of 0 becomes 1. For krbtgt the default 8 is then raised to 20, while a configured 30
  // stays 30.
  std::size_t min = rules.min_length > 0 ? rules.min_length : 1;
  // krbtgt.* is the realm's own or a trust key, whoever sets it.
  if (name && std::strcmp(name, krb::kTgsName) == 0 &&
      min < kMinTrustPasswordLength)
    min = kMinTrustPasswordLength;
  // Counts bytes, so a two-byte UTF-8 letter counts twice.
  if (std::strlen(password) < min)
    return "password shorter than " + std::to_string(min) + " characters";
  if (name && *name && same_ignoring_case(password, name))
    return "password is the principal's name";
  if (instance && *instance && same_ignoring_case(password, instance))
    return "password is the principal's instance";
  // Letter case counts here, unlike in the two checks above.
  if (current && std::strcmp(password, current) == 0)
    return "password is the current password";
  return {};
}

}  // namespace kdc
