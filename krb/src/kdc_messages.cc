// Builders and parsers of the KDC's messages and of tickets. Pure functions
// over bytes with their length: the ticket-granting exchange, the login tool
// and the KDC share them.
#include "kdc_messages.h"

#include <algorithm>
#include <cstring>

#include "constants.h"
#include "secret.h"
#include "wire.h"

namespace krb {
namespace {

constexpr std::size_t kText = NAME_SZ - 1;  // longest name, realm or instance

// A name field and its NUL; refused when the field holds no NUL within its
// NAME_SZ bytes (a text of NAME_SZ or more characters).
void put_name(wire::Writer &w, const char (&field)[NAME_SZ]) {
  // One byte more than the field, so a field without a NUL still becomes a terminated string. That
  // string has NAME_SZ characters, one over kText, and the writer refuses it instead of cutting it
  // short.
  char bounded[NAME_SZ + 1];
  std::size_t n = strnlen(field, NAME_SZ);
  std::memcpy(bounded, field, n);
  bounded[n] = '\0';
  w.text(bounded, kText);
}

// The type byte of a sender in host order, or in the other order (`swap`).
std::uint8_t type_byte(int type, bool swap = false) {
  // The type sits in the upper seven bits and the byte order in bit 0. Type 2 gives 4 or 5: with a
  // host bit of 0 it is 4, and 5 when swapped. The parsers undo this with >> 1 and & 1.
  return static_cast<std::uint8_t>((type << 1) |
                                   (wire::host_order_bit() ^ (swap ? 1 : 0)));
}

// A secret-bearing layout that did not fit: what was written is wiped.
std::int16_t refuse_secret(ktext *out) {
  wipe(out->dat, sizeof out->dat);
  out->length = 0;
  return KRB_GENERIC_FAILURE;
}

// Seals the first `len` bytes of out->dat in place (len a multiple of 8).
// The plaintext is wiped when the key is refused.
std::int16_t seal_in_place(ktext *out, std::size_t len, const des_cblock key) {
  des_schedule sched;
  // Declared before the key is scheduled, so the schedule is wiped on the refusal path as well as
  // after sealing.
  WipeOnExit wipe_sched(sched);
  if (des_key_sched(key, sched) != 0) {
    wipe(out->dat, len);
    out->length = 0;
    return KRB_GENERIC_FAILURE;
  }
  // Source and destination are the same buffer, so the plaintext is overwritten by its ciphertext.
  // The final 1 encrypts; open_kdc_reply passes 0 to decrypt.
  des_pcbc_encrypt(out->dat, out->dat, static_cast<std::int32_t>(len), sched,
                   key, 1);
  out->length = static_cast<std::int16_t>(len);
  return KRB_OK;
}

// Copies what is left of the reader, up to its first NUL, into out[cap],
// cut to fit. Used for the free-form error text, which may lack its NUL.
void take_loose_text(wire::Reader &rd, char *out, std::size_t cap) {
  std::size_t n = rd.remaining();
  const unsigned char *p = rd.position();
  std::size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  // One byte is kept back for the NUL: with a cap of 128, a text of 200 bytes is cut to 127. An
  // empty text skips the copy and gives an empty string.
  std::size_t keep = std::min(len, cap - 1);
  if (keep) std::memcpy(out, p, keep);
  out[keep] = '\0';
  rd.skip(n);
}

}  // namespace

std::int16_t seal_ticket(const TicketContents &t, const des_cblock key,
                         ktext *out) {
  const std::int16_t st = lay_out_ticket(t, out);
  // A failed layout has already wiped the buffer and zeroed its length, so nothing is left to
  // seal.
  if (st != KRB_OK) return st;
  return seal_in_place(out, static_cast<std::size_t>(out->length), key);
}

std::int16_t lay_out_ticket(const TicketContents &t, ktext *out) {
  if (!out) return KRB_GENERIC_FAILURE;
  wire::Writer w(out->dat, sizeof out->dat);
  // The caller's bit 0 is dropped and replaced by the host's order: flags 3 on a host whose bit is
  // 0 are written as 2. parse_ticket relies on this bit to read time_sec.
  w.u8(static_cast<std::uint8_t>((t.flags & ~1u) | wire::host_order_bit()));
  put_name(w, t.pname);
  put_name(w, t.pinst);
  put_name(w, t.prealm);
  w.bytes(&t.address, 4);
  w.bytes(t.session, 8);
  w.u8(t.life);
  w.u32(t.time_sec);
  put_name(w, t.sname);
  put_name(w, t.sinst);
  // seal_in_place needs whole blocks, so a layout of 61 bytes grows to 64. The length set below
  // includes the padding.
  w.pad_to(8);
  // The writes above are not tested one by one; this single test catches a text that was too long
  // or a layout that overran the buffer. It must come before the length is published.
  if (!w.ok()) return refuse_secret(out);
  out->length = static_cast<std::int16_t>(w.size());
  return KRB_OK;
}

Parse parse_ticket(const unsigned char *data, std::size_t len,
                   TicketContents &t, bool &swap) {
  wire::Reader rd(data, len);
  if (!rd.u8(t.flags)) return Parse::malformed;
  swap = (t.flags & 1u) != wire::host_order_bit();
  // The order must be set before time_sec is read, or a time of 0x01020304 from a sender of the
  // other order would come out as 0x04030201. The address is read as raw bytes and so is not
  // affected.
  rd.set_swap(swap);
  rd.text(t.pname);
  rd.text(t.pinst);
  rd.text(t.prealm);
  rd.bytes(&t.address, 4);
  rd.bytes(t.session, 8);
  rd.u8(t.life);
  rd.u32(t.time_sec);
  rd.text(t.sname);
  rd.text(t.sinst);
  return rd.ok() ? Parse::ok : Parse::malformed;
}

std::int16_t build_authenticator(const Authenticator &a, ktext *out) {
  if (!out) return KRB_GENERIC_FAILURE;
  wire::Writer w(out->dat, sizeof out->dat);
  put_name(w, a.pname);
  put_name(w, a.pinst);
  put_name(w, a.prealm);
  w.u32(a.checksum);
  w.u8(a.time_5ms);
  w.u32(a.time_sec);
  w.pad_to(8);
  if (!w.ok()) return refuse_secret(out);
  out->length = static_cast<std::int16_t>(w.size());
  return KRB_OK;
}

Parse parse_authenticator(const unsigned char *data, std::size_t len, bool swap,
                          Authenticator &a) {
  // The authenticator carries no byte-order mark of its own, so the caller must supply the order
  // of the message it came in.
  wire::Reader rd(data, len, swap);
  rd.text(a.pname);
  rd.text(a.pinst);
  rd.text(a.prealm);
  rd.u32(a.checksum);
  rd.u8(a.time_5ms);
  rd.u32(a.time_sec);
  return rd.ok() ? Parse::ok : Parse::malformed;
}

std::int16_t seal_reply_part(const ReplySealedPart &part, const des_cblock key,
                             ktext *out, bool swap) {
  const std::int16_t st = lay_out_reply_part(part, out, swap);
  if (st != KRB_OK) return st;
  return seal_in_place(out, static_cast<std::size_t>(out->length), key);
}

std::int16_t lay_out_reply_part(const ReplySealedPart &part, ktext *out,
                                bool swap, std::size_t *ticket_at) {
  if (!out) return KRB_GENERIC_FAILURE;
  wire::Writer w(out->dat, sizeof out->dat, swap);
  w.bytes(part.session, 8);
  put_name(w, part.service);
  put_name(w, part.instance);
  put_name(w, part.realm);
  w.u8(part.life);
  w.u8(part.kvno);
  w.u8(part.ticket_length);
  // The offset is 8 for the session key, the three texts with their NULs, and 3 single bytes.
  // Service "krbtgt" with a five-letter instance and realm gives 8 + 7 + 6 + 6 + 3 = 30. It is
  // stored before the final test, so it means something only on KRB_OK.
  if (ticket_at) *ticket_at = w.size();
  w.bytes(part.ticket, part.ticket_length);
  w.u32(part.kdc_time);
  w.pad_to(8);
  if (!w.ok()) return refuse_secret(out);
  out->length = static_cast<std::int16_t>(w.size());
  return KRB_OK;
}

Parse parse_reply_part(const unsigned char *data, std::size_t len, bool swap,
                       ReplySealedPart &part) {
  wire::Reader rd(data, len, swap);
  rd.bytes(part.session, 8);
  rd.text(part.service);
  rd.text(part.instance);
  rd.text(part.realm);
  rd.u8(part.life);
  rd.u8(part.kvno);
  rd.u8(part.ticket_length);
  // The length is a single byte and part.ticket holds 255, so no value read from the message can
  // overrun the array.
  rd.bytes(part.ticket, part.ticket_length);
  rd.u32(part.kdc_time);
  return rd.ok() ? Parse::ok : Parse::malformed;
}

std::int16_t build_kdc_reply(const KdcReply &r, const ktext &sealed,
                             ktext *out) {
  // A negative length has to be stopped here: -1 would be written as 65535 in the 16-bit length
  // field and become a huge count for the copy.
  if (!out || sealed.length < 0) return KRB_GENERIC_FAILURE;
  wire::Writer w(out->dat, sizeof out->dat, r.swap);
  w.u8(KRB_PROT_VERSION);
  // The type byte must announce the same order the writer was given, or the receiver would reverse
  // integers that are already right, or fail to reverse those that are not.
  w.u8(type_byte(AUTH_MSG_KDC_REPLY, r.swap));
  put_name(w, r.pname);
  put_name(w, r.pinst);
  put_name(w, r.prealm);
  w.u32(r.time);
  w.u8(r.n_tickets);
  w.u32(r.exp_date);
  w.u8(r.kvno);
  w.u16(static_cast<std::uint16_t>(sealed.length));
  w.bytes(sealed.dat, static_cast<std::size_t>(sealed.length));
  if (!w.ok()) return KRB_GENERIC_FAILURE;
  out->length = static_cast<std::int16_t>(w.size());
  return KRB_OK;
}

std::int16_t build_err_reply(const KdcReply &r, ktext *out) {
  if (!out) return KRB_GENERIC_FAILURE;
  // The error text is cut to what its field can hold.
  char text[sizeof r.error_text];
  // At most 127 characters are taken, which leaves room for the NUL even when error_text has none.
  std::size_t n = strnlen(r.error_text, sizeof text - 1);
  std::memcpy(text, r.error_text, n);
  text[n] = '\0';
  wire::Writer w(out->dat, sizeof out->dat, r.swap);
  w.u8(KRB_PROT_VERSION);
  w.u8(type_byte(AUTH_MSG_ERR_REPLY, r.swap));
  put_name(w, r.pname);
  put_name(w, r.pinst);
  put_name(w, r.prealm);
  w.u32(r.time);
  w.u32(r.error_code);
  w.text(text);
  if (!w.ok()) return KRB_GENERIC_FAILURE;
  out->length = static_cast<std::int16_t>(w.size());
  return KRB_OK;
}

Parse parse_kdc_reply(const unsigned char *data, std::size_t len, KdcReply &r) {
  // Version and type are single bytes, so they can be read before the sender's order is known. The
  // type byte then settles the order for all integers that follow.
  wire::Reader rd(data, len);
  std::uint8_t version = 0, tbyte = 0;
  if (!rd.u8(version)) return Parse::malformed;
  if (version != KRB_PROT_VERSION) return Parse::bad_version;
  if (!rd.u8(tbyte)) return Parse::malformed;
  r.swap = (tbyte & 1u) != wire::host_order_bit();
  rd.set_swap(r.swap);
  r.type = tbyte >> 1;
  if (r.type != AUTH_MSG_KDC_REPLY && r.type != AUTH_MSG_ERR_REPLY)
    return Parse::bad_type;
  rd.text(r.pname);
  rd.text(r.pinst);
  rd.text(r.prealm);
  rd.u32(r.time);
  if (r.type == AUTH_MSG_ERR_REPLY) {
    rd.u32(r.error_code);
    // The fixed fields must be whole before the text is taken, because the text itself is accepted
    // in whatever length remains.
    if (!rd.ok()) return Parse::malformed;
    take_loose_text(rd, r.error_text, sizeof r.error_text);
    // An error that names no error would read as success.
    return r.error_code == 0 ? Parse::malformed : Parse::ok;
  }
  std::uint16_t k = 0;
  rd.u8(r.n_tickets);
  rd.u32(r.exp_date);
  rd.u8(r.kvno);
  rd.u16(k);
  // The limit matches the plaintext buffer in open_kdc_reply. A length of 0 passes here and is
  // refused there as malformed.
  if (!rd.ok() || k > KTEXT_MAX) return Parse::malformed;
  // The view copies nothing: r.sealed stays valid only as long as the bytes in `data`.
  if (!rd.view(k, r.sealed)) return Parse::malformed;
  return Parse::ok;
}

const char *reply_check_text(ReplyCheck c) {
  switch (c) {
    case ReplyCheck::ok:
      return "reply accepted";
    case ReplyCheck::not_our_request:
      return "the reply does not answer our request";
    case ReplyCheck::malformed:
      return "malformed sealed part";
    case ReplyCheck::unreadable:
      return "the sealed part cannot be read";
    case ReplyCheck::other_service:
      return "the sealed part names another service";
    case ReplyCheck::clock_skew:
      return "the KDC's clock is too far from ours";
  }
  // Reached only for a value outside the enumeration. With no default case, a compiler can warn
  // when a new enumerator is left out above.
  return "unknown reply check";
}

ReplyCheck open_kdc_reply(const KdcReply &r, const des_cblock key,
                          const des_schedule sched,
                          const ReplyExpectation &want, ReplySealedPart &part) {
  // Wiping first means the early returns below leave no result of an earlier call in `part`.
  wipe_object(part);
  if (want.check_clear &&
      (std::strcmp(r.pname, want.pname) != 0 ||
       std::strcmp(r.pinst, want.pinst) != 0 ||
       std::strcmp(r.prealm, want.prealm) != 0 || r.time != want.time))
    return ReplyCheck::not_our_request;
  // The sealed part is whole blocks; anything else was not sealed by a KDC.
  const std::size_t k = r.sealed.size();
  // A length of 20 leaves 4 over and is refused. The upper bound protects clear[], as this
  // function may be given a KdcReply that did not come from the parser.
  if (k == 0 || k % 8 != 0 || k > KTEXT_MAX) return ReplyCheck::malformed;
  unsigned char clear[KTEXT_MAX];
  WipeOnExit wipe_clear(clear);
  des_pcbc_encrypt(r.sealed.data(), clear, static_cast<std::int32_t>(k), sched,
                   key, 0);
  ReplyCheck verdict = ReplyCheck::ok;
  // The order of the checks matters: names and time have values only once the parse succeeds, and
  // the clock is judged only for the right service. The sealed part has no order mark, so r.swap
  // from the clear header applies.
  if (parse_reply_part(clear, k, r.swap, part) != Parse::ok)
    verdict = ReplyCheck::unreadable;
  else if (std::strcmp(part.service, want.service) != 0 ||
           std::strcmp(part.instance, want.instance) != 0 ||
           std::strcmp(part.realm, want.realm) != 0)
    verdict = ReplyCheck::other_service;
  else if (!within_skew(want.now, part.kdc_time))
    verdict = ReplyCheck::clock_skew;
  if (verdict != ReplyCheck::ok) {
    // Saved before the wipe and put back for clock_skew alone, so the caller can report the
    // distance while the session key and ticket are gone.
    const std::uint32_t kdc_time = part.kdc_time;
    wipe_object(part);
    if (verdict == ReplyCheck::clock_skew) part.kdc_time = kdc_time;
  }
  return verdict;
}

std::int16_t build_initial_request(const InitialRequest &q, ktext *out) {
  if (!out) return KRB_GENERIC_FAILURE;
  wire::Writer w(out->dat, sizeof out->dat);
  w.u8(KRB_PROT_VERSION);
  // Requests are written in host order only, so no swap is passed here or to the writer.
  w.u8(type_byte(AUTH_MSG_KDC_REQUEST));
  put_name(w, q.pname);
  put_name(w, q.pinst);
  put_name(w, q.prealm);
  w.u32(q.time);
  w.u8(q.life);
  put_name(w, q.sname);
  put_name(w, q.sinst);
  if (!w.ok()) return KRB_GENERIC_FAILURE;
  out->length = static_cast<std::int16_t>(w.size());
  return KRB_OK;
}

void credential_from_reply(const ReplySealedPart &part, const char *pname,
                           const char *pinst, std::int32_t issue_date,
                           credentials &out) {
  // Clearing first also ends the two client names below, which are copied without their NUL. pname
  // and pinst must therefore not point into `out`, or they would be lost before the copy.
  wipe_object(out);
  std::memcpy(out.service, part.service, NAME_SZ);
  std::memcpy(out.instance, part.instance, NAME_SZ);
  std::memcpy(out.realm, part.realm, NAME_SZ);
  std::memcpy(out.session, part.session, sizeof out.session);
  out.lifetime = part.life;
  out.kvno = part.kvno;
  out.ticket_st.length = part.ticket_length;
  std::memcpy(out.ticket_st.dat, part.ticket, part.ticket_length);
  out.issue_date = issue_date;
  std::memcpy(out.pname, pname, strnlen(pname, NAME_SZ - 1));
  std::memcpy(out.pinst, pinst, strnlen(pinst, NAME_SZ - 1));
}

Parse parse_initial_request(const unsigned char *data, std::size_t len,
                            InitialRequest &q) {
  wire::Reader rd(data, len);
  std::uint8_t version = 0, tbyte = 0;
  if (!rd.u8(version)) return Parse::malformed;
  if (version != KRB_PROT_VERSION) return Parse::bad_version;
  if (!rd.u8(tbyte)) return Parse::malformed;
  if ((tbyte >> 1) != AUTH_MSG_KDC_REQUEST) return Parse::bad_type;
  // Set before the time, the only multi-byte integer in this request, is read.
  rd.set_swap((tbyte & 1u) != wire::host_order_bit());
  rd.text(q.pname);
  rd.text(q.pinst);
  rd.text(q.prealm);
  rd.u32(q.time);
  rd.u8(q.life);
  rd.text(q.sname);
  rd.text(q.sinst);
  return rd.ok() ? Parse::ok : Parse::malformed;
}

Parse parse_appl_request(const unsigned char *data, std::size_t len,
                         ApplRequest &out) {
  // Resets both part results to malformed and the length to 0, so an object used again cannot
  // carry over a success from an earlier request.
  out = ApplRequest{};
  wire::Reader rd(data, len);
  std::uint8_t version = 0, tbyte = 0;
  if (!rd.u8(version)) return Parse::malformed;
  if (version != KRB_PROT_VERSION) return Parse::bad_version;
  if (!rd.u8(tbyte)) return Parse::malformed;
  out.swap = (tbyte & 1u) != wire::host_order_bit();
  out.type = tbyte >> 1;
  if (out.type != AUTH_MSG_APPL_REQUEST &&
      out.type != AUTH_MSG_APPL_REQUEST_MUTUAL)
    return Parse::bad_type;
  // A realm over 19 characters, or one without its NUL, does not fit.
  if (!rd.u8(out.kvno) || !rd.text(out.realm)) return Parse::malformed;
  std::uint8_t t_len = 0, a_len = 0;
  // Both length bytes stand before both parts, so they are read together first. A failure here
  // still returns ok for the header, with both parts left marked malformed.
  if (!rd.u8(t_len) || !rd.u8(a_len) || !rd.view(t_len, out.ticket))
    return Parse::ok;
  out.ticket_parse = Parse::ok;
  // With T = 100, A = 40 and 120 bytes left, the ticket takes 100 and the authenticator finds only
  // 20: the ticket is recorded as whole, the authenticator stays malformed and length stays 0.
  if (!rd.view(a_len, out.authenticator)) return Parse::ok;
  out.authenticator_parse = Parse::ok;
  // The fixed 6 are version, type, key version, the realm's NUL and the two length bytes. A realm
  // of 10 with T = 100 and A = 40 gives 156, which is where a ticket-granting request's tail
  // begins.
  out.length = rd.consumed();
  return Parse::ok;
}

Parse parse_tgs_request(const unsigned char *data, std::size_t len,
                        ApplRequest &ap, TgsRequestTail &tail) {
  const Parse p = parse_appl_request(data, len, ap);
  if (p != Parse::ok) return p;
  // The header's ok does not cover the parts, so both results must be tested before ap.length is
  // used: it is 0 until both are whole.
  if (ap.ticket_parse != Parse::ok) return ap.ticket_parse;
  if (ap.authenticator_parse != Parse::ok) return ap.authenticator_parse;
  // ap.length counts bytes already read from `data`, so it cannot exceed len and the subtraction
  // cannot wrap. The tail has no order mark and takes the header's.
  wire::Reader rd(data + ap.length, len - ap.length, ap.swap);
  rd.u32(tail.time_ws);
  rd.u8(tail.life);
  rd.text(tail.sname);
  rd.text(tail.sinst);
  return rd.ok() ? Parse::ok : Parse::malformed;
}

Parse parse_tgs_request(const unsigned char *data, std::size_t len,
                        std::size_t &ap_len, TgsRequestTail &tail) {
  ApplRequest ap;
  const Parse p = parse_tgs_request(data, len, ap, tail);
  // 0 when the header or a part failed. It can be set even though the result is malformed, when
  // only the tail was cut short, so callers go by the result.
  ap_len = ap.length;
  return p;
}

}  // namespace krb
