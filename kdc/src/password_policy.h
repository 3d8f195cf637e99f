// password_policy.h - which passwords a principal may be given. One rule for
// every tool that sets a password (parley_admin, parley_admind, and the
// admin client that parley_passwd and the PAM module use), so that they
// never disagree.
//
// A password is refused when it is empty, holds a control character,
// is shorter than the minimum (for krbtgt.*, the realm's own or a trust key,
// never less than kMinTrustPasswordLength), equals the principal's name or
// instance (letter case ignored), equals the principal's current password
// when the caller knows it, or fails libpwquality's check: its dictionary,
// the name in some form, a palindrome, too simple, too like the current
// password. The protocol lets anyone fetch a reply sealed under a user's
// password key and guess at it offline, so a guessable password is the
// realm's weak point.
//
// libpwquality reads the site's settings from /etc/security/pwquality.conf
// (and its .d directory); the ETC variable moves it as it moves krb.cnf
// ($ETC/pwquality.conf). A missing file means the library's defaults, with
// its minimum length set to ours unless the file names one.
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
// The site's libpwquality settings, before ETC moves them.
inline constexpr char kQualityConfig[] = "/etc/security/pwquality.conf";

struct PasswordRules {
  std::size_t min_length = kMinPasswordLength;
};

// The reason `password` may not be the password of name[.instance] ("password
// shorter than 8 characters", "weak password: ..."), or an empty text when
// it may. `current`, when not null, is the principal's current password,
// which the new one must differ from and not resemble. Every text is
// NUL-terminated; none is kept or copied beyond the call.
std::string password_refusal(const char *password, const char *name,
                             const char *instance,
                             const char *current = nullptr,
                             const PasswordRules &rules = {});

}  // namespace kdc
