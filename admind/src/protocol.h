// protocol.h - the admin protocol's requests and replies as pure builders
// and parsers over bytes with their length. The layout is documented in
// docs/admin-protocol.md; this header is its code.
//
// A connection: the client authenticates with krb_sendauth (mutual) to
// parley_admin.kerberos, then sends requests, each answered by one or more
// replies (a list comes in several). Every request and reply travels as a
// frame: a 32-bit big-endian length, then a private message (krb_mk_priv
// under the session key with the connection's addresses) whose data is the
// request or reply below. Integers inside are big-endian; texts are
// NUL-terminated.
//
// Requests carry a sequence number (1, 2, ... on each connection) and the
// checksum of the connection's authenticator, so a request copied from
// another connection, or played again on its own, is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "constants.h"
#include "krb.h"
#include "parse_result.h"

namespace admind {

inline constexpr const char (&kServiceName)[sizeof krb::kAdminService] =
    krb::kAdminService;
inline constexpr const char (&kServiceInstance)[sizeof krb::kAdminInstance] =
    krb::kAdminInstance;
// The 8-byte application version of the handshake.
inline constexpr char kAppVersion[] = "PADMIN01";
// The TCP service and its port when the services files do not name it.
inline constexpr char kTcpService[] = "parley-admin";
inline constexpr std::uint16_t kDefaultPort = 7551;

inline constexpr std::uint8_t kProtocolVersion = 1;
// The largest private message a frame may carry.
inline constexpr std::size_t kMaxFrame = 64 * 1024;
// Passwords travel as texts of at most this many characters.
inline constexpr std::size_t kMaxPassword = 255;
// A reason is one line of printable ASCII, at most this long.
inline constexpr std::size_t kMaxReason = 200;
// Principals per list reply; a longer list comes in several replies.
inline constexpr std::size_t kListChunk = 256;

enum class Op : std::uint8_t {
  change_own_password = 1,  // the authenticated principal's own password
  add = 2,                  // a new principal with a key and attributes
  change = 3,               // a new key and/or attributes
  remove = 4,
  list = 5,
  show = 6,
  extract = 7,  // the key, for a service key table
};
// A text for the audit log ("change-password", "add", ...); "?" otherwise.
const char *op_name(Op op);

enum class KeyKind : std::uint8_t { none = 0, password = 1, random = 2 };

// Attributes a request sets; those without their flag stay as they are.
struct Attributes {
  static constexpr std::uint8_t kMaxLife = 1, kExpiry = 2, kService = 4;
  std::uint8_t set = 0;  // which of the three are given
  std::uint8_t max_life = 0;
  std::uint32_t expiry = 0;
  bool service = false;
};

// Bit 7 of a request's operation byte: ask only whether the server would
// allow the operation (the ACL's answer, nothing done), so that a client
// asks before it has someone type a password. A server from before it
// refuses the byte as malformed.
inline constexpr std::uint8_t kAskOnly = 0x80;

struct Request {
  Op op = Op::list;
  bool ask_only = false;  // sent as kAskOnly in the operation byte
  std::uint32_t seq = 0;
  std::uint32_t nonce = 0;  // the authenticator's checksum
  char name[NAME_SZ] = {};
  char instance[NAME_SZ] = {};
  KeyKind key = KeyKind::none;
  char password[kMaxPassword + 1] = {};  // with KeyKind::password
  Attributes attributes;

  Request() = default;
  Request(const Request &) = default;
  Request &operator=(const Request &) = default;
  ~Request();  // wipes the password
};

enum class Status : std::uint8_t {
  ok = 0,
  denied = 1,       // the ACL does not grant it
  policy = 2,       // the new password breaks the password policy
  not_found = 3,    // no such principal
  exists = 4,       // the principal exists already
  bad_request = 5,  // malformed, out of order, or not allowed at all
  failed = 6,       // the server or its database failed
};

// What listing and showing tell about a principal: never a key.
struct Entry {
  char name[NAME_SZ] = {};
  char instance[NAME_SZ] = {};
  std::uint8_t kvno = 0;
  std::uint8_t max_life = 0;
  std::uint32_t expiry = 0;
  std::uint32_t attributes = 0;
};

struct Reply {
  Op op = Op::list;
  std::uint32_t seq = 0;
  Status status = Status::ok;
  char reason[kMaxReason + 1] = {};  // empty when ok
  bool more = false;                 // another reply to this request follows
  std::vector<Entry> entries;        // list: a chunk; others: the principal
  bool has_key = false;              // extract only
  des_cblock key = {};
  char realm[NAME_SZ] = {};  // extract: the realm of the key

  Reply() = default;
  Reply(const Reply &) = default;
  Reply &operator=(const Reply &) = default;
  ~Reply();  // wipes the key
};

// Builders append the layout to `out` (which they clear first). They refuse
// (false) a text longer than its field, a reason that is not one printable
// line, more than kListChunk entries, or an unknown op or key kind.
bool build_request(const Request &q, std::vector<unsigned char> &out);
bool build_reply(const Reply &r, std::vector<unsigned char> &out);

// Parsers read exactly the given bytes: Parse::ok, bad_version for another
// protocol version, else malformed (an unknown op, status or key kind, a
// text without its NUL within its field, a reason with a control
// character, a count above kListChunk, any field running past the end, or
// bytes left over).
krb::Parse parse_request(std::span<const unsigned char> in, Request &q);
krb::Parse parse_reply(std::span<const unsigned char> in, Reply &r);

// A reason from any text: control characters and bytes outside printable
// ASCII become '?', cut to kMaxReason.
void set_reason(Reply &r, const char *text);

}  // namespace admind
