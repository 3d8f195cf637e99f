// constants.h - the protocol's fixed values and the system's defaults, in
// one place for the library, the KDC and the tools. Internal to the project.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace krb {

// Two clocks agree when they are at most this far apart; exactly 300 passes.
inline constexpr std::uint32_t kClockSkew = 300;  // seconds

// The distance between two clock readings over their whole 32-bit values.
inline constexpr std::uint32_t clock_distance(std::uint32_t a,
                                              std::uint32_t b) {
  return a > b ? a - b : b - a;
}
inline constexpr bool within_skew(std::uint32_t a, std::uint32_t b) {
  return clock_distance(a, b) <= kClockSkew;
}

// Lifetimes travel as a count of 5-minute units in one byte.
inline constexpr std::uint32_t kLifeUnit = 300;  // seconds
inline constexpr std::uint32_t life_seconds(std::uint8_t units) {
  return units * kLifeUnit;
}

// The ticket-granting service's name; its instance is the realm.
inline constexpr char kTgsName[] = "krbtgt";

// The handshake's frame opens with this protocol version: 8 bytes on the
// wire, no NUL.
inline constexpr char kHandshakeVersion[] = "AUTHV0.1";
inline constexpr std::size_t kHandshakeVersionLen =
    sizeof kHandshakeVersion - 1;

// The handshake's frame header: the protocol version, the application
// version (8 bytes each) and the request's 32-bit length.
inline constexpr std::size_t kFrameHeader = 2 * kHandshakeVersionLen + 4;

// The KDC's UDP service in the services files (port 88 when they name
// none).
inline constexpr char kKdcService[] = "kerberos";

// The admin service's principal: parley_admind's key, the tickets the KDC
// gives for it only from an initial exchange.
inline constexpr char kAdminService[] = "parley_admin";
inline constexpr char kAdminInstance[] = "kerberos";

// The third word of a krb.cnf line that names the realm's admin server
// ("REALM host admin").
inline constexpr char kAdminHostWord[] = "admin";

// The longest name, instance or realm of a principal: what the ticket
// file reads back (its reader keeps NAME_SZ - 1 bytes with the NUL, one
// fewer than the records hold). parley_admin adds no longer one, and
// parley_login asks for none.
inline constexpr std::size_t kMaxNameText = 18;
inline bool fits_ticket_file(const char *text) {
  return std::strlen(text) <= kMaxNameText;
}

// A ticket's length travels in one byte.
inline constexpr std::size_t kMaxTicket = 255;

// Path buffers of the library (the path rule's result, the ticket file's
// name, the log file's name): at most kPathSize - 1 characters.
inline constexpr std::size_t kPathSize = 80;

// The realm of a ticket whose client realm is empty, and the local realm
// when krb.cnf is missing.
inline constexpr char kDefaultRealm[] = "YOUR_KRB.RE.ALM";

// The service key table when none is named; ETC moves its directory (see
// default_srvtab_path in srvtab.h).
inline constexpr char kDefaultSrvtab[] = "/etc/srvtab";

// Where the KDC and parley_admin keep a realm's database and master key
// stash by default (<dir>/<realm>.db, <dir>/<realm>.stash).
inline constexpr char kStateDir[] = "/var/lib/parley";

}  // namespace krb
