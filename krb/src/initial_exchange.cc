// The initial exchange (see initial_exchange.h).
#include "initial_exchange.h"

#include <cstring>

#include "constants.h"
#include "kdc_exchange.h"
#include "kdc_messages.h"
#include "platform.h"
#include "posix_io.h"
#include "secret.h"

namespace krb {
namespace {

// Obtains a first credential from the key server, starting from a password or a ready key. The
// password path derives the key and hands over to the key path, which prepares the key schedule,
// builds the request, asks the server, opens the reply and only then fills the caller's
// credentials. Every failure leaves through one helper that wipes those credentials, so they hold
// something usable only after success.
InitialResult failed(InitialFailure why, std::int16_t status,
                     credentials &out) {
  wipe_object(out);
  InitialResult r;
  r.status = status;
  r.failure = why;
  return r;
}

// The request's clear fields; false when a text does not fit.
bool fill_request(const InitialExchange &q, std::uint32_t now,
                  InitialRequest &req) {
  // The chain stops at the first text that does not fit, leaving later fields unset, so a request
  // must not be used after false.
  req.time = now;
  req.life = q.life;
  return plat::copy_bounded(req.pname, q.name) &&
         plat::copy_bounded(req.pinst, q.instance) &&
         plat::copy_bounded(req.prealm, q.realm) &&
         plat::copy_bounded(req.sname, q.service) &&
         plat::copy_bounded(req.sinst, q.service_instance);
}

}  // namespace

InitialResult initial_exchange_with_key(const InitialExchange &q,
                                        const des_cblock key,
                                        credentials &out) {
  wipe_object(out);
  des_schedule sched;
  WipeOnExit wipe_sched(sched);
  // Done before anything is sent, so a key DES refuses costs no exchange. The status equals a
  // wrong password's; only the failure kind tells them apart.
  if (des_key_sched(key, sched) != 0)
    return failed(InitialFailure::weak_key, INTKT_BAD_PASSWORD, out);

  InitialRequest req;
  KdcExchange ex;
  // The order matters: the request is encoded only once all its fields have been filled.
  if (!fill_request(q, static_cast<std::uint32_t>(plat_time()), req) ||
      build_initial_request(req, &ex.request) != KRB_OK)
    return failed(InitialFailure::bad_request, KRB_GENERIC_FAILURE, out);

  KdcReply reply;
  const KdcAnswer answer = ask_kdc(ex, q.realm, reply);
  switch (answer.kind) {
    case KdcAnswer::Kind::unsent:
      // Running out of retries is reported as no answer; any other unsent status counts as no
      // server to ask.
      return failed(answer.status == SENDKDC_RETRY_EXCEEDED
                        ? InitialFailure::no_answer
                        : InitialFailure::no_kdc,
                    answer.status, out);
    case KdcAnswer::Kind::malformed:
      return failed(InitialFailure::malformed, answer.status, out);
    case KdcAnswer::Kind::refused: {
      InitialResult r = failed(InitialFailure::refused, answer.status, out);
      // Set after the helper returns, because it builds a fresh result.
      r.kdc_error = answer.error_code;
      return r;
    }
    case KdcAnswer::Kind::reply:
      break;
  }

  // The expectation comes from the request as sent, including its timestamp, so a reply to another
  // request does not match. The service's realm is the client's own.
  ReplyExpectation want;
  want.check_clear = true;
  want.pname = req.pname;
  want.pinst = req.pinst;
  want.prealm = req.prealm;
  want.time = req.time;
  want.service = req.sname;
  want.instance = req.sinst;
  want.realm = req.prealm;
  // The clock is read again here, so time spent waiting for the server does not count as clock
  // skew.
  want.now = static_cast<std::uint32_t>(plat_time());
  ReplySealedPart part;
  WipeOnExit wipe_part(part);
  switch (open_kdc_reply(reply, key, sched, want, part)) {
    case ReplyCheck::ok:
      break;
    case ReplyCheck::not_our_request:
      return failed(InitialFailure::not_our_request, INTKT_PROTOCOL, out);
    case ReplyCheck::malformed:
      return failed(InitialFailure::malformed, INTKT_PROTOCOL, out);
    // Under a wrong key the sealed part opens to noise, which does not read
    // as the service asked for.
    case ReplyCheck::unreadable:
    case ReplyCheck::other_service:
      return failed(InitialFailure::wrong_password, INTKT_BAD_PASSWORD, out);
    case ReplyCheck::clock_skew: {
      InitialResult r =
          failed(InitialFailure::clock_skew, RDREQ_TIME_SKEW, out);
      // This relies on the sealed part having been opened before the skew was found, as the
      // server's time comes from it.
      r.clock_distance = clock_distance(want.now, part.kdc_time);
      return r;
    }
  }
  // Tested before the credentials are filled, so the caller never gets one without a ticket.
  if (part.ticket_length == 0)
    return failed(InitialFailure::empty_ticket, INTKT_PROTOCOL, out);

  // The credential is stamped with the same clock reading the reply was checked against.
  credential_from_reply(part, req.pname, req.pinst,
                        static_cast<std::int32_t>(want.now), out);
  return {};
}

InitialResult initial_exchange(const InitialExchange &q, const char *password,
                               credentials &out) {
  des_cblock key;
  // The derived key is needed until the exchange returns, and is wiped on leaving this scope.
  WipeOnExit wipe_key(key);
  des_string_to_key(password ? password : "", key);
  return initial_exchange_with_key(q, key, out);
}

}  // namespace krb
