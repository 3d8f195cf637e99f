// The KDC's request handling over a fuzzed datagram, with a small database
// made once per process: krbtgt of the own realm and of a trusted one, the
// user joe and the service parley.host, all with fixed keys.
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

bool add(const char *name, const char *instance, Key k, bool replace) {
  kdc::Principal p;
  std::strcpy(p.name, name);
  std::strcpy(p.instance, instance);
  key(k, p.key);
  p.kvno = 1;
  p.max_life = 255;
  return (replace ? db->change(p) : db->add(p)) == kdc::DbStatus::ok;
}

bool init() {
  silence_stdout();
  if (kdc::Database::create(scratch_path("realm.db"), scratch_path("stash"),
                            kRealm, db) != kdc::DbStatus::ok)
    return false;
  return add("krbtgt", kRealm, Key::tgs, true) &&
         add("krbtgt", kOtherRealm, Key::cross, false) &&
         add(kClient, "", Key::user, false) &&
         add(kService, kInstance, Key::service, false);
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
      !std::memchr(log.service, 0, sizeof log.service))
    __builtin_trap();
  return 0;
}
