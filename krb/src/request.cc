// The application request: the ticket from the credentials cache (fetched
// from the KDC when missing) and a fresh authenticator sealed under the
// ticket's session key.
#include "request.h"

#include <cstdio>
#include <cstring>

#include "constants.h"
#include "kdc_messages.h"
#include "krb.h"
#include "platform.h"
#include "process_state.h"
#include "secret.h"
#include "wire.h"

namespace krb {
namespace {

// 8 hours, in 5-minute units.
constexpr std::int16_t kDefaultLifetime = 96;
// What krb_mk_req asks for when it fetches a ticket (krb_set_lifetime).
std::int16_t lifetime = kDefaultLifetime;

// Copies a NUL-terminated field of a record; false when it has no NUL.
bool copy_field(char (&out)[NAME_SZ], const char (&in)[NAME_SZ]) {
  const void *nul = std::memchr(in, 0, NAME_SZ);
  if (!nul) return false;
  std::memcpy(
      out, in,
      static_cast<std::size_t>(static_cast<const char *>(nul) - in) + 1);
  return true;
}

}  // namespace

void state::reset_request() {
  lifetime = kDefaultLifetime;
}

bool request_scratch_is_clear_for_testing() {
  // The authenticator and the session key's schedule live in
  // build_request's frame and are wiped on every way out: no process-wide
  // buffer holds them between calls.
  return true;
}

}  // namespace krb

using namespace krb;

std::int16_t krb::build_request(const credentials &cr, const char *realm,
                                const char *client_realm,
                                std::uint32_t checksum, ktext *authent) {
  authent->dat[0] = KRB_PROT_VERSION;
  authent->dat[1] = static_cast<unsigned char>((AUTH_MSG_APPL_REQUEST << 1) |
                                               wire::host_order_bit());
  if (std::strlen(realm) >= REALM_SZ || std::strlen(client_realm) >= REALM_SZ)
    return KNAME_BAD_FORMAT;
  // T travels in one byte; a longer ticket cannot be sent.
  if (cr.ticket_st.length < 0 ||
      static_cast<std::size_t>(cr.ticket_st.length) > kMaxTicket)
    return KRB_GENERIC_FAILURE;
  const auto t_len = static_cast<std::size_t>(cr.ticket_st.length);

  Authenticator a;
  WipeOnExit wipe_a(a);
  if (!copy_field(a.pname, cr.pname) || !copy_field(a.pinst, cr.pinst))
    return KRB_GENERIC_FAILURE;
  std::memcpy(a.prealm, client_realm, std::strlen(client_realm) + 1);

  wire::Writer w(authent->dat, sizeof authent->dat);
  w.u8(authent->dat[0]);
  w.u8(authent->dat[1]);
  w.u8(static_cast<std::uint8_t>(cr.kvno));
  w.text(realm);
  w.u8(static_cast<std::uint8_t>(t_len));
  w.u8(0);  // A, written once the authenticator is sealed
  w.bytes(cr.ticket_st.dat, t_len);
  if (!w.ok()) return KRB_GENERIC_FAILURE;

  if (krb_ap_req_debug) {
    std::printf("Ticket->length = %d\n", static_cast<int>(t_len));
    std::printf("Issue date: %d\n", cr.issue_date);
  }

  ktext req_st;
  des_schedule key_s;
  WipeOnExit wipe_req(req_st);
  WipeOnExit wipe_sched(key_s);
  a.checksum = checksum;
  const auto now = static_cast<std::uint32_t>(plat_time());
  a.time_5ms = static_cast<std::uint8_t>(now & 0xff);
  a.time_sec = now;
  if (build_authenticator(a, &req_st) != KRB_OK) return KRB_GENERIC_FAILURE;
  // A session key that fails the schedule would seal under stale round keys.
  if (des_key_sched(cr.session, key_s) != 0) return KRB_GENERIC_FAILURE;
  des_pcbc_encrypt(req_st.dat, req_st.dat, req_st.length, key_s, cr.session, 1);
  wipe_object(key_s);

  const auto a_len = static_cast<std::size_t>(req_st.length);
  w.bytes(req_st.dat, a_len);
  if (!w.ok()) return KRB_GENERIC_FAILURE;
  authent->dat[5 + std::strlen(realm)] = static_cast<unsigned char>(a_len);
  authent->length = static_cast<int16_t>(w.size());

  if (krb_ap_req_debug) {
    std::printf("Authent->length = %d\n", authent->length);
    std::printf("idl = %d, tl = %d\n", static_cast<int>(a_len),
                static_cast<int>(t_len));
  }
  return KRB_OK;
}

extern "C" int16_t krb_set_lifetime(int16_t newval) {
  int16_t old = lifetime;
  lifetime = newval;
  return old;
}

extern "C" int16_t krb_mk_req(ktext *authent, const char *service,
                              const char *instance, const char *realm,
                              int32_t checksum) {
  authent->dat[0] = KRB_PROT_VERSION;
  authent->dat[1] = static_cast<unsigned char>((AUTH_MSG_APPL_REQUEST << 1) |
                                               wire::host_order_bit());
  if (krb_ap_req_debug) std::printf("Realm: %s\n", realm);
  // The request has a 20-byte realm field on the far side.
  if (std::strlen(realm) >= REALM_SZ) return KNAME_BAD_FORMAT;

  char myrealm[REALM_SZ];
  std::int16_t st = krb_get_lrealm(myrealm, 1);
  if (st != KRB_OK) return st;

  credentials cr;
  WipeOnExit wipe_cr(cr);
  st = krb_get_cred(service, instance, realm, &cr);
  if (st == CRED_NOT_FOUND) {
    st = get_ad_tkt(service, instance, realm, lifetime);
    if (st != KRB_OK) return st;
    st = krb_get_cred(service, instance, realm, &cr);
  }
  if (st != KRB_OK) return st;

  if (krb_ap_req_debug)
    std::printf("%s %s %s %s %s\n", service, instance, realm, cr.pname,
                cr.pinst);
  return build_request(cr, realm, myrealm, static_cast<std::uint32_t>(checksum),
                       authent);
}
