// The ticket-granting exchange: a service ticket from the KDC of the
// service's realm, proved with a ticket-granting ticket in memory; get_ad_tkt
// takes that ticket from the ticket file (first fetching a cross-realm one
// from the local KDC when needed) and stores the new one there.
#include "ticket_granting.h"

#include <cstdio>
#include <cstring>

#include "constants.h"
#include "kdc_exchange.h"
#include "kdc_messages.h"
#include "krb.h"
#include "platform.h"
#include "process_state.h"
#include "request.h"
#include "secret.h"
#include "wire.h"

namespace krb {
namespace {

// The byte order of the last reply get_ad_tkt saw, for pkt_clen (krb.h).
std::int16_t swap_bytes = 0;

// Offset of the sealed part's length (E + 10) within the bytes received, or
// -1 when the three texts or the fields before it run past them.
long clen_offset(const ktext *pkt) {
  if (!pkt || pkt->length < 2 || pkt->length > KTEXT_MAX) return -1;
  wire::Reader rd(pkt->dat, static_cast<std::size_t>(pkt->length));
  rd.skip(2);
  rd.skip_text();
  rd.skip_text();
  rd.skip_text();
  if (!rd.skip(10) || rd.remaining() < 2) return -1;
  return static_cast<long>(rd.consumed());
}

// The ticket-granting ticket for asking realm R's KDC into `cr`; for a
// foreign R without one, a cross-realm ticket is fetched first (at most one
// level deep: the inner call has R equal to the local realm).
std::int16_t find_tgt(const char *realm, const char *lrealm,
                      std::int16_t lifetime, credentials &cr) {
  if (krb_get_cred(kTgsName, realm, lrealm, &cr) == KRB_OK) return KRB_OK;
  if (std::strcmp(realm, lrealm) == 0) return ADTKT_NO_TGT;
  const std::int16_t st = get_ad_tkt(kTgsName, realm, lrealm, lifetime);
  if (st != KRB_OK) return st;
  return krb_get_cred(kTgsName, realm, lrealm, &cr);
}

// The ticket-granting request into `out`: the application request made
// with `tgt` (krbtgt.R of the realm that issued it, for the client of
// `client_realm`), then time_ws, the lifetime byte, the service and its
// instance.
std::int16_t build_tgs_request(const credentials &tgt, const char *service,
                               const char *sinstance, const char *client_realm,
                               std::int16_t lifetime, ktext &out) {
  if (build_request(tgt, tgt.realm, client_realm, 0, &out) != KRB_OK)
    return ADTKT_NO_TGT;
  wire::Writer w(out.dat + out.length,
                 sizeof out.dat - static_cast<std::size_t>(out.length));
  w.u32(0);  // time_ws
  w.u8(static_cast<std::uint8_t>(lifetime & 0xff));
  w.text(service, NAME_SZ - 1);
  w.text(sinstance, NAME_SZ - 1);
  if (!w.ok()) return ADTKT_NO_TGT;
  out.length = static_cast<std::int16_t>(out.length + w.size());
  return KRB_OK;
}

// Opens the reply in ex.reply (read into `reply`) with the ticket-granting
// ticket's session key and checks it against the service asked for and our
// clock, read into `now`.
std::int16_t open_tgs_reply(const KdcExchange &ex, const KdcReply &reply,
                            const char *service, const char *sinstance,
                            const char *realm, const des_cblock session,
                            std::uint32_t &now, ReplySealedPart &part) {
  // pkt_clen reads K as the protocol has it (and says so when debugging).
  const std::int16_t k = pkt_clen(&ex.reply);
  if (k <= 0 || static_cast<std::size_t>(k) != reply.sealed.size())
    return INTKT_PROTOCOL;

  des_schedule key_s;
  WipeOnExit wipe_sched(key_s);
  // Without a schedule the reply cannot be opened; the ticket-granting
  // ticket in the file is unusable.
  if (des_key_sched(session, key_s) != 0) return ADTKT_NO_TGT;
  if (krb_debug) {
    std::printf("About to do decryption ...");
    std::fflush(stdout);
  }
  now = static_cast<std::uint32_t>(plat_time());
  ReplyExpectation want;
  want.service = service;
  want.instance = sinstance;
  want.realm = realm;
  want.now = now;
  switch (open_kdc_reply(reply, session, key_s, want, part)) {
    case ReplyCheck::ok:
      return KRB_OK;
    case ReplyCheck::other_service:
      return INTKT_GENERIC;
    case ReplyCheck::clock_skew:
      return RDREQ_TIME_SKEW;
    default:
      return INTKT_PROTOCOL;
  }
}

}  // namespace

void state::reset_ticket_granting() {
  swap_bytes = 0;
}
}  // namespace krb

using namespace krb;

extern "C" unsigned char *pkt_cipher(ktext *packet) {
  long at = clen_offset(packet);
  return at < 0 ? nullptr : packet->dat + at + 2;
}

extern "C" int16_t pkt_clen(const ktext *pkt) {
  long at = clen_offset(pkt);
  if (at < 0) return -1;
  std::uint16_t k;
  std::memcpy(&k, pkt->dat + at, 2);
  if (swap_bytes) k = wire::bswap16(k);
  const auto clen = static_cast<std::int16_t>(k);
  if (krb_debug) std::printf("Clen is %d\n", clen);
  return clen;
}

std::int16_t krb::get_service_ticket(const credentials &tgt,
                                     const char *client_realm,
                                     const char *service, const char *sinstance,
                                     const char *realm, std::int16_t lifetime,
                                     credentials &out) {
  KdcExchange ex;
  std::int16_t st = build_tgs_request(tgt, service, sinstance, client_realm,
                                      lifetime, ex.request);
  if (st != KRB_OK) return st;

  KdcReply reply;
  const KdcAnswer answer = ask_kdc(ex, realm, reply);
  if (answer.kind == KdcAnswer::Kind::unsent) return answer.status;
  // Whatever it says, pkt_clen reads the next packet in this one's order.
  if (const auto got = received(ex.reply);
      got.size() >= 2 && got[0] == KRB_PROT_VERSION)
    swap_bytes = (got[1] & 1u) != wire::host_order_bit() ? 1 : 0;
  if (answer.kind != KdcAnswer::Kind::reply) return answer.status;

  ReplySealedPart part;
  WipeOnExit wipe_part(part);
  std::uint32_t now = 0;
  st = open_tgs_reply(ex, reply, service, sinstance, realm, tgt.session, now,
                      part);
  if (st != KRB_OK) return st;
  credential_from_reply(part, tgt.pname, tgt.pinst,
                        static_cast<std::int32_t>(now), out);
  return KRB_OK;
}

extern "C" int16_t get_ad_tkt(const char *service, const char *sinstance,
                              const char *realm, int16_t lifetime) {
  char lrealm[REALM_SZ];
  std::int16_t st = krb_get_lrealm(lrealm, 1);
  if (st != KRB_OK) return st;

  credentials cr;
  WipeOnExit wipe_cr(cr);
  st = find_tgt(realm, lrealm, lifetime, cr);
  if (st != KRB_OK) return st;
  credentials got;
  WipeOnExit wipe_got(got);
  st = get_service_ticket(cr, lrealm, service, sinstance, realm, lifetime, got);
  if (st != KRB_OK) return st;
  return save_credentials(got.service, got.instance, got.realm, got.session,
                          got.lifetime, got.kvno, &got.ticket_st,
                          got.issue_date);
}
