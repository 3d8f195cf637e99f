// request.h - internal seams of request building. Internal to the project.
#pragma once

#include <cstdint>

#include "krb.h"

namespace krb {

// The application request for the credential `cr` held in hand (krb_mk_req
// takes it from the ticket file): the ticket, and a fresh authenticator
// naming cr's client in `client_realm`, carrying `checksum`, sealed under
// cr's session key. `realm` is the ticket's realm written into the request.
// KRB_OK, KNAME_BAD_FORMAT for a realm too long, or KRB_GENERIC_FAILURE.
std::int16_t build_request(const credentials &cr, const char *realm,
                           const char *client_realm, std::uint32_t checksum,
                           ktext *authent);

// True when no process-wide buffer holds an authenticator or a session
// key's schedule between calls (none does: they live in the caller's frame).
bool request_scratch_is_clear_for_testing();

}  // namespace krb
