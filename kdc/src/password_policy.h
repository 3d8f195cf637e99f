// password_policy.h - which passwords a principal may be given. One rule for
// every tool that sets a password (parley_admin here, a password-changing
// service later), so that they never disagree.
//
// A password is refused when it is empty, shorter than the minimum (for
// krbtgt.*, the realm's own or a trust key, never less than
// kMinTrustPasswordLength), equal to the principal's name or instance
// (letter case ignored), or equal to the principal's current password when
// the caller knows it. The protocol lets anyone fetch a reply sealed under a
// user's password key and guess at it offline, so a guessable password is
// the realm's weak point.
#pragma once

#include <cstddef>
#include <string>

namespace kdc {

// Characters a password needs at least, unless the administrator says
// otherwise.
inline constexpr std::size_t kMinPasswordLength = 8;
// A key shared with another realm guards every principal of that realm: a
// trust key from a password needs far more.
inline constexpr std::size_t kMinTrustPasswordLength = 20;

struct PasswordRules {
  std::size_t min_length = kMinPasswordLength;
};

// The reason `password` may not be the password of name[.instance] ("shorter
// than 8 characters", ...), or an empty text when it may. `current`, when
// not null, is the principal's current password, which the new one must
// differ from. Every text is NUL-terminated; none is kept or copied.
std::string password_refusal(const char *password, const char *name,
                             const char *instance,
                             const char *current = nullptr,
                             const PasswordRules &rules = {});

}  // namespace kdc
