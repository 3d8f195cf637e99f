// Request verification: the service key from the service key table (kept in
// a one-entry cache), the ticket unsealed with it, the authenticator with the
// ticket's session key, and the checks of names, address and clocks.
#include "verify.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "constants.h"
#include "kdc_messages.h"
#include "krb.h"
#include "platform.h"
#include "posix_io.h"
#include "process_state.h"
#include "secret.h"
#include "srvtab.h"

namespace krb {
namespace {

// The cached service key and the identity it was read for.
des_cblock ky;
des_schedule serv_key;
char st_nam[NAME_SZ], st_inst[NAME_SZ], st_rlm[NAME_SZ];
std::int16_t st_kvno = 0;
bool st_valid = false;  // the identity names the cached key

// A server that asks for any instance ("*") never matches the recorded
// instance, so every request would read the table again and find the same
// record. When the cached key came from such a look-up, the table's path and
// file identity are kept beside it: while the file is unchanged, reading it
// again would give the same record, so the key and the instance are reused.
struct FileIdentity {
  dev_t dev;
  ino_t ino;
  off_t size;
  timespec mtime, ctime;
  bool operator==(const FileIdentity &o) const {
    return dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};
bool st_wild = false;  // the identity came from a "*" look-up of st_path
char st_path[PATH_MAX];
FileIdentity st_file;

// The identity of the file at `path`; false when it cannot be had, or when
// it was written so recently that another write within the same clock tick
// of the file system could leave its times unchanged (such a file is read
// every time until it has settled).
bool file_identity(const char *path, FileIdentity &out) {
  struct stat sb;
  if (::stat(path, &sb) != 0 || !S_ISREG(sb.st_mode)) return false;
  out = FileIdentity{sb.st_dev, sb.st_ino, sb.st_size, sb.st_mtim, sb.st_ctim};
  return plat_time() - sb.st_mtim.tv_sec >= 2;
}

void forget_identity() {
  st_valid = false;
  st_wild = false;
  st_nam[0] = st_inst[0] = st_rlm[0] = '\0';
  st_kvno = 0;
}

using plat::copy_bounded;

// A request's verifier's answer to a header it cannot read.
std::int16_t rd_req_status(Parse p) {
  switch (p) {
    case Parse::bad_version:
      return RDREQ_BAD_VERSION;
    case Parse::bad_type:
      return RDREQ_BAD_MSG_TYPE;
    default:
      return RDREQ_MODIFIED;
  }
}

// Unseals `len` bytes of a ticket in place (whole blocks only) and reads
// them; an empty client realm stands for the default realm.
std::int16_t unseal_ticket(unsigned char *buf, std::size_t len,
                           const des_cblock key, const des_schedule sched,
                           TicketContents &t) {
  if (len % 8 != 0) return KRB_GENERIC_FAILURE;
  des_pcbc_encrypt(buf, buf, static_cast<std::int32_t>(len), sched, key, 0);
  bool swap = false;
  if (parse_ticket(buf, len, t, swap) != Parse::ok) return KRB_GENERIC_FAILURE;
  if (t.prealm[0] == '\0')
    std::memcpy(t.prealm, kDefaultRealm, sizeof kDefaultRealm);
  return KRB_OK;
}

// The ticket's client against the authenticator's, the sender's address and
// the clocks.
std::int16_t check_client(auth_dat &ad, const Authenticator &a,
                          std::uint32_t now, std::uint32_t from_addr) {
  if (krb_ap_req_debug) krb_log("Pname:   %s %s", ad.pname, a.pname);
  if (std::strcmp(ad.pname, a.pname) != 0 ||
      std::strcmp(ad.pinst, a.pinst) != 0)
    return RDREQ_INCONSISTENT;
  if (krb_ap_req_debug) krb_log("Realm:   %s %s", ad.prealm, a.prealm);
  if (std::strcmp(ad.prealm, a.prealm) != 0) return RDREQ_INCONSISTENT;
  if (krb_ap_req_debug)
    krb_log("Address: %d %d", static_cast<std::int32_t>(ad.address),
            static_cast<std::int32_t>(from_addr));
  if (from_addr != 0 && from_addr != ad.address) return RDREQ_BAD_ADDRESS;

  if (!within_skew(now, a.time_sec)) {
    if (krb_ap_req_debug)
      krb_log("Time out of range: %d - %d = %d", static_cast<std::int32_t>(now),
              static_cast<std::int32_t>(a.time_sec),
              static_cast<std::int32_t>(now - a.time_sec));
    return RDREQ_TIME_SKEW;
  }
  if (krb_ap_req_debug)
    krb_log("Time: %d Issue Date: %d Diff: %d Life %x",
            static_cast<std::int32_t>(now),
            static_cast<std::int32_t>(ad.time_sec),
            static_cast<std::int32_t>(now - ad.time_sec),
            static_cast<unsigned>(ad.life));
  if (ad.time_sec > now) {
    if (ad.time_sec - now > kClockSkew) return RDREQ_NOT_YET_VALID;
  } else if (now - ad.time_sec >
             life_seconds(static_cast<std::uint8_t>(ad.life))) {
    return RDREQ_EXPIRED;
  }
  ad.reply.length = 0;
  return KRB_OK;
}

// The key table's path: `fn`, or the default one when `fn` is empty.
const char *table_path(const char *fn) {
  return *fn ? fn : default_srvtab_path();
}

// Makes ky and serv_key the key of (service, instance, the request's realm
// and key version), from the cache when it names that key, else from the
// key table at `fn`. An instance "*" receives the instance of the record
// used. RDREQ_UNDECODABLE when no record has the key, or the key
// schedule's status for a key it refuses.
std::int16_t cached_service_key(const char *service, char *instance,
                                const ApplRequest &req, const char *fn) {
  const bool wildcard = std::strcmp(instance, "*") == 0;
  const char *path = nullptr;
  FileIdentity now_file{};
  if (st_valid && st_wild && wildcard && std::strcmp(service, st_nam) == 0 &&
      std::strcmp(req.realm, st_rlm) == 0 && req.kvno == st_kvno) {
    path = table_path(fn);
    if (path && std::strcmp(path, st_path) == 0 &&
        file_identity(path, now_file) && now_file == st_file) {
      // What the look-up would write back: the instance of the record used.
      std::memcpy(instance, st_inst, NAME_SZ);
      return KRB_OK;
    }
  }
  if (st_valid && std::strcmp(service, st_nam) == 0 &&
      std::strcmp(instance, st_inst) == 0 &&
      std::strcmp(req.realm, st_rlm) == 0 && req.kvno == st_kvno)
    return KRB_OK;

  // Until the refill succeeds, no identity names the cached key.
  forget_identity();
  if (!path) path = table_path(fn);
  if (!path) return RDREQ_UNDECODABLE;
  // Taken before the read: a change after it shows as another identity.
  const bool keep_file = wildcard && std::strlen(path) < sizeof st_path &&
                         file_identity(path, now_file);
  char key[8];
  WipeOnExit wipe_key(key);
  if (read_service_key(service, instance, req.realm, req.kvno, path, key) !=
      KRB_OK)
    return RDREQ_UNDECODABLE;
  const std::int16_t st = krb_set_key(key, 0);
  if (st != 0) return st;
  if (!copy_bounded(st_nam, service) || !copy_bounded(st_inst, instance)) {
    forget_identity();
    return RDREQ_UNDECODABLE;
  }
  copy_bounded(st_rlm, req.realm);
  st_kvno = req.kvno;
  st_valid = true;
  if (keep_file) {
    std::memcpy(st_path, path, std::strlen(path) + 1);
    st_file = now_file;
    st_wild = true;
  }
  return KRB_OK;
}

}  // namespace

void state::reset_service_keys() {
  forget_identity();
  wipe_object(ky);
  wipe_object(serv_key);
  st_path[0] = '\0';
  st_file = FileIdentity{};
}
}  // namespace krb

using namespace krb;

extern "C" int16_t krb_set_key(const char *key, int cvt) {
  // Whatever the identity named, it no longer names the key set here.
  forget_identity();
  if (cvt)
    des_string_to_key(key, ky);
  else
    std::memcpy(ky, key, sizeof ky);
  std::int16_t st = des_key_sched(ky, serv_key);
  if (st != 0) {
    // No schedule was made: keep no half-set key around.
    wipe(ky, sizeof ky);
    wipe(serv_key, sizeof serv_key);
  }
  return st;
}

extern "C" int16_t read_service_key(const char *service, char *instance,
                                    const char * /*realm*/, int kvno,
                                    const char *file, char *key) {
  // The table holds keys: only a regular file of our own (or root's),
  // reached without a symbolic link, is read.
  plat::Fd f;
  if (plat::open_secret_file(file, O_RDONLY, {::geteuid(), true, 0}, f) !=
      plat::SecretFile::ok)
    return KRB_GENERIC_FAILURE;
  const bool wildcard = std::strcmp(instance, "*") == 0;
  SrvtabRecord r;
  WipeOnExit wipe_r(r);
  wipe(key, 8);  // until a record matches, the caller's key means nothing
  while (read_srvtab_record(f.get(), r) == SrvtabRead::record) {
    if (std::strcmp(r.service, service) != 0) continue;
    if (!wildcard && std::strcmp(r.instance, instance) != 0) continue;
    if (wildcard) std::memcpy(instance, r.instance, NAME_SZ);
    if (kvno != 0 && kvno != r.kvno) continue;
    std::memcpy(key, r.key, 8);
    return KRB_OK;
  }
  return KRB_GENERIC_FAILURE;
}

extern "C" int16_t decomp_ticket(ktext *tkt, unsigned char *flags, char *pname,
                                 char *pinstance, char *prealm,
                                 uint32_t *paddress, des_cblock session,
                                 int16_t *life, uint32_t *time_sec, char *sname,
                                 char *sinstance, const des_cblock key,
                                 const des_schedule key_s) {
  // Whole cipher blocks within the ticket buffer only.
  if (tkt->length < 0 || tkt->length > KTEXT_MAX) return KRB_GENERIC_FAILURE;
  TicketContents t;
  WipeOnExit wipe_t(t);
  if (unseal_ticket(tkt->dat, static_cast<std::size_t>(tkt->length), key, key_s,
                    t) != KRB_OK)
    return KRB_GENERIC_FAILURE;
  *flags = t.flags;
  std::memcpy(pname, t.pname, NAME_SZ);
  std::memcpy(pinstance, t.pinst, NAME_SZ);
  std::memcpy(prealm, t.prealm, NAME_SZ);
  *paddress = t.address;
  std::memcpy(session, t.session, sizeof t.session);
  *life = t.life;
  *time_sec = t.time_sec;
  std::memcpy(sname, t.sname, NAME_SZ);
  std::memcpy(sinstance, t.sinst, NAME_SZ);
  return KRB_OK;
}

namespace krb {

std::int16_t take_ticket(const ApplRequest &req, unsigned char (&buf)[kMaxTicket],
                         std::size_t &len) {
  len = 0;
  if (req.ticket_parse != Parse::ok) return RDREQ_MODIFIED;
  if (krb_ap_req_debug)
    krb_log("ticket->length: %d", static_cast<int>(req.ticket.size()));
  if (req.ticket.size() % 8 != 0 || req.ticket.size() > kMaxTicket)
    return RDREQ_UNDECODABLE;
  len = req.ticket.size();
  std::memcpy(buf, req.ticket.data(), len);
  return KRB_OK;
}

std::int16_t read_ticket(const unsigned char *buf, std::size_t len,
                         auth_dat &ad) {
  TicketContents t;
  WipeOnExit wipe_t(t);
  bool swap = false;
  if (parse_ticket(buf, len, t, swap) != Parse::ok) return RDREQ_UNDECODABLE;
  // An empty client realm stands for the default realm.
  if (t.prealm[0] == '\0')
    std::memcpy(t.prealm, kDefaultRealm, sizeof kDefaultRealm);
  ad.k_flags = t.flags;
  std::memcpy(ad.pname, t.pname, NAME_SZ);
  std::memcpy(ad.pinst, t.pinst, NAME_SZ);
  std::memcpy(ad.prealm, t.prealm, NAME_SZ);
  ad.address = t.address;
  std::memcpy(ad.session, t.session, sizeof ad.session);
  ad.life = t.life;
  ad.time_sec = t.time_sec;
  if (krb_ap_req_debug) {
    krb_log("Ticket Contents.");
    krb_log(" Aname:   %s.%s", ad.pname, ad.prealm);
    krb_log(" Service: %s%s%s", t.sname, t.sinst[0] ? "." : "", t.sinst);
  }
  return KRB_OK;
}

std::int16_t take_authenticator(const ApplRequest &req, const auth_dat &ad,
                                unsigned char (&buf)[kMaxTicket],
                                std::size_t &len) {
  len = 0;
  if (req.authenticator_parse != Parse::ok) return RDREQ_MODIFIED;
  // Sealing works on whole blocks; a partial one was cut in transit.
  if (req.authenticator.size() % 8 != 0 ||
      req.authenticator.size() > kMaxTicket)
    return RDREQ_MODIFIED;
  if (des_key_check(ad.session) != 0) return RDREQ_UNDECODABLE;
  len = req.authenticator.size();
  std::memcpy(buf, req.authenticator.data(), len);
  return KRB_OK;
}

std::int16_t check_authenticator(const ApplRequest &req,
                                 const unsigned char *buf, std::size_t len,
                                 std::uint32_t now, std::uint32_t from_addr,
                                 auth_dat &ad, Authenticator *accepted) {
  Authenticator a;
  WipeOnExit wipe_a(a);
  if (parse_authenticator(buf, len, req.swap, a) != Parse::ok)
    return RDREQ_MODIFIED;
  ad.checksum = a.checksum;
  const std::int16_t st = check_client(ad, a, now, from_addr);
  if (st == KRB_OK && accepted) *accepted = a;
  return st;
}

std::int16_t check_appl_request(const ApplRequest &req, const des_cblock key,
                                const des_schedule sched, std::uint32_t now,
                                std::uint32_t from_addr, auth_dat &ad,
                                Authenticator *accepted) {
  // Unsealed in working copies, never in the caller's bytes.
  unsigned char buf[kMaxTicket];
  WipeOnExit wipe_buf(buf);
  std::size_t len = 0;
  std::int16_t st = take_ticket(req, buf, len);
  if (st != KRB_OK) return st;
  des_pcbc_encrypt(buf, buf, static_cast<std::int32_t>(len), sched, key, 0);
  st = read_ticket(buf, len, ad);
  if (st != KRB_OK) return st;
  st = take_authenticator(req, ad, buf, len);
  if (st != KRB_OK) return st;
  {
    des_schedule seskey_sched;
    WipeOnExit wipe_sched(seskey_sched);
    if (krb_ap_req_debug) krb_log("About to decrypt authenticator");
    if (des_key_sched(ad.session, seskey_sched) != 0) return RDREQ_UNDECODABLE;
    des_pcbc_encrypt(buf, buf, static_cast<std::int32_t>(len), seskey_sched,
                     ad.session, 0);
    if (krb_ap_req_debug) krb_log("Done.");
  }
  return check_authenticator(req, buf, len, now, from_addr, ad, accepted);
}

std::int16_t check_request(const unsigned char *data, std::size_t len,
                           const des_cblock key, const des_schedule sched,
                           std::uint32_t now, std::uint32_t from_addr,
                           auth_dat &ad) {
  if (len == 0) return RDREQ_MODIFIED;
  ApplRequest req;
  const Parse p = parse_appl_request(data, len, req);
  if (p != Parse::ok) return rd_req_status(p);
  return check_appl_request(req, key, sched, now, from_addr, ad);
}

std::int16_t rd_req(const ktext *authent, const char *service, char *instance,
                    std::uint32_t from_addr, auth_dat *ad, const char *fn,
                    Authenticator *accepted) {
  if (authent->length <= 0) return RDREQ_MODIFIED;
  const std::size_t len = std::min<std::size_t>(
      static_cast<std::size_t>(authent->length), sizeof authent->dat);
  ApplRequest req;
  const Parse p = parse_appl_request(authent->dat, len, req);
  if (p != Parse::ok) return rd_req_status(p);
  std::int16_t st = KRB_OK;
  if (fn) {
    st = cached_service_key(service, instance, req, fn);
    if (st != KRB_OK) return st;
  }
  return check_appl_request(req, ky, serv_key,
                            static_cast<std::uint32_t>(plat_time()), from_addr,
                            *ad, accepted);
}

}  // namespace krb

extern "C" int16_t krb_rd_req(const ktext *authent, const char *service,
                              char *instance, uint32_t from_addr, auth_dat *ad,
                              const char *fn) {
  return rd_req(authent, service, instance, from_addr, ad, fn, nullptr);
}
