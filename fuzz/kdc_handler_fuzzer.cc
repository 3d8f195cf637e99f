// The KDC's request handling over a fuzzed datagram, with a small database
// made once per process: krbtgt of the own realm and the trust key of
// another, the user joe (not a service, as parley_admin makes users), the
// service parley.host, an expired user "gone", a null-key principal
// "nullkey" and an expired service "old.svc", all with fixed keys.
//
// First byte: bit 0 picks the sealed form of a ticket-granting request (the
// application request of fuzz_common.h, sealed under krbtgt.<realm>'s key,
// or the trusted realm's when its realm text names that realm, with the
// request's tail appended raw); bit 1 the source address (the client's, or
// another); bit 2 turns the request tracer on.
#include <cstring>
#include <memory>

#include "database.h"
#include "fuzz_common.h"
#include "handler.h"

using namespace parley::fuzz;

namespace {

std::unique_ptr<kdc::Database> db;

struct Extra {
  std::uint32_t expiry = kdc::PrincipalInfo::kNeverExpires;
  std::uint32_t attributes = 0;
  bool null_key = false;
};

bool add(const char *name, const char *instance, Key k, bool replace,
         const Extra &x = {}) {
  kdc::Principal p;
  std::strcpy(p.name, name);
  std::strcpy(p.instance, instance);
  key(k, p.key);
  if (x.null_key) std::memset(p.key, 0, sizeof p.key);
  p.kvno = 1;
  p.max_life = 255;
  p.expiry = x.expiry;
  p.attributes = x.attributes;
  return (replace ? db->change(p) : db->add(p)) == kdc::DbStatus::ok;
}

bool init() {
  silence_stdout();
  if (kdc::Database::create(scratch_path("realm.db"), scratch_path("stash"),
                            kRealm, db) != kdc::DbStatus::ok)
    return false;
  Extra user, expired, null;
  user.attributes = kdc::kAttrNotService;
  expired.expiry = kNow - 1;
  null.null_key = true;
  return add("krbtgt", kRealm, Key::tgs, true) &&
         add("krbtgt", kOtherRealm, Key::cross, false) &&
         add(kClient, "", Key::user, false, user) &&
         add(kService, kInstance, Key::service, false) &&
         add("gone", "", Key::user, false, expired) &&
         add("nullkey", "", Key::user, false, null) &&
         add("old", "svc", Key::service, false, expired);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data,
                                      std::size_t size) {
  static const bool ready = init();
  if (!ready || size < 1) return 0;
  Bytes datagram;
  if (data[0] & 1u) {
    krb::wire::Reader in(data + 1, size - 1);
    // The realm text sits after the type and key-version bytes.
    const bool cross =
        size > 3 + sizeof kOtherRealm &&
        std::memcmp(data + 3, kOtherRealm, sizeof kOtherRealm) == 0;
    des_cblock k;
    key(cross ? Key::cross : Key::tgs, k);
    ktext req;
    if (!build_sealed_request(in, k, req)) return 0;
    datagram.assign(req.dat, req.dat + req.length);
  } else {
    datagram.assign(data + 1, data + size);
  }
  const std::uint32_t from = (data[0] & 2u) ? server_addr().sin_addr.s_addr
                                            : client_addr().sin_addr.s_addr;
  // Exactly the bytes of the datagram, so that any read past them is caught.
  auto buf =
      std::make_unique<unsigned char[]>(datagram.empty() ? 1 : datagram.size());
  if (!datagram.empty())
    std::memcpy(buf.get(), datagram.data(), datagram.size());
  krb_ap_req_debug = (data[0] & 4u) ? 1 : 0;
  ktext reply;
  kdc::RequestLog log;
  if (kdc::handle_request(*db, buf.get(), datagram.size(), from, kNow, reply,
                          log)) {
    if (reply.length <= 0 || reply.length > KTEXT_MAX) __builtin_trap();
  }
  if (!std::memchr(log.client, 0, sizeof log.client) ||
      !std::memchr(log.service, 0, sizeof log.service) ||
      !std::memchr(log.reason, 0, sizeof log.reason))
    __builtin_trap();
  // No initial reply sealed under a key no client owns, and no ticket for a
  // principal that may not be a service.
  if (log.status == KRB_OK && ((log.type == AUTH_MSG_KDC_REQUEST &&
                                std::strncmp(log.client, "krbtgt", 6) == 0) ||
                               std::strcmp(log.service, kClient) == 0))
    __builtin_trap();
  return 0;
}
