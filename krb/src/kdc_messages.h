// kdc_messages.h - pure builders and parsers of the KDC's messages and of
// tickets, over bytes with their length. The client side (the ticket-granting
// exchange, request verification, the login tool) and the KDC use the same
// code. Internal to the project: not installed.
//
// Every builder writes integers in host order (the KDC replies also in the
// other order, on request) and announces it in the type
// byte (or, for a ticket, in bit 0 of its flags); every parser reads within
// the given bytes only and reverses integers when the sender's order differs.
// Texts are at most NAME_SZ - 1 characters; a longer one is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "krb.h"
#include "parse_result.h"

namespace krb {

// The ticket's contents, in the order they are sealed.
struct TicketContents {
  std::uint8_t flags = 0;  // bit 0 is set to the issuer's byte-order bit
  char pname[NAME_SZ] = {};
  char pinst[NAME_SZ] = {};
  char prealm[NAME_SZ] = {};
  std::uint32_t address = 0;  // network order, never swapped
  des_cblock session = {};
  std::uint8_t life = 0;  // 5-minute units
  std::uint32_t time_sec = 0;
  char sname[NAME_SZ] = {};
  char sinst[NAME_SZ] = {};
};

// Lays out `t`, zero-pads it to a multiple of 8 and seals it with PCBC under
// `key` (initialisation vector = key) into `out`. KRB_OK, or
// KRB_GENERIC_FAILURE for a text too long or a key the schedule refuses.
std::int16_t seal_ticket(const TicketContents &t, const des_cblock key,
                         ktext *out);

// seal_ticket's layout alone: `t` laid out and zero-padded into `out`, not
// sealed, for a caller that seals many at once (the KDC's request group).
// KRB_OK, or KRB_GENERIC_FAILURE for a text too long (out wiped).
std::int16_t lay_out_ticket(const TicketContents &t, ktext *out);

// Reads an unsealed ticket of `len` bytes (the padding behind its last field
// is not read); `swap` receives whether the issuer's order (flags bit 0)
// differs from the host's. Parse::malformed when a text is longer than
// NAME_SZ - 1 characters or a field runs past `len`. An empty client realm
// stays empty here.
Parse parse_ticket(const unsigned char *data, std::size_t len,
                   TicketContents &t, bool &swap);

// The authenticator, before sealing / after unsealing.
struct Authenticator {
  char pname[NAME_SZ] = {};
  char pinst[NAME_SZ] = {};
  char prealm[NAME_SZ] = {};
  std::uint32_t checksum = 0;
  std::uint8_t time_5ms = 0;
  std::uint32_t time_sec = 0;
};

// Lays out `a` in host order and zero-pads it to a multiple of 8 into `out`
// (not sealed). KRB_GENERIC_FAILURE for a text too long.
std::int16_t build_authenticator(const Authenticator &a, ktext *out);
// Reads an unsealed authenticator of `len` bytes. Parse::malformed when a
// field runs past `len` or a text is too long.
Parse parse_authenticator(const unsigned char *data, std::size_t len, bool swap,
                          Authenticator &a);

// The sealed part of a KDC reply, before sealing / after unsealing.
struct ReplySealedPart {
  des_cblock session = {};
  char service[NAME_SZ] = {};
  char instance[NAME_SZ] = {};
  char realm[NAME_SZ] = {};
  std::uint8_t life = 0;
  std::uint8_t kvno = 0;
  std::uint8_t ticket_length = 0;  // T, at most 255
  unsigned char ticket[255] = {};
  std::uint32_t kdc_time = 0;
};

// Lays out, zero-pads to 8 and seals `part` under `key` (PCBC, iv = key).
// `swap`: the KDC time in the other byte order, as in a reply built with
// KdcReply::swap.
std::int16_t seal_reply_part(const ReplySealedPart &part, const des_cblock key,
                             ktext *out, bool swap = false);

// seal_reply_part's layout alone, as lay_out_ticket; `ticket_at`, when
// given, receives where the ticket's bytes begin in out->dat.
std::int16_t lay_out_reply_part(const ReplySealedPart &part, ktext *out,
                                bool swap = false,
                                std::size_t *ticket_at = nullptr);

// Reads an already decrypted sealed part of `len` bytes. Parse::malformed
// when a field runs past `len` or a text is too long.
Parse parse_reply_part(const unsigned char *data, std::size_t len, bool swap,
                       ReplySealedPart &part);

// The clear fields of a KDC reply (type 2) or error reply (type 5).
struct KdcReply {
  int type = 0;  // AUTH_MSG_KDC_REPLY or AUTH_MSG_ERR_REPLY
  // Parsed: the sender's order differs from the host's. Built: write the
  // reply as a sender of the other order would.
  bool swap = false;
  char pname[NAME_SZ] = {};
  char pinst[NAME_SZ] = {};
  char prealm[NAME_SZ] = {};
  std::uint32_t time = 0;      // the request's time, echoed
  std::uint8_t n_tickets = 1;  // reply only
  std::uint32_t exp_date = 0;  // reply only: the client principal's expiry
  std::uint8_t kvno = 0;       // reply only
  std::span<const unsigned char> sealed;  // reply only: K bytes
  std::uint32_t error_code = 0;           // error only
  char error_text[128] = {};              // error only (cut to fit)
};

// Builds a KDC reply around `sealed` (its length is K) into `out`.
std::int16_t build_kdc_reply(const KdcReply &r, const ktext &sealed,
                             ktext *out);
// Builds an error reply into `out`.
std::int16_t build_err_reply(const KdcReply &r, ktext *out);
// Reads a reply or error reply of `len` bytes. The sealed span points into
// `data`. bad_version, bad_type (neither reply nor error reply), or
// malformed for any field running past `len`, K above KTEXT_MAX, or an
// error reply whose code is 0 (it would otherwise read as success). The error
// text may lack its NUL; it is cut to fit error_text.
Parse parse_kdc_reply(const unsigned char *data, std::size_t len, KdcReply &r);

// What a client expects of the KDC reply it opens.
struct ReplyExpectation {
  // The clear header must name the request's client and echo its time. Not
  // compared unless `check_clear` (a ticket-granting reply's header is not
  // examined).
  bool check_clear = false;
  const char *pname = "";
  const char *pinst = "";
  const char *prealm = "";
  std::uint32_t time = 0;
  // The sealed part must name the service asked for.
  const char *service = "";
  const char *instance = "";
  const char *realm = "";
  // The client's clock; the KDC's must be within kClockSkew of it.
  std::uint32_t now = 0;
};

// What opening a KDC reply found.
enum class ReplyCheck {
  ok,
  not_our_request,  // the clear header names another client or time
  malformed,        // the sealed part is not whole blocks (or is empty)
  unreadable,       // the unsealed part does not parse (a wrong key, too)
  other_service,    // it names another service, instance or realm
  clock_skew,       // the KDC's clock is more than kClockSkew from `now`
};

// A one-line description of `c` ("the KDC's clock is too far from ours").
const char *reply_check_text(ReplyCheck c);

// Opens the KDC reply `r` (parsed by parse_kdc_reply, type
// AUTH_MSG_KDC_REPLY): compares the clear names and the echoed time when
// asked, unseals the sealed part with `key` and its schedule (PCBC, iv =
// key) into a private buffer, reads it, compares its names and checks the
// KDC's clock. On ok `part` holds the sealed part; otherwise it is wiped,
// except that on clock_skew part.kdc_time tells the caller the KDC's clock.
// The plaintext is wiped on every way out.
ReplyCheck open_kdc_reply(const KdcReply &r, const des_cblock key,
                          const des_schedule sched,
                          const ReplyExpectation &want, ReplySealedPart &part);

// The credential an opened reply gives the client name.instance: the
// sealed part's service, session key, lifetime, key version and ticket,
// with `issue_date` (the client's clock when the reply was checked).
void credential_from_reply(const ReplySealedPart &part, const char *pname,
                           const char *pinst, std::int32_t issue_date,
                           credentials &out);

// The initial (authentication service) request, type 1.
struct InitialRequest {
  char pname[NAME_SZ] = {};
  char pinst[NAME_SZ] = {};
  char prealm[NAME_SZ] = {};
  std::uint32_t time = 0;
  std::uint8_t life = 0;
  char sname[NAME_SZ] = {};  // "krbtgt"
  char sinst[NAME_SZ] = {};  // the realm
};
// Builds `q` into `out`: KRB_OK, or KRB_GENERIC_FAILURE when `out` is null
// or the texts do not fit (out->length is then left as it was).
std::int16_t build_initial_request(const InitialRequest &q, ktext *out);
// bad_version, bad_type, or malformed.
Parse parse_initial_request(const unsigned char *data, std::size_t len,
                            InitialRequest &q);

// The application request's header and the bounds of its two sealed parts,
// parsed once for the service's check and for the KDC.
struct ApplRequest {
  int type = 0;       // AUTH_MSG_APPL_REQUEST or AUTH_MSG_APPL_REQUEST_MUTUAL
  bool swap = false;  // the client's byte order differs from the host's
  std::uint8_t kvno = 0;     // version of the key that sealed the ticket
  char realm[NAME_SZ] = {};  // the realm that issued the ticket
  // The sealed ticket and authenticator, pointing into the bytes parsed,
  // each with its own result: malformed (and empty) for a part whose length
  // byte is missing or that runs past the bytes. The check refuses such a
  // part at its own step, after the steps before it (the service's key, the
  // ticket), so a request is refused for its first fault in that order.
  std::span<const unsigned char> ticket;
  std::span<const unsigned char> authenticator;
  Parse ticket_parse = Parse::malformed;
  Parse authenticator_parse = Parse::malformed;
  std::size_t length = 0;  // 6 + R + T + A, when both parts are whole
};

// Reads the header of an application request of `len` bytes. The result is
// the header's: malformed for bytes that end inside it or a realm over
// NAME_SZ - 1 characters, bad_version, bad_type (in the order of the bytes).
// The sealed parts' bounds and results are recorded in `out`, not judged.
Parse parse_appl_request(const unsigned char *data, std::size_t len,
                         ApplRequest &out);

// What follows the application request in a ticket-granting request.
struct TgsRequestTail {
  std::uint32_t time_ws = 0;
  std::uint8_t life = 0;
  char sname[NAME_SZ] = {};
  char sinst[NAME_SZ] = {};
};
// Splits a ticket-granting request of `len` bytes: `ap` receives its
// application request (both parts whole), `tail` the rest. bad_version,
// bad_type, or malformed (a part cut short too).
Parse parse_tgs_request(const unsigned char *data, std::size_t len,
                        ApplRequest &ap, TgsRequestTail &tail);
// The same, giving only the application request's length (6 + R + T + A).
Parse parse_tgs_request(const unsigned char *data, std::size_t len,
                        std::size_t &ap_len, TgsRequestTail &tail);

}  // namespace krb
