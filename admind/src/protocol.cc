// The admin protocol's layouts; see protocol.h and docs/admin-protocol.md.
#include "protocol.h"

#include <cstring>

#include "printable.h"
#include "secret.h"
#include "wire.h"

namespace admind {
namespace {

// The terms follow the order in which build_request writes its fields, each text counted at its
// longest with its terminator. A field added to the layout needs its size added here, or the
// longest requests no longer fit and the build fails.
constexpr std::size_t kRequestMax =
    2 + 4 + 4 + 2 * NAME_SZ + 1 + (kMaxPassword + 1) + 1 + 1 + 4 + 1;
constexpr std::size_t kEntryMax = 2 * NAME_SZ + 1 + 1 + 4 + 4;
// Key and realm are counted even though a reply may carry neither; finish_build cuts off what was
// not used.
constexpr std::size_t kReplyFixed =
    2 + 4 + 1 + (kMaxReason + 1) + 1 + 2 + 1 + sizeof(des_cblock) + NAME_SZ;

// Relies on the values of Op being consecutive from change_own_password to extract. An operation
// added outside that range would be refused by both builders and both parsers.
bool known_op(std::uint8_t v) {
  return v >= static_cast<std::uint8_t>(Op::change_own_password) &&
         v <= static_cast<std::uint8_t>(Op::extract);
}

// Accepts space to tilde, so no line break or control character gets through. An empty text
// passes.
bool printable_line(const char *s) {
  for (; *s; ++s) {
    const auto c = static_cast<unsigned char>(*s);
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// High byte first: 300 is 0x012C and travels as 01 2C.
void write_u16(krb::wire::Writer &w, std::uint16_t v) {
  w.u8(static_cast<std::uint8_t>(v >> 8));
  w.u8(static_cast<std::uint8_t>(v));
}

bool read_u16(krb::wire::Reader &r, std::uint16_t &v) {
  std::uint8_t hi = 0, lo = 0;
  if (!r.u8(hi) || !r.u8(lo)) return false;
  v = static_cast<std::uint16_t>(hi << 8 | lo);
  return true;
}

constexpr krb::Parse kMalformed = krb::Parse::malformed;

// The end of a parse: every byte read, none left over.
krb::Parse whole(const krb::wire::Reader &r) {
  // Bytes left over are an error too, so a message with a longer layout is not taken for a shorter
  // one.
  return r.ok() && r.remaining() == 0 ? krb::Parse::ok : kMalformed;
}

// Anything but 0 and 1 is refused, which leaves each truth value a single encoding.
bool read_bool(krb::wire::Reader &r, bool &v) {
  std::uint8_t b = 0;
  if (!r.u8(b) || b > 1) return false;
  v = b != 0;
  return true;
}

// Ends a builder: `out` keeps the bytes written, or is wiped and emptied
// when a field did not fit.
bool finish_build(const krb::wire::Writer &w, std::vector<unsigned char> &out) {
  // The builders do not test each write; a field that did not fit shows here. The wipe matters
  // because a half-built request may already hold the password.
  if (!w.ok()) {
    krb::wipe(out.data(), out.size());
    out.clear();
    return false;
  }
  // Shrinking a vector does not reallocate, so no second copy of the bytes arises.
  out.resize(w.size());
  return true;
}

}  // namespace

const char *op_name(Op op) {
  switch (op) {
    case Op::change_own_password:
      return "change-password";
    case Op::add:
      return "add";
    case Op::change:
      return "change";
    case Op::remove:
      return "delete";
    case Op::list:
      return "list";
    case Op::show:
      return "show";
    case Op::extract:
      return "extract";
  }
  return "?";
}

Request::~Request() {
  krb::wipe_object(password);
}
Reply::~Reply() {
  krb::wipe_object(key);
}

// A null text gives an empty reason. build_reply refuses a reason with unprintable characters, so
// text from elsewhere should pass through here first.
void set_reason(Reply &r, const char *text) {
  krb::printable(text ? text : "", r.reason, sizeof r.reason);
}

bool build_request(const Request &q, std::vector<unsigned char> &out) {
  out.clear();
  // Applies the limits parse_request applies, so a request the other end would reject for them is
  // not sent. Above 7, a bit beyond the lowest three would be set.
  if (!known_op(static_cast<std::uint8_t>(q.op)) || q.key > KeyKind::random ||
      q.attributes.set > 7)
    return false;
  // Sized once, so the password is never left behind in a freed buffer.
  out.resize(kRequestMax);
  krb::wire::Writer w(out.data(), out.size());
  w.u8(kProtocolVersion);
  // The ask-only flag shares the byte with the operation, so it must not overlap any value of Op.
  w.u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(q.op) |
                                 (q.ask_only ? kAskOnly : 0)));
  w.be32(q.seq);
  w.be32(q.nonce);
  w.text(q.name, NAME_SZ - 1);
  w.text(q.instance, NAME_SZ - 1);
  w.u8(static_cast<std::uint8_t>(q.key));
  // Written empty for other key kinds, even if the buffer holds something; the parser rejects a
  // password that comes with another kind.
  w.text(q.key == KeyKind::password ? q.password : "", kMaxPassword);
  w.u8(q.attributes.set);
  w.u8(q.attributes.max_life);
  w.be32(q.attributes.expiry);
  w.u8(q.attributes.service ? 1 : 0);
  return finish_build(w, out);
}

// Fields are stored as they are read, so after any result but ok `q` may be partly filled and must
// not be acted on. The version is tested first, so another version is reported as bad_version
// before its unknown layout is read.
krb::Parse parse_request(std::span<const unsigned char> in, Request &q) {
  krb::wire::Reader r(in);
  std::uint8_t version = 0, op = 0, key = 0;
  if (!r.u8(version)) return kMalformed;
  if (version != kProtocolVersion) return krb::Parse::bad_version;
  if (!r.u8(op)) return kMalformed;
  // The flag has to come off before the range test, or every ask-only request would look like an
  // unknown operation.
  q.ask_only = (op & kAskOnly) != 0;
  op = static_cast<std::uint8_t>(op & ~kAskOnly);
  if (!known_op(op)) return kMalformed;
  q.op = static_cast<Op>(op);
  if (!r.be32(q.seq) || !r.be32(q.nonce) || !r.text(q.name) ||
      !r.text(q.instance) || !r.u8(key) ||
      key > static_cast<std::uint8_t>(KeyKind::random) || !r.text(q.password))
    return kMalformed;
  q.key = static_cast<KeyKind>(key);
  if (q.key != KeyKind::password && q.password[0]) return kMalformed;
  if (!r.u8(q.attributes.set) || q.attributes.set > 7 ||
      !r.u8(q.attributes.max_life) || !r.be32(q.attributes.expiry) ||
      !read_bool(r, q.attributes.service))
    return kMalformed;
  return whole(r);
}

bool build_reply(const Reply &rp, std::vector<unsigned char> &out) {
  out.clear();
  // parse_reply holds a reply to the same limits. On false `out` is empty.
  if (!known_op(static_cast<std::uint8_t>(rp.op)) ||
      rp.status > Status::failed || rp.entries.size() > kListChunk ||
      !printable_line(rp.reason))
    return false;
  out.resize(kReplyFixed + rp.entries.size() * kEntryMax);
  krb::wire::Writer w(out.data(), out.size());
  w.u8(kProtocolVersion);
  w.u8(static_cast<std::uint8_t>(rp.op));
  w.be32(rp.seq);
  w.u8(static_cast<std::uint8_t>(rp.status));
  w.text(rp.reason, kMaxReason);
  w.u8(rp.more ? 1 : 0);
  write_u16(w, static_cast<std::uint16_t>(rp.entries.size()));
  for (const Entry &e : rp.entries) {
    w.text(e.name, NAME_SZ - 1);
    w.text(e.instance, NAME_SZ - 1);
    w.u8(e.kvno);
    w.u8(e.max_life);
    w.be32(e.expiry);
    w.be32(e.attributes);
  }
  // This byte tells the reader whether key and realm follow; without a key the reply ends here.
  w.u8(rp.has_key ? 1 : 0);
  if (rp.has_key) {
    w.bytes(rp.key, sizeof rp.key);
    w.text(rp.realm, NAME_SZ - 1);
  }
  return finish_build(w, out);
}

krb::Parse parse_reply(std::span<const unsigned char> in, Reply &rp) {
  krb::wire::Reader r(in);
  std::uint8_t version = 0, op = 0, status = 0;
  if (!r.u8(version)) return kMalformed;
  if (version != kProtocolVersion) return krb::Parse::bad_version;
  if (!r.u8(op) || !known_op(op)) return kMalformed;
  rp.op = static_cast<Op>(op);
  if (!r.be32(rp.seq) || !r.u8(status) ||
      status > static_cast<std::uint8_t>(Status::failed) ||
      !r.text(rp.reason) || !printable_line(rp.reason) ||
      !read_bool(r, rp.more))
    return kMalformed;
  rp.status = static_cast<Status>(status);
  std::uint16_t count = 0;
  // Bounded before the resize below, so two bytes from the wire cannot claim room for 65535
  // entries.
  if (!read_u16(r, count) || count > kListChunk) return kMalformed;
  // Cleared first, so a Reply used again starts with fresh entries instead of keeping old ones.
  rp.entries.clear();
  rp.entries.resize(count);
  for (Entry &e : rp.entries)
    if (!r.text(e.name) || !r.text(e.instance) || !r.u8(e.kvno) ||
        !r.u8(e.max_life) || !r.be32(e.expiry) || !r.be32(e.attributes))
      return kMalformed;
  if (!read_bool(r, rp.has_key)) return kMalformed;
  if (rp.has_key && (!r.bytes(rp.key, sizeof rp.key) || !r.text(rp.realm)))
    return kMalformed;
  return whole(r);
}

}  // namespace admind
