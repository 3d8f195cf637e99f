// The reply is believed only when it answers our request (same names, our
// time echoed), its sealed part opens under the password's key to the
// ticket-granting service of the realm, and the KDC's clock is within 300 s
// of ours.
#include "initial_exchange.h"

#include <cstring>

#include "constants.h"
#include "kdc_messages.h"
#include "platform.h"
#include "secret.h"

namespace parley::pam {

namespace {

// Sends the initial request and reads the answer: KRB_OK when a reply (not
// an error) answers this very request.
std::int16_t ask_kdc(const char *name, const char *instance, const char *realm,
                     std::uint8_t life, ktext &rpkt, krb::KdcReply &reply) {
  krb::InitialRequest q;
  if (std::strlen(name) >= NAME_SZ || std::strlen(instance) >= NAME_SZ ||
      std::strlen(realm) >= NAME_SZ)
    return KNAME_BAD_FORMAT;
  std::strcpy(q.pname, name);
  std::strcpy(q.pinst, instance);
  std::strcpy(q.prealm, realm);
  q.time = static_cast<std::uint32_t>(plat_time());
  q.life = life;
  std::strcpy(q.sname, krb::kTgsName);
  std::strcpy(q.sinst, realm);
  ktext pkt{};
  if (krb::build_initial_request(q, &pkt) != KRB_OK) return KRB_GENERIC_FAILURE;

  std::int16_t st = send_to_kdc(&pkt, &rpkt, realm);
  if (st != KRB_OK) return st;

  if (krb::parse_kdc_reply(
          rpkt.dat, static_cast<std::size_t>(rpkt.length > 0 ? rpkt.length : 0),
          reply) != KRB_OK)
    return INTKT_PROTOCOL;
  if (reply.type == AUTH_MSG_ERR_REPLY) {
    const auto code = static_cast<std::int16_t>(reply.error_code & 0xffff);
    return code != KRB_OK ? code : INTKT_PROTOCOL;
  }
  if (std::strcmp(reply.pname, name) != 0 ||
      std::strcmp(reply.pinst, instance) != 0 ||
      std::strcmp(reply.prealm, realm) != 0 || reply.time != q.time)
    return INTKT_PROTOCOL;
  return KRB_OK;
}

}  // namespace

std::int16_t probe_principal(const char *name, const char *instance,
                             const char *realm, std::uint32_t &expiry) {
  ktext rpkt{};
  krb::WipeOnExit wipe_rpkt(rpkt);
  krb::KdcReply reply;
  // The shortest lifetime: the ticket is not even opened.
  std::int16_t st = ask_kdc(name, instance, realm, 1, rpkt, reply);
  if (st == KRB_OK) expiry = reply.exp_date;
  return st;
}

std::int16_t get_initial_ticket(const char *name, const char *instance,
                                const char *realm, const char *password,
                                std::uint8_t life, credentials &tgt,
                                std::uint32_t &expiry) {
  ktext rpkt{};
  krb::WipeOnExit wipe_rpkt(rpkt);
  krb::KdcReply reply;
  std::int16_t st = ask_kdc(name, instance, realm, life, rpkt, reply);
  if (st != KRB_OK) return st;

  // The sealed part is whole blocks; anything else was not sealed by a KDC.
  const std::size_t k = reply.sealed.size();
  if (k == 0 || k % 8 != 0 || k > KTEXT_MAX) return INTKT_PROTOCOL;

  des_cblock key;
  krb::WipeOnExit wipe_key(key);
  des_string_to_key(password, key);
  des_schedule sched;
  krb::WipeOnExit wipe_sched(sched);
  // A password whose key is weak cannot be a principal's.
  if (des_key_sched(key, sched) != 0) return INTKT_BAD_PASSWORD;
  unsigned char clear[KTEXT_MAX];
  krb::WipeOnExit wipe_clear(clear);
  des_pcbc_encrypt(reply.sealed.data(), clear, static_cast<std::int32_t>(k),
                   sched, key, 0);
  krb::ReplySealedPart part;
  krb::WipeOnExit wipe_part(part);
  // Under a wrong key the sealed part opens to noise, which does not read as
  // the realm's ticket-granting service.
  if (krb::parse_reply_part(clear, k, reply.swap, part) != KRB_OK ||
      std::strcmp(part.service, krb::kTgsName) != 0 ||
      std::strcmp(part.instance, realm) != 0 ||
      std::strcmp(part.realm, realm) != 0)
    return INTKT_BAD_PASSWORD;
  if (part.ticket_length == 0) return INTKT_PROTOCOL;

  const auto now = static_cast<std::uint32_t>(plat_time());
  if (!krb::within_skew(now, part.kdc_time)) return RDREQ_TIME_SKEW;

  tgt = credentials{};
  std::strcpy(tgt.pname, name);
  std::strcpy(tgt.pinst, instance);
  std::strcpy(tgt.service, krb::kTgsName);
  std::strcpy(tgt.instance, realm);
  std::strcpy(tgt.realm, realm);
  std::memcpy(tgt.session, part.session, sizeof tgt.session);
  tgt.lifetime = part.life;
  tgt.kvno = part.kvno;
  tgt.ticket_st.length = part.ticket_length;
  std::memcpy(tgt.ticket_st.dat, part.ticket, part.ticket_length);
  tgt.issue_date = static_cast<std::int32_t>(now);
  expiry = reply.exp_date;
  return KRB_OK;
}

}  // namespace parley::pam
