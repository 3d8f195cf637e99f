// parse_result.h - the one result of every parser of outside bytes (the
// KDC's messages, tickets, authenticators, application requests, key table
// records, the admin protocol's requests and replies, database dumps). Each
// caller reports it with the protocol's status for its place: the request
// verifier, the KDC and a client answer the same fault with different codes.
// Internal to the project.
#pragma once

namespace krb {

enum class Parse {
  ok,
  malformed,    // a field runs past the bytes, a text is over NAME_SZ - 1
                // characters or lacks its NUL, or a length the layout
                // does not allow
  bad_version,  // the version byte is not the protocol's
  bad_type,     // the type byte names another message
};

// A one-line description of `p` ("malformed or cut short", ...).
constexpr const char *parse_text(Parse p) {
  switch (p) {
    case Parse::ok:
      return "read whole";
    case Parse::malformed:
      return "malformed or cut short";
    case Parse::bad_version:
      return "another version of the protocol";
    case Parse::bad_type:
      return "another type of message";
  }
  return "unknown parse result";
}

}  // namespace krb
