// initial_exchange.h - the initial exchange, as a library function for the
// project's own programs (parley_login, the password and administration
// clients, the PAM module). Internal to the project (target krb_internal).
//
// It builds the initial request for name.instance@realm and the service
// wanted, sends it through the KDC transport (send_to_kdc, or a test's
// stand-in), and opens the reply with the key of the user's password: the
// reply must answer this request (the client's names, our time echoed), its
// sealed part must open under that key to the service asked for, and the
// KDC's clock must be within the skew of ours. The credential comes back in
// memory; the ticket file is not touched, so a caller that writes one does
// so only once the password has proved right.
#pragma once

#include <cstdint>

#include "krb.h"

namespace krb {

// What to ask for. Every text is NUL-terminated, at most NAME_SZ - 1
// characters. The ticket-granting ticket is service kTgsName with the realm
// as instance.
struct InitialExchange {
  const char *name = "";
  const char *instance = "";
  const char *realm = "";  // the client's realm, whose KDCs are asked
  const char *service = "";
  const char *service_instance = "";
  std::uint8_t life = 96;  // 5-minute units
};

// Why an exchange failed, for the caller's message.
enum class InitialFailure {
  none,
  bad_request,      // a text too long, or another request we cannot build
  no_kdc,           // no KDC known for the realm, or none resolves
  no_answer,        // no KDC answered
  malformed,        // a reply that is not one of the protocol's
  refused,          // an error reply: `kdc_error` holds its code
  not_our_request,  // the reply answers another request
  weak_key,         // the password gives a key no KDC can hold
  wrong_password,   // the sealed part does not open under the password's key
  empty_ticket,     // the KDC sent no ticket
  clock_skew,       // the KDC's clock is `clock_distance` s from ours
};

struct InitialResult {
  // KRB_OK, or: KRB_GENERIC_FAILURE (bad_request), the transport's status
  // (no_kdc, no_answer), INTKT_PROTOCOL (malformed, not_our_request,
  // empty_ticket), the KDC's code in its low 16 bits (refused),
  // INTKT_BAD_PASSWORD (weak_key, wrong_password), RDREQ_TIME_SKEW.
  std::int16_t status = KRB_OK;
  InitialFailure failure = InitialFailure::none;
  std::uint32_t kdc_error = 0;       // refused only
  std::uint32_t clock_distance = 0;  // clock_skew only, seconds
};

// Runs the exchange with the key of `password` (des_string_to_key). On
// KRB_OK `out` holds the credential: the service, its instance and realm,
// session key, lifetime, key version, ticket, the client's name and
// instance, and as issue date our clock when the reply was checked. On
// failure `out` is wiped. The password's key, its schedule and the unsealed
// reply are wiped on every way out.
InitialResult initial_exchange(const InitialExchange &q, const char *password,
                               credentials &out);

// The same with the key itself (a caller that holds a key, not a password).
InitialResult initial_exchange_with_key(const InitialExchange &q,
                                        const des_cblock key, credentials &out);

}  // namespace krb
