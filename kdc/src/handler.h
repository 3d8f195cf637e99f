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
// so no process-wide key or clock is used. What is kept between requests
// belongs to the caller: the database connection (one handler call at a
// time per connection) and the RequestGroup, which keeps the session-key
// pool it issues keys from and its slots, wiped after each group. The
// ticket-granting key comes from the database (and its principal cache) for
// every request; the handler keeps no key or schedule of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "database.h"
#include "krb.h"
#include "session_keys.h"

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
// A group of one (see RequestGroup), with a session-key pool of its own.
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

// One datagram of a group: what arrived, and where its answer goes.
struct GroupDatagram {
  const unsigned char *data = nullptr;
  std::size_t len = 0;
  std::uint32_t from_addr = 0;  // network order
  ktext *reply = nullptr;
  RequestLog *log = nullptr;
  bool answered = false;  // out: *reply holds an answer to send
};

// The requests of a group answered together, each as handle_request would
// answer it alone: the group's tickets and authenticators are unsealed, and
// its new tickets and reply parts sealed, in lock step, one call of
// des_pcbc_encrypt_lanes per step. So every key the KDC uses (the
// ticket-granting key, session keys, service and client keys) is used by
// the constant-time cipher only, and checked by des_key_check; none is
// scheduled by the table cipher. The UDP loop owns one; what it holds of a
// group's keys and plaintexts is wiped when the group is answered.
class RequestGroup {
 public:
  static constexpr std::size_t kMaxGroup = 32;

  explicit RequestGroup(std::size_t capacity = kMaxGroup);  // at most kMaxGroup
  ~RequestGroup();
  RequestGroup(const RequestGroup &) = delete;
  RequestGroup &operator=(const RequestGroup &) = delete;

  // Answers datagrams[0..n) with the same `now`; n beyond the capacity is
  // cut to it. Sets each one's answered, *reply and *log.
  void answer(Database &db, GroupDatagram *datagrams, std::size_t n,
              std::uint32_t now);

 private:
  struct Slot;
  std::size_t capacity_;
  std::unique_ptr<Slot[]> slots_;
  SessionKeyPool keys_;  // the session keys of the tickets it issues
};

}  // namespace kdc
