// request.h - internal seams of request building. Internal to the project.
#pragma once

#include <cstdint>

#include "krb.h"

namespace krb {

// Builds the application request for the credential `cr` held in memory:
// the ticket for a service of `realm`, and an authenticator naming
// cr.pname.cr.pinst@client_realm with `checksum` and the current time,
// sealed under cr.session. Nothing is read from or written to the ticket
// file. KRB_OK; KNAME_BAD_FORMAT for a realm of 20 or more characters;
// KRB_GENERIC_FAILURE for a ticket above 255 bytes, names without their NUL
// or a session key the schedule refuses. `authent` keeps its length on
// failure.
std::int16_t build_request(const credentials &cr, const char *realm,
                           const char *client_realm, std::int32_t checksum,
                           ktext *authent);

// True when the process-wide authenticator buffer and key schedule hold no
// secret (all zero), as they must between calls.
bool request_scratch_is_clear_for_testing();

}  // namespace krb
