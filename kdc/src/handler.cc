// The KDC's request handling; see handler.h.
#include "handler.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "constants.h"
#include "db_backend.h"
#include "kdc_messages.h"
#include "posix_io.h"
#include "printable.h"
#include "secret.h"
#include "session_keys.h"
#include "verify.h"
#include "wire.h"

namespace kdc {
namespace {

using krb::kLifeUnit;
using krb::kTgsName;

// Tickets for the admin service come only from an initial exchange, and
// for one lifetime unit at most: only someone who has just typed the
// password may change it, and a stolen ticket-granting ticket cannot.
constexpr std::uint32_t kAdminMaxLife = 1;

bool admin_service(const char *name, const char *instance) {
  return std::strcmp(name, krb::kAdminService) == 0 &&
         std::strcmp(instance, krb::kAdminInstance) == 0;
}

// usable_principal: the database cannot be asked just now. The request is
// dropped, so that the client asks the realm's next KDC.
constexpr int kNoAnswer = -1;

bool null_key(const des_cblock k) {
  unsigned char acc = 0;
  for (int i = 0; i < 8; ++i) acc |= k[i];
  return acc == 0;
}

// A name for the log: no name from the wire can forge or break a log line.
template <std::size_t N>
void log_name(char (&out)[N], const char *name, const char *instance,
              const char *realm) {
  krb::principal_name(out, N, name, instance, realm, krb::Shown::field);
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

std::uint8_t least(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  std::uint32_t m = a < b ? a : b;
  return static_cast<std::uint8_t>(m < c ? m : c);
}

// What a new ticket is issued from (see Slot::issue).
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

}  // namespace

// Where a request of the group stands: the step it waits for, and what it
// keeps until then. Every step that unseals or seals runs for the whole
// group at once (RequestGroup::answer).
enum class Step {
  done,                  // answered or dropped
  unseal_ticket,         // ticket-granting: the ticket under the tgs key
  unseal_authenticator,  // ... then the authenticator under its session key
  seal,  // the new ticket under the service's key, and at once the
         // reply's sealed part, which holds it, under the reply key
};

struct RequestGroup::Slot {
  GroupDatagram *d = nullptr;
  SessionKeyPool *keys = nullptr;  // the group's
  Step step = Step::done;
  ErrorNames names;  // points into q, ad or t below

  krb::InitialRequest q;
  krb::ApplRequest ap;
  krb::TgsRequestTail tail;
  bool foreign = false;
  Principal tgs;
  auth_dat ad;
  unsigned char buf[krb::kMaxTicket];  // the ticket, then the authenticator
  std::size_t buf_len = 0;

  Principal service;
  des_cblock reply_key = {};
  krb::KdcReply header;
  krb::TicketContents t;
  ktext ticket;
  krb::ReplySealedPart part;
  ktext sealed;

  void begin(Database &db, std::uint32_t now);
  void after_ticket();
  void after_authenticator(Database &db, std::uint32_t now);
  void finish();

  std::size_t ticket_at = 0;  // where the ticket lies in sealed.dat

  // Adds the chains the current step seals or unseals to `out`; how many.
  // Sealing is one step for the ticket and the reply part: the ticket's
  // cipher blocks are written straight into the reply part, where the
  // reply's chain reads each of them at a later step of the lock step
  // (the ticket starts at least 8 bytes into the part), so the two
  // chains run side by side.
  std::size_t chains(des_chain *out) {
    switch (step) {
      case Step::unseal_ticket:
        out[0] = {buf, buf, static_cast<std::int32_t>(buf_len), tgs.key,
                  tgs.key};
        return 1;
      case Step::unseal_authenticator:
        out[0] = {buf, buf, static_cast<std::int32_t>(buf_len), ad.session,
                  ad.session};
        return 1;
      case Step::seal:
        out[0] = {ticket.dat, sealed.dat + ticket_at, ticket.length,
                  service.key, service.key};
        out[1] = {sealed.dat, sealed.dat, sealed.length, reply_key,
                  reply_key};
        return 2;
      case Step::done:
        break;
    }
    return 0;
  }

  void fail(int code) {
    d->answered = error_reply(names, code, *d->reply, *d->log);
    step = Step::done;
  }

  void issue(const Issue &in);
  void initial_request(Database &db, std::uint32_t now);
  void tgs_request(Database &db, std::uint32_t now);

  // Wipes what holds a key or a plaintext; the rest is overwritten by the
  // next group's begin.
  void wipe() {
    krb::wipe_object(tgs.key);
    krb::wipe_object(ad.session);
    krb::wipe(buf, buf_len);
    buf_len = 0;
    krb::wipe_object(service.key);
    krb::wipe_object(reply_key);
    krb::wipe_object(t);
    krb::wipe_object(part);
    if (ticket.length > 0)
      krb::wipe(ticket.dat, static_cast<std::size_t>(ticket.length));
    if (sealed.length > 0)
      krb::wipe(sealed.dat, static_cast<std::size_t>(sealed.length));
    ticket.length = sealed.length = 0;
  }
};

// Lays out a new ticket for the client and the reply part that carries it,
// both sealed by the group's next step (the ticket under the service's
// key, the part under `reply_key`).
void RequestGroup::Slot::issue(const Issue &in) {
  RequestLog &log = *d->log;
  // As in error_reply, every name fits; one that did not is refused.
  if (!plat::copy_bounded(t.pname, in.pname) ||
      !plat::copy_bounded(t.pinst, in.pinst) ||
      !plat::copy_bounded(t.prealm, in.prealm) ||
      !plat::copy_bounded(t.sname, in.service->name) ||
      !plat::copy_bounded(t.sinst, in.service->instance)) {
    note(log, "a name too long for a ticket");
    return fail(KRB_GENERIC_FAILURE);
  }
  t.address = in.address;
  if (keys->take(t.session) != DbStatus::ok) {
    note(log, "the random source failed");
    return fail(KRB_GENERIC_FAILURE);
  }
  t.life = in.life;
  t.time_sec = in.now;
  if (&service != in.service) service = *in.service;
  std::memcpy(reply_key, in.reply_key, sizeof reply_key);
  if (krb::lay_out_ticket(t, &ticket) != KRB_OK ||
      static_cast<std::size_t>(ticket.length) > krb::kMaxTicket ||
      des_key_check(service.key) != 0) {
    note(log, "cannot seal the ticket");
    return fail(KRB_GENERIC_FAILURE);
  }

  std::memcpy(part.session, t.session, sizeof part.session);
  std::memcpy(part.service, t.sname, sizeof part.service);
  std::memcpy(part.instance, t.sinst, sizeof part.instance);
  if (!plat::copy_bounded(part.realm, in.own_realm)) {
    note(log, "a name too long for a ticket");
    return fail(KRB_GENERIC_FAILURE);
  }
  part.life = in.life;
  part.kvno = in.service->kvno;
  part.ticket_length = static_cast<std::uint8_t>(ticket.length);
  std::memset(part.ticket, 0, part.ticket_length);
  part.kdc_time = in.now;
  // The ticket's place in the part holds zeros until its sealed blocks are
  // written there: the part never holds the ticket's plaintext.
  if (krb::lay_out_reply_part(part, &sealed, false, &ticket_at) != KRB_OK ||
      ticket_at < 8 || des_key_check(reply_key) != 0) {
    note(log, "cannot seal the reply");
    return fail(KRB_GENERIC_FAILURE);
  }

  std::memcpy(header.pname, t.pname, sizeof header.pname);
  std::memcpy(header.pinst, t.pinst, sizeof header.pinst);
  std::memcpy(header.prealm, t.prealm, sizeof header.prealm);
  header.time = in.echo_time;
  header.n_tickets = 1;
  header.exp_date = in.exp_date;
  header.kvno = in.reply_kvno;
  step = Step::seal;
}

void RequestGroup::Slot::finish() {
  step = Step::done;
  if (krb::build_kdc_reply(header, sealed, d->reply) != KRB_OK) {
    note(*d->log, "the reply does not fit");
    return fail(KRB_GENERIC_FAILURE);
  }
  d->log->status = KRB_OK;
  d->answered = true;
}

void RequestGroup::Slot::initial_request(Database &db, std::uint32_t now) {
  RequestLog &log = *d->log;
  const krb::Parse p = krb::parse_initial_request(d->data, d->len, q);
  if (p != krb::Parse::ok) return fail(kdc_status(p));
  log_name(log.client, q.pname, q.pinst, q.prealm);
  log_name(log.service, q.sname, q.sinst, nullptr);
  names = {q.pname, q.pinst, q.prealm, q.time};

  if (std::strcmp(q.prealm, db.realm()) != 0)
    return fail(KDC_PRINCIPAL_UNKNOWN);
  // The realm's own and the trust keys belong to no client: a reply sealed
  // under one would let anyone guess at it offline.
  if (std::strcmp(q.pname, kTgsName) == 0) {
    note(log, "a ticket-granting key as client");
    return fail(KDC_PERMISSION_DENIED);
  }
  Principal client;
  int code = usable_principal(db, q.pname, q.pinst, now, KDC_PRINCIPAL_EXPIRED,
                              client, log);
  if (code == KRB_OK)
    code = usable_service(db, q.sname, q.sinst, now, service, log);
  if (code != KRB_OK) return fail(code);

  log.life = least(q.life, client.max_life, service.max_life);
  if (admin_service(q.sname, q.sinst))
    log.life = least(log.life, kAdminMaxLife, kAdminMaxLife);
  issue({q.pname, q.pinst, db.realm(), d->from_addr, log.life, &service,
         db.realm(), now, client.key, q.time, client.expiry, client.kvno});
}

void RequestGroup::Slot::tgs_request(Database &db, std::uint32_t now) {
  RequestLog &log = *d->log;
  const krb::Parse p = krb::parse_tgs_request(d->data, d->len, ap, tail);
  if (p != krb::Parse::ok) return fail(kdc_status(p));
  log_name(log.service, tail.sname, tail.sinst, nullptr);
  names.time = tail.time_ws;

  // The realm text of the application request names the realm that issued
  // the ticket-granting ticket.
  const char *issuer = ap.realm;
  foreign = std::strcmp(issuer, db.realm()) != 0;

  // Own realm: krbtgt.<own realm>; from realm L: the trust key krbtgt.L.
  int code = usable_principal(db, kTgsName, foreign ? issuer : db.realm(), now,
                              KDC_SERVICE_EXPIRED, tgs, log);
  if (code != KRB_OK) return fail(code);
  if (des_key_check(tgs.key) != 0) {
    note(log, "the ticket-granting key is not a DES key");
    return fail(KRB_GENERIC_FAILURE);
  }
  code = krb::take_ticket(ap, buf, buf_len);
  if (code != KRB_OK) return fail(code);
  step = Step::unseal_ticket;
}

void RequestGroup::Slot::after_ticket() {
  int code = krb::read_ticket(buf, buf_len, ad);
  if (code == KRB_OK) code = krb::take_authenticator(ap, ad, buf, buf_len);
  if (code != KRB_OK) return fail(code);
  step = Step::unseal_authenticator;
}

void RequestGroup::Slot::after_authenticator(Database &db, std::uint32_t now) {
  RequestLog &log = *d->log;
  // The address is compared below, only when the ticket holds one.
  int code = krb::check_authenticator(ap, buf, buf_len, now, 0, ad);
  if (code != KRB_OK) return fail(code);
  log_name(log.client, ad.pname, ad.pinst, ad.prealm);
  names = {ad.pname, ad.pinst, ad.prealm, tail.time_ws};
  if (ad.address != 0 && ad.address != d->from_addr)
    return fail(RDREQ_BAD_ADDRESS);
  // A realm we trust vouches for its own principals only.
  if (foreign && std::strcmp(ad.prealm, ap.realm) != 0) {
    note(log, "a trusted realm's ticket for a principal of another realm");
    return fail(KDC_PERMISSION_DENIED);
  }

  // What remains of the ticket-granting ticket, in whole units.
  std::uint32_t elapsed = now > ad.time_sec ? now - ad.time_sec : 0;
  std::uint32_t full = static_cast<std::uint32_t>(ad.life) * kLifeUnit;
  std::uint32_t remaining = elapsed >= full ? 0 : (full - elapsed) / kLifeUnit;
  if (remaining == 0) return fail(RDREQ_EXPIRED);

  if (admin_service(tail.sname, tail.sinst)) {
    note(log, "the admin service's tickets come from initial requests only");
    return fail(KDC_PERMISSION_DENIED);
  }

  // krbtgt.R of another realm R is the trust key shared with R, stored under
  // that name; every other service is looked up as named.
  code = usable_service(db, tail.sname, tail.sinst, now, service, log);
  if (code != KRB_OK) return fail(code);

  // The reply's header carries the client's expiry date, as an initial
  // reply does; a client of another realm is not ours to date (0).
  std::uint32_t client_expiry = 0;
  if (!foreign) {
    PrincipalInfo client;
    if (db.get_info(ad.pname, ad.pinst, client) == DbStatus::ok)
      client_expiry = client.expiry;
  }

  log.life = least(tail.life, remaining, service.max_life);
  issue({ad.pname, ad.pinst, ad.prealm, ad.address, log.life, &service,
         db.realm(), now, ad.session, tail.time_ws, client_expiry, tgs.kvno});
}

void RequestGroup::Slot::begin(Database &db, std::uint32_t now) {
  step = Step::done;
  names = {};
  GroupDatagram &in = *d;
  RequestLog &log = *in.log;
  log = RequestLog{};
  in.answered = false;
  in.reply->length = 0;
  in.reply->mbz = 0;
  if (!in.data || in.len < 2) {
    log.status = INTKT_PROTOCOL;
    return;
  }
  const int type = in.data[1] >> 1;
  const bool request = type == AUTH_MSG_KDC_REQUEST ||
                       type == AUTH_MSG_APPL_REQUEST ||
                       type == AUTH_MSG_APPL_REQUEST_MUTUAL;
  if (!request) {
    log.status = INTKT_PROTOCOL;
    return;
  }
  log.type = type == AUTH_MSG_KDC_REQUEST ? AUTH_MSG_KDC_REQUEST
                                          : AUTH_MSG_APPL_REQUEST;
  if (in.data[0] != KRB_PROT_VERSION) return fail(KDC_BAD_PROTOCOL_VERSION);
  if (type == AUTH_MSG_KDC_REQUEST) return initial_request(db, now);
  tgs_request(db, now);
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

RequestGroup::RequestGroup(std::size_t capacity)
    : capacity_(capacity < kMaxGroup ? capacity : kMaxGroup),
      slots_(std::make_unique<Slot[]>(capacity_)) {}

RequestGroup::~RequestGroup() {
  for (std::size_t i = 0; i < capacity_; ++i) slots_[i].wipe();
}

void RequestGroup::answer(Database &db, GroupDatagram *datagrams, std::size_t n,
                          std::uint32_t now) {
  if (n > capacity_) n = capacity_;
  // The keys the requests name in the clear are unsealed together under
  // the master key, in one call of the lanes rather than one a look-up.
  if (n > 1) {
    RequestNames names[kMaxGroup];
    PrincipalName wanted[2 * kMaxGroup];
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) {
      request_names(db, datagrams[i].data, datagrams[i].len, names[i]);
      for (std::size_t k = 0; k < names[i].count; ++k)
        wanted[m++] = {names[i].name[k], names[i].instance[k]};
    }
    db.unseal_ahead({wanted, m});
  }
  for (std::size_t i = 0; i < n; ++i) {
    slots_[i].d = &datagrams[i];
    slots_[i].keys = &keys_;
    slots_[i].begin(db, now);
  }
  // Each step seals or unseals the chains of every request waiting for it
  // in one call, then moves those requests on; a request that fails leaves
  // the steps.
  // Up to two chains a request: one lock step of at most 64 chains.
  des_chain chains[2 * kMaxGroup] = {};
  Slot *waiting[kMaxGroup] = {};
  auto run = [&](Step step, bool encrypt, auto &&then) {
    std::size_t m = 0, c = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (slots_[i].step != step) continue;
      waiting[m++] = &slots_[i];
      c += slots_[i].chains(chains + c);
    }
    if (m == 0) return;
    des_pcbc_encrypt_lanes(chains, c, encrypt ? 1 : 0);
    for (std::size_t j = 0; j < m; ++j) then(*waiting[j]);
  };
  run(Step::unseal_ticket, false, [](Slot &s) { s.after_ticket(); });
  // The clients the tickets name are looked up once their authenticators
  // are open: on PostgreSQL they are asked for together now, and the
  // server answers while the authenticators are unsealed.
  if (db.caches()) {
    PrincipalName clients[kMaxGroup];
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (slots_[i].step == Step::unseal_authenticator && !slots_[i].foreign)
        clients[m++] = {slots_[i].ad.pname, slots_[i].ad.pinst};
    db.prefetch_begin({clients, m});
  }
  run(Step::unseal_authenticator, false,
      [&](Slot &s) { s.after_authenticator(db, now); });
  run(Step::seal, true, [](Slot &s) { s.finish(); });
  for (std::size_t i = 0; i < n; ++i) slots_[i].wipe();
}

bool handle_request(Database &db, const unsigned char *data, std::size_t len,
                    std::uint32_t from_addr, std::uint32_t now, ktext &reply,
                    RequestLog &log) {
  RequestGroup group(1);
  GroupDatagram d{data, len, from_addr, &reply, &log};
  group.answer(db, &d, 1, now);
  return d.answered;
}

}  // namespace kdc
