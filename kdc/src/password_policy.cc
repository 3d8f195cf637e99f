// The password rules; see password_policy.h.
#include "password_policy.h"

#include <pwquality.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "constants.h"
#include "krb.h"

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

// Control characters never belong in a password: typed, they are editing
// keys; stored, they break every line that shows a refusal.
bool has_control(const char *s) {
  for (; *s; ++s) {
    const auto c = static_cast<unsigned char>(*s);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

struct FreeSettings {
  void operator()(pwquality_settings_t *s) const { pwquality_free_settings(s); }
};

// libpwquality's verdict on `password`, under the site's settings: empty
// when it passes.
std::string quality_refusal(const char *password, const char *name,
                            const char *current, std::size_t min_length) {
  std::unique_ptr<pwquality_settings_t, FreeSettings> settings(
      pwquality_default_settings());
  if (!settings) return "weak password: the quality check cannot start";
  // Ours first, so that a file naming its own minimum has the last word.
  // The library never goes below 6 whatever it is told.
  pwquality_set_int_value(
      settings.get(), PWQ_SETTING_MIN_LENGTH,
      static_cast<int>(std::min<std::size_t>(min_length, 255)));
  // A missing file leaves the defaults; a line the library does not know
  // leaves what it read before it, as pam_pwquality does.
  const char *config = res_path(kQualityConfig, "ETC");
  void *aux = nullptr;
  if (config) {
    const int rc = pwquality_read_config(settings.get(), config, &aux);
    if (aux) {
      // Freed by the text call, which is the only way to free it.
      char ignored[PWQ_MAX_ERROR_MESSAGE_LEN];
      pwquality_strerror(ignored, sizeof ignored, rc, aux);
      aux = nullptr;
    }
  }
  const int score =
      pwquality_check(settings.get(), password, current, name, &aux);
  if (score >= 0) return {};
  char text[PWQ_MAX_ERROR_MESSAGE_LEN];
  const char *why = pwquality_strerror(text, sizeof text, score, aux);
  return std::string("weak password: ") + (why ? why : "refused");
}

}  // namespace

std::string password_refusal(const char *password, const char *name,
                             const char *instance, const char *current,
                             const PasswordRules &rules) {
  if (!password || !*password) return "empty password";
  if (has_control(password)) return "password holds a control character";
  std::size_t min = rules.min_length > 0 ? rules.min_length : 1;
  // krbtgt.* is the realm's own or a trust key, whoever sets it.
  if (name && std::strcmp(name, krb::kTgsName) == 0 &&
      min < kMinTrustPasswordLength)
    min = kMinTrustPasswordLength;
  if (std::strlen(password) < min)
    return "password shorter than " + std::to_string(min) + " characters";
  if (name && *name && same_ignoring_case(password, name))
    return "password is the principal's name";
  if (instance && *instance && same_ignoring_case(password, instance))
    return "password is the principal's instance";
  if (current && std::strcmp(password, current) == 0)
    return "password is the current password";
  return quality_refusal(password, name && *name ? name : nullptr, current,
                         min);
}

}  // namespace kdc
