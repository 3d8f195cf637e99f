// The KDC's request handling; see handler.h.
#include "handler.h"

#include <cstdio>
#include <cstring>

#include "constants.h"
#include "kdc_messages.h"
#include "posix_io.h"
#include "secret.h"
#include "session_keys.h"
#include "verify.h"
#include "wire.h"

namespace kdc {
namespace {

using krb::kLifeUnit;
using krb::kTgsName;

// The schedule of the last ticket-granting key a request was checked under,
// with the key it was built from (see end_request_group).
struct TgsSchedule {
  des_cblock key = {};
  des_schedule sched = {};
  bool valid = false;

  void forget() {
    krb::wipe_object(key);
    krb::wipe_object(sched);
    valid = false;
  }
  ~TgsSchedule() { forget(); }
};
TgsSchedule tgs_schedule;

// The schedule of `key`, built when it is not the one kept; null when the
// key is not a DES key.
const des_ks_struct *schedule_of_tgs_key(const des_cblock key) {
  if (tgs_schedule.valid && std::memcmp(tgs_schedule.key, key, 8) == 0)
    return tgs_schedule.sched;
  tgs_schedule.forget();
  if (des_key_sched(key, tgs_schedule.sched) != 0) {
    tgs_schedule.forget();
    return nullptr;
  }
  std::memcpy(tgs_schedule.key, key, 8);
  tgs_schedule.valid = true;
  return tgs_schedule.sched;
}

// Tickets for the admin service come only from an initial exchange, and
// for one lifetime unit at most: only someone who has just typed the
// password may change it, and a stolen ticket-granting ticket cannot.
constexpr const char *kAdminName = "parley_admin";
constexpr const char *kAdminInstance = "kerberos";
constexpr std::uint32_t kAdminMaxLife = 1;

bool admin_service(const char *name, const char *instance) {
  return std::strcmp(name, kAdminName) == 0 &&
         std::strcmp(instance, kAdminInstance) == 0;
}

// usable_principal: the database cannot be asked just now. The request is
// dropped, so that the client asks the realm's next KDC.
constexpr int kNoAnswer = -1;

bool null_key(const des_cblock k) {
  unsigned char acc = 0;
  for (int i = 0; i < 8; ++i) acc |= k[i];
  return acc == 0;
}

// Copies a text for the log, each byte outside printable ASCII shown as '?'
// so that no name from the wire can forge or break a log line.
void append_safe(char *out, std::size_t cap, std::size_t &at, const char *s) {
  for (; *s && at + 1 < cap; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    out[at++] = (c > 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  }
  out[at] = '\0';
}

template <std::size_t N>
void log_name(char (&out)[N], const char *name, const char *instance,
              const char *realm) {
  std::size_t at = 0;
  out[0] = '\0';
  append_safe(out, N, at, name);
  if (instance && *instance) {
    append_safe(out, N, at, ".");
    append_safe(out, N, at, instance);
  }
  if (realm) {
    append_safe(out, N, at, "@");
    append_safe(out, N, at, realm);
  }
}

// The names an error reply carries back.
struct ErrorNames {
  const char *pname = "";
  const char *pinst = "";
  const char *prealm = "";
  std::uint32_t time = 0;
};

// Notes why the KDC refuses, for the log line; the first reason stays.
void note(RequestLog &log, const char *what, const char *detail = nullptr) {
  if (log.reason[0]) return;
  std::snprintf(log.reason, sizeof log.reason, "%s%s%s", what,
                detail && *detail ? ": " : "", detail ? detail : "");
}

// The KDC's answer to a request it cannot read.
int kdc_status(krb::Parse p) {
  return p == krb::Parse::bad_version ? KDC_BAD_PROTOCOL_VERSION
                                      : INTKT_PROTOCOL;
}

bool error_reply(const ErrorNames &n, int code, ktext &reply, RequestLog &log) {
  if (code == kNoAnswer) {
    log.status = KRB_GENERIC_FAILURE;
    return false;
  }
  if (code < 0 || code > 255) code = KRB_GENERIC_FAILURE;
  // 255 tells the client nothing: the log must say what went wrong.
  if (code == KRB_GENERIC_FAILURE) note(log, "internal failure");
  log.status = code;
  // Every name here comes from a NAME_SZ field (a parsed request, the
  // database, a ticket), so it fits; one that did not would get no answer
  // rather than another name.
  krb::KdcReply r;
  if (!plat::copy_bounded(r.pname, n.pname) ||
      !plat::copy_bounded(r.pinst, n.pinst) ||
      !plat::copy_bounded(r.prealm, n.prealm)) {
    log.status = KRB_GENERIC_FAILURE;
    note(log, "a name too long for the reply");
    return false;
  }
  r.time = n.time;
  r.error_code = static_cast<std::uint32_t>(code);
  std::size_t len = strnlen(krb_err_txt[code], sizeof r.error_text - 1);
  std::memcpy(r.error_text, krb_err_txt[code], len);
  r.error_text[len] = '\0';
  return build_err_reply(r, &reply) == KRB_OK;
}

// Looks a principal up for issuing a ticket: unknown, expired (with the code
// the caller names) and null keys are refused. KRB_OK or the status.
int usable_principal(Database &db, const char *name, const char *instance,
                     std::uint32_t now, int expired_code, Principal &out,
                     RequestLog &log) {
  DbStatus s = db.get(name, instance, out);
  if (s == DbStatus::not_found || s == DbStatus::bad_name)
    return KDC_PRINCIPAL_UNKNOWN;
  if (s == DbStatus::unavailable) {
    note(log, "database unreachable, not answered", db.error().c_str());
    return kNoAnswer;
  }
  if (s != DbStatus::ok) {
    char what[64];
    std::snprintf(what, sizeof what, "database: %s", db_status_text(s));
    note(log, what, db.error().c_str());
    return KRB_GENERIC_FAILURE;
  }
  // "never" is the last 32-bit signed date; a clock past it must not turn
  // every such principal expired.
  if (out.expiry < PrincipalInfo::kNeverExpires && out.expiry < now)
    return expired_code;
  if (null_key(out.key)) return KDC_PRINCIPAL_NULL_KEY;
  return KRB_OK;
}

// A ticket is sealed only under the key of a principal that may be a
// service: never under a user's password key, which anyone holding the
// ticket could then guess at offline.
int usable_service(Database &db, const char *name, const char *instance,
                   std::uint32_t now, Principal &out, RequestLog &log) {
  int code =
      usable_principal(db, name, instance, now, KDC_SERVICE_EXPIRED, out, log);
  if (code == KRB_OK && (out.attributes & kAttrNotService)) {
    note(log, "not a service");
    return KDC_PERMISSION_DENIED;
  }
  return code;
}

// Seals a new ticket for the client under the service's key, then the sealed
// part under `reply_key`, and builds the reply around it. KRB_OK or a status.
struct Issue {
  const char *pname;
  const char *pinst;
  const char *prealm;
  std::uint32_t address;
  std::uint8_t life;
  const Principal *service;
  const char *own_realm;
  std::uint32_t now;
  const unsigned char *reply_key;
  std::uint32_t echo_time;
  std::uint32_t exp_date;
  std::uint8_t reply_kvno;
};

int issue(const Issue &in, ktext &reply, RequestLog &log) {
  krb::TicketContents t;
  krb::WipeOnExit wipe_t(t);
  // As in error_reply, every name fits; one that did not is refused.
  if (!plat::copy_bounded(t.pname, in.pname) ||
      !plat::copy_bounded(t.pinst, in.pinst) ||
      !plat::copy_bounded(t.prealm, in.prealm) ||
      !plat::copy_bounded(t.sname, in.service->name) ||
      !plat::copy_bounded(t.sinst, in.service->instance)) {
    note(log, "a name too long for a ticket");
    return KRB_GENERIC_FAILURE;
  }
  t.address = in.address;
  if (session_key(t.session) != DbStatus::ok) {
    note(log, "the random source failed");
    return KRB_GENERIC_FAILURE;
  }
  t.life = in.life;
  t.time_sec = in.now;

  ktext ticket;
  if (krb::seal_ticket(t, in.service->key, &ticket) != KRB_OK ||
      static_cast<std::size_t>(ticket.length) > krb::kMaxTicket) {
    note(log, "cannot seal the ticket");
    return KRB_GENERIC_FAILURE;
  }

  krb::ReplySealedPart part;
  krb::WipeOnExit wipe_part(part);
  std::memcpy(part.session, t.session, sizeof part.session);
  std::memcpy(part.service, t.sname, sizeof part.service);
  std::memcpy(part.instance, t.sinst, sizeof part.instance);
  if (!plat::copy_bounded(part.realm, in.own_realm)) {
    note(log, "a name too long for a ticket");
    return KRB_GENERIC_FAILURE;
  }
  part.life = in.life;
  part.kvno = in.service->kvno;
  part.ticket_length = static_cast<std::uint8_t>(ticket.length);
  std::memcpy(part.ticket, ticket.dat, part.ticket_length);
  part.kdc_time = in.now;

  ktext sealed;
  if (krb::seal_reply_part(part, in.reply_key, &sealed) != KRB_OK) {
    note(log, "cannot seal the reply");
    return KRB_GENERIC_FAILURE;
  }

  krb::KdcReply r;
  std::memcpy(r.pname, t.pname, sizeof r.pname);
  std::memcpy(r.pinst, t.pinst, sizeof r.pinst);
  std::memcpy(r.prealm, t.prealm, sizeof r.prealm);
  r.time = in.echo_time;
  r.n_tickets = 1;
  r.exp_date = in.exp_date;
  r.kvno = in.reply_kvno;
  if (krb::build_kdc_reply(r, sealed, &reply) != KRB_OK) {
    note(log, "the reply does not fit");
    return KRB_GENERIC_FAILURE;
  }
  return KRB_OK;
}

std::uint8_t least(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  std::uint32_t m = a < b ? a : b;
  return static_cast<std::uint8_t>(m < c ? m : c);
}

bool initial_request(Database &db, const unsigned char *data, std::size_t len,
                     std::uint32_t from_addr, std::uint32_t now, ktext &reply,
                     RequestLog &log) {
  krb::InitialRequest q;
  const krb::Parse p = krb::parse_initial_request(data, len, q);
  if (p != krb::Parse::ok) return error_reply({}, kdc_status(p), reply, log);
  log_name(log.client, q.pname, q.pinst, q.prealm);
  log_name(log.service, q.sname, q.sinst, nullptr);
  ErrorNames names{q.pname, q.pinst, q.prealm, q.time};

  if (std::strcmp(q.prealm, db.realm()) != 0)
    return error_reply(names, KDC_PRINCIPAL_UNKNOWN, reply, log);
  // The realm's own and the trust keys belong to no client: a reply sealed
  // under one would let anyone guess at it offline.
  if (std::strcmp(q.pname, kTgsName) == 0) {
    note(log, "a ticket-granting key as client");
    return error_reply(names, KDC_PERMISSION_DENIED, reply, log);
  }
  Principal client, service;
  int code = usable_principal(db, q.pname, q.pinst, now, KDC_PRINCIPAL_EXPIRED,
                              client, log);
  if (code == KRB_OK)
    code = usable_service(db, q.sname, q.sinst, now, service, log);
  if (code != KRB_OK) return error_reply(names, code, reply, log);

  log.life = least(q.life, client.max_life, service.max_life);
  if (admin_service(q.sname, q.sinst))
    log.life = least(log.life, kAdminMaxLife, kAdminMaxLife);
  code =
      issue({q.pname, q.pinst, db.realm(), from_addr, log.life, &service,
             db.realm(), now, client.key, q.time, client.expiry, client.kvno},
            reply, log);
  if (code != KRB_OK) return error_reply(names, code, reply, log);
  log.status = KRB_OK;
  return true;
}

bool tgs_request(Database &db, const unsigned char *data, std::size_t len,
                 std::uint32_t from_addr, std::uint32_t now, ktext &reply,
                 RequestLog &log) {
  krb::ApplRequest ap;
  krb::TgsRequestTail tail;
  const krb::Parse p = krb::parse_tgs_request(data, len, ap, tail);
  if (p != krb::Parse::ok) return error_reply({}, kdc_status(p), reply, log);
  log_name(log.service, tail.sname, tail.sinst, nullptr);
  ErrorNames names;
  names.time = tail.time_ws;

  // The realm text of the application request names the realm that issued
  // the ticket-granting ticket.
  const char *issuer = ap.realm;
  const bool foreign = std::strcmp(issuer, db.realm()) != 0;

  // Own realm: krbtgt.<own realm>; from realm L: the trust key krbtgt.L.
  Principal tgs;
  int code = usable_principal(db, kTgsName, foreign ? issuer : db.realm(), now,
                              KDC_SERVICE_EXPIRED, tgs, log);
  if (code != KRB_OK) return error_reply(names, code, reply, log);

  auth_dat ad;
  krb::WipeOnExit wipe_ad(ad);
  if (const des_ks_struct *sched = schedule_of_tgs_key(tgs.key)) {
    // The address is compared below, only when the ticket holds one.
    code = krb::check_appl_request(ap, tgs.key, sched, now, 0, ad);
  } else {
    note(log, "the ticket-granting key is not a DES key");
    code = KRB_GENERIC_FAILURE;
  }
  if (code != KRB_OK) return error_reply(names, code, reply, log);
  log_name(log.client, ad.pname, ad.pinst, ad.prealm);
  names = {ad.pname, ad.pinst, ad.prealm, tail.time_ws};
  if (ad.address != 0 && ad.address != from_addr)
    return error_reply(names, RDREQ_BAD_ADDRESS, reply, log);
  // A realm we trust vouches for its own principals only.
  if (foreign && std::strcmp(ad.prealm, issuer) != 0) {
    note(log, "a trusted realm's ticket for a principal of another realm");
    return error_reply(names, KDC_PERMISSION_DENIED, reply, log);
  }

  // What remains of the ticket-granting ticket, in whole units.
  std::uint32_t elapsed = now > ad.time_sec ? now - ad.time_sec : 0;
  std::uint32_t full = static_cast<std::uint32_t>(ad.life) * kLifeUnit;
  std::uint32_t remaining = elapsed >= full ? 0 : (full - elapsed) / kLifeUnit;
  if (remaining == 0) return error_reply(names, RDREQ_EXPIRED, reply, log);

  if (admin_service(tail.sname, tail.sinst)) {
    note(log, "the admin service's tickets come from initial requests only");
    return error_reply(names, KDC_PERMISSION_DENIED, reply, log);
  }

  // krbtgt.R of another realm R is the trust key shared with R, stored under
  // that name; every other service is looked up as named.
  Principal service;
  code = usable_service(db, tail.sname, tail.sinst, now, service, log);
  if (code != KRB_OK) return error_reply(names, code, reply, log);

  // The reply's header carries the client's expiry date, as an initial
  // reply does; a client of another realm is not ours to date (0).
  std::uint32_t client_expiry = 0;
  if (!foreign) {
    Principal client;
    if (db.get(ad.pname, ad.pinst, client) == DbStatus::ok)
      client_expiry = client.expiry;
  }

  log.life = least(tail.life, remaining, service.max_life);
  code = issue(
      {ad.pname, ad.pinst, ad.prealm, ad.address, log.life, &service,
       db.realm(), now, ad.session, tail.time_ws, client_expiry, tgs.kvno},
      reply, log);
  if (code != KRB_OK) return error_reply(names, code, reply, log);
  log.status = KRB_OK;
  return true;
}

}  // namespace

bool handle_request(Database &db, const unsigned char *data, std::size_t len,
                    std::uint32_t from_addr, std::uint32_t now, ktext &reply,
                    RequestLog &log) {
  log = RequestLog{};
  reply.length = 0;
  reply.mbz = 0;
  if (!data || len < 2) {
    log.status = INTKT_PROTOCOL;
    return false;
  }
  const int type = data[1] >> 1;
  const bool request = type == AUTH_MSG_KDC_REQUEST ||
                       type == AUTH_MSG_APPL_REQUEST ||
                       type == AUTH_MSG_APPL_REQUEST_MUTUAL;
  if (!request) {
    log.status = INTKT_PROTOCOL;
    return false;
  }
  log.type = type == AUTH_MSG_KDC_REQUEST ? AUTH_MSG_KDC_REQUEST
                                          : AUTH_MSG_APPL_REQUEST;
  if (data[0] != KRB_PROT_VERSION)
    return error_reply({}, KDC_BAD_PROTOCOL_VERSION, reply, log);
  if (type == AUTH_MSG_KDC_REQUEST)
    return initial_request(db, data, len, from_addr, now, reply, log);
  return tgs_request(db, data, len, from_addr, now, reply, log);
}

void request_names(const Database &db, const unsigned char *data,
                   std::size_t len, RequestNames &out) {
  out.count = 0;
  if (!data || len < 2 || data[0] != KRB_PROT_VERSION) return;
  auto add = [&](const char *name, const char *instance) {
    if (plat::copy_bounded(out.name[out.count], name) &&
        plat::copy_bounded(out.instance[out.count], instance))
      ++out.count;
  };
  const int type = data[1] >> 1;
  if (type == AUTH_MSG_KDC_REQUEST) {
    krb::InitialRequest q;
    if (krb::parse_initial_request(data, len, q) != krb::Parse::ok ||
        std::strcmp(q.prealm, db.realm()) != 0 ||
        std::strcmp(q.pname, kTgsName) == 0)
      return;
    add(q.pname, q.pinst);
    add(q.sname, q.sinst);
  } else if (type == AUTH_MSG_APPL_REQUEST ||
             type == AUTH_MSG_APPL_REQUEST_MUTUAL) {
    krb::ApplRequest ap;
    krb::TgsRequestTail tail;
    if (krb::parse_tgs_request(data, len, ap, tail) != krb::Parse::ok) return;
    add(kTgsName, ap.realm);
    add(tail.sname, tail.sinst);
  }
}

void end_request_group() {
  tgs_schedule.forget();
}

}  // namespace kdc
