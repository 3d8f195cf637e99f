// kdc_exchange.h - the one core of the client's exchanges with a realm's
// KDCs, initial and ticket-granting alike. The caller owns a KdcExchange
// (in its frame): it builds its request into `request`, ask_kdc sends it
// through the KDC transport and reads what came back in `reply`, and the
// caller opens a reply with its key (open_kdc_reply, kdc_messages.h) and
// words the outcome for its own callers. Nothing is kept between calls.
// Internal to the project.
#pragma once

#include <cstdint>
#include <span>

#include "kdc_messages.h"
#include "krb.h"

namespace krb {

// The buffers of one exchange; both are wiped when it goes.
struct KdcExchange {
  ktext request{};  // built by the caller
  ktext reply{};    // as the transport delivered it
  KdcExchange() = default;
  KdcExchange(const KdcExchange &) = delete;
  KdcExchange &operator=(const KdcExchange &) = delete;
  ~KdcExchange();
};

// What came back.
struct KdcAnswer {
  enum class Kind {
    unsent,     // the transport failed: `status` is its status
    malformed,  // not a KDC reply or error: INTKT_PROTOCOL
    refused,    // an error reply: `status` is its code as a status
    reply,      // a reply to open: KRB_OK
  };
  Kind kind = Kind::unsent;
  std::int16_t status = KRB_OK;
  std::uint32_t error_code = 0;  // refused: the KDC's code, whole
};

// The bytes the transport delivered in `k`: none when it reports a length
// outside its buffer, which is not believed.
std::span<const unsigned char> received(const ktext &k);

// Reads an answer from bytes in hand into `reply` (its sealed part a view
// into `bytes`). An error's status is the code's low 16 bits; a code that
// leaves 0 there names no error and reads as INTKT_PROTOCOL, never as
// success.
KdcAnswer read_kdc_answer(std::span<const unsigned char> bytes,
                          KdcReply &reply);

// Sends ex.request to the KDCs of `realm` (the transport of
// kdc_transport.h) and reads the answer from ex.reply.
KdcAnswer ask_kdc(KdcExchange &ex, const char *realm, KdcReply &reply);

}  // namespace krb
