// handler.h - the KDC's answer to one datagram, as a function of the bytes,
// their source address, the clock and the database. No socket, no file: the
// UDP loop (main.cc), the tests and fuzz targets call it alike.
//
// Answered: initial requests (type 1) and ticket-granting requests (an
// application request for krbtgt, type 3 or 4, followed by the wanted service
// and lifetime). A request that cannot be served gets an error reply with a
// status of the status table. Dropped without an answer: datagrams too short
// to hold a header, and every message that is not a request (replies and
// errors), so that two servers can never be made to answer each other in a
// loop. A wrong version byte in front of a request type gets the error
// KDC_BAD_PROTOCOL_VERSION.
//
// A function of its inputs: the ticket-granting request is checked with the
// library's pure request check, under the key from the database and `now`,
// so no process-wide key or clock is used. (The database connection is the
// caller's: one handler call at a time per connection.)
#pragma once

#include <cstddef>
#include <cstdint>

#include "database.h"
#include "krb.h"

namespace kdc {

// What the loop logs about a request. Holds no key.
struct RequestLog {
  int type = 0;  // AUTH_MSG_KDC_REQUEST, AUTH_MSG_APPL_REQUEST, 0 unknown
  char client[3 * NAME_SZ + 2] = {};   // name[.instance]@realm, when known
  char service[2 * NAME_SZ + 1] = {};  // name[.instance], when known
  int status = KRB_OK;  // KRB_OK, or the error code sent or that caused a drop
  std::uint8_t life = 0;  // lifetime granted, 5-minute units
  // Why the KDC refused for a reason of its own (a database failure, a key
  // it cannot use, a principal that may not be a service), when the code
  // alone does not say; empty otherwise. Never a key.
  char reason[128] = {};
};

// Answers the `len` bytes of `data`, received from `from_addr` (network
// order). `now` is the clock in seconds, used for every time the answer
// depends on. Returns true when `reply` holds an
// answer to send back to the source, false when the datagram is dropped.
bool handle_request(Database &db, const unsigned char *data, std::size_t len,
                    std::uint32_t from_addr, std::uint32_t now, ktext &reply,
                    RequestLog &log);

// The principals a request names in the clear, which its answer looks up:
// an initial request's client and service, a ticket-granting request's
// ticket-granting key (krbtgt.<realm of its ticket>) and service. For
// Database::prefetch before a group of requests is answered; nothing for a
// datagram that is not a well-formed request, or one refused before any
// look-up.
struct RequestNames {
  char name[2][NAME_SZ] = {};
  char instance[2][NAME_SZ] = {};
  std::size_t count = 0;
};
void request_names(const Database &db, const unsigned char *data,
                   std::size_t len, RequestNames &out);

// Wipes what the handler keeps from one request to the next of a group of
// datagrams: the schedule of the last ticket-granting key, which most
// requests of a group are checked under. The UDP loop calls it after each
// group; without the call the schedule is kept, and stays right, since it
// is looked up by the key itself.
void end_request_group();

}  // namespace kdc
