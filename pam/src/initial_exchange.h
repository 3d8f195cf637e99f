// initial_exchange.h - a ticket-granting ticket from the realm's KDCs with
// the initial exchange, kept in memory.
#pragma once

#include <cstdint>

#include "krb.h"

namespace parley::pam {

// Asks the KDCs of `realm` for krbtgt.realm@realm for name.instance@realm and
// opens the reply with the key of `password`. On KRB_OK `tgt` holds the
// credential (pname / pinst the client, issue date the local clock) and
// `expiry` the client principal's expiry date as the KDC sent it.
// Otherwise: the transport's SENDKDC_ status, the KDC's error code
// (KDC_PRINCIPAL_UNKNOWN, KDC_PRINCIPAL_EXPIRED, ...), INTKT_BAD_PASSWORD,
// INTKT_PROTOCOL for a reply that does not answer the request, or
// RDREQ_TIME_SKEW.
std::int16_t get_initial_ticket(const char *name, const char *instance,
                                const char *realm, const char *password,
                                std::uint8_t life, credentials &tgt,
                                std::uint32_t &expiry);

// Asks the KDCs whether they would issue a ticket-granting ticket to
// name.instance@realm, without a password: KRB_OK and the principal's expiry
// date as the KDC sent it, or the statuses above (KDC_PRINCIPAL_EXPIRED for an
// expired principal). Nothing proves that the answer came from the realm's
// KDC.
std::int16_t probe_principal(const char *name, const char *instance,
                             const char *realm, std::uint32_t &expiry);

}  // namespace parley::pam
