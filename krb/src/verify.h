// verify.h - the check of an application request as a pure function: the
// request's bytes, the service key, the clock and the sender's address in,
// the auth_dat and a status out. krb_rd_req is the shell around it (the
// service key table, the one-entry key cache, the clock); the KDC calls it
// with the ticket-granting key and its own clock. Internal to the project.
#pragma once

#include <cstddef>
#include <cstdint>

#include "constants.h"
#include "kdc_messages.h"
#include "krb.h"

namespace krb {

// Checks a parsed application request, in this order: the ticket is whole
// (RDREQ_MODIFIED), unseals under `key` (schedule `sched`, iv = key) and
// reads (RDREQ_UNDECODABLE); the authenticator is whole blocks (MODIFIED),
// unseals under the ticket's session key and reads (UNDECODABLE for a
// session key the schedule refuses, MODIFIED); names and realm agree
// (RDREQ_INCONSISTENT); `from_addr` (network order; 0 skips the test)
// equals the ticket's address (RDREQ_BAD_ADDRESS); the authenticator's time
// is within the skew of `now` (RDREQ_TIME_SKEW); the ticket is not issued
// more than the skew in the future (RDREQ_NOT_YET_VALID) nor past its life
// (RDREQ_EXPIRED). Fills `ad` as far as it got; on KRB_OK ad.reply.length
// is 0. Touches nothing but its arguments, except the trace lines it writes
// while krb_ap_req_debug is on. Working copies are wiped on every way out.
// On KRB_OK `accepted`, when given, receives the unsealed authenticator (the
// caller wipes it).
std::int16_t check_appl_request(const ApplRequest &req, const des_cblock key,
                                const des_schedule sched, std::uint32_t now,
                                std::uint32_t from_addr, auth_dat &ad,
                                Authenticator *accepted = nullptr);

// check_appl_request in steps, for a caller that unseals the tickets and
// authenticators of many requests at once (the KDC's request group); the
// statuses and their order are check_appl_request's.
//   take_ticket copies the sealed ticket into `buf` (its length in `len`):
//     RDREQ_MODIFIED when cut, RDREQ_UNDECODABLE when not whole blocks.
//   The caller unseals buf[0..len) in place under the key (PCBC, iv = key).
//   read_ticket reads it into `ad` (RDREQ_UNDECODABLE).
//   take_authenticator copies the sealed authenticator likewise:
//     RDREQ_MODIFIED when cut or not whole blocks, RDREQ_UNDECODABLE when
//     des_key_check refuses the ticket's session key.
//   The caller unseals it under ad.session (iv = ad.session).
//   check_authenticator reads it and checks it against `ad`.
// The caller wipes the buffers.
std::int16_t take_ticket(const ApplRequest &req, unsigned char (&buf)[kMaxTicket],
                         std::size_t &len);
std::int16_t read_ticket(const unsigned char *buf, std::size_t len,
                         auth_dat &ad);
std::int16_t take_authenticator(const ApplRequest &req, const auth_dat &ad,
                                unsigned char (&buf)[kMaxTicket],
                                std::size_t &len);
std::int16_t check_authenticator(const ApplRequest &req,
                                 const unsigned char *buf, std::size_t len,
                                 std::uint32_t now, std::uint32_t from_addr,
                                 auth_dat &ad,
                                 Authenticator *accepted = nullptr);

// Parses `len` bytes (parse_appl_request) and checks them.
std::int16_t check_request(const unsigned char *data, std::size_t len,
                           const des_cblock key, const des_schedule sched,
                           std::uint32_t now, std::uint32_t from_addr,
                           auth_dat &ad);

// krb_rd_req, which also hands back the authenticator it accepted (see
// check_appl_request), so that the handshake's replay check need not unseal
// it again.
std::int16_t rd_req(const ktext *authent, const char *service, char *instance,
                    std::uint32_t from_addr, auth_dat *ad, const char *fn,
                    Authenticator *accepted);

}  // namespace krb
