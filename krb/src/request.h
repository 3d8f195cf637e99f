// request.h - internal seams of request building. Internal to the project.
#pragma once

namespace krb {

// True when the process-wide authenticator buffer and key schedule hold no
// secret (all zero), as they must between calls.
bool request_scratch_is_clear_for_testing();

}  // namespace krb
