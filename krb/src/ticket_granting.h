// ticket_granting.h - the ticket-granting exchange with a ticket-granting
// ticket held in memory (get_ad_tkt, in krb.h, is its shell over the ticket
// file). Internal to the project.
#pragma once

#include <cstdint>

#include "krb.h"

namespace krb {

// Asks the KDCs of `realm` for a ticket for service.sinstance@realm, proved
// with `tgt` (the ticket-granting ticket krbtgt.realm@tgt.realm of the client
// tgt.pname.tgt.pinst@client_realm). On KRB_OK `out` holds the new
// credential, its issue date the local clock and its pname / pinst those of
// `tgt`; nothing is stored. Otherwise the transport's status, the KDC's error
// code, INTKT_PROTOCOL for a malformed reply, INTKT_GENERIC for a ticket for
// another service, RDREQ_TIME_SKEW when the KDC's clock is more than 300 s
// off, ADTKT_NO_TGT when `tgt` cannot make a request.
std::int16_t get_service_ticket(const credentials &tgt,
                                const char *client_realm, const char *service,
                                const char *sinstance, const char *realm,
                                std::int16_t lifetime, credentials &out);

}  // namespace krb
