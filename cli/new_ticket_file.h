// new_ticket_file.h - writing a new ticket file for a user who has just
// logged in (parley_login, the PAM module): the header with the principal,
// then the first credential, through the library's ticket-file rules.
#pragma once

#include <string>

#include "krb.h"

namespace parley::cli {

// Replaces the ticket file at `path` with a new one holding the header
// cred.pname / cred.pinst and the credential `cred`. Must run as the file's
// user (the real user id): only that user's own regular file is replaced
// (overwritten with zeros first), the new one is created 0600 without
// following a link, and nothing planted at the name is written through.
// False with a one-line reason; no partial file is left behind.
bool write_new_ticket_file(const std::string &path, const credentials &cred,
                           std::string &error);

}  // namespace parley::cli
