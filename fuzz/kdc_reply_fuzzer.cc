// The KDC-reply reading of get_ad_tkt: the transport seam hands back the
// fuzzed bytes as the KDC's answer to a ticket-granting request made with the
// ticket-granting ticket of a ticket file in the scratch directory.
//
// Bit 0 of the first byte: 0 the reply as received; 1 the sealed form: a
// 16-bit (little-endian) count, that many clear bytes of the reply up to and
// including the key version, then the plaintext of the sealed part, which the
// target seals under the ticket-granting ticket's session key and places
// behind its length K (in the order the reply's type byte announces).
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "kdc_transport.h"

using namespace parley::fuzz;

namespace {

constexpr std::size_t kMaxDatagram = 512;  // what the transport delivers

Bytes reply;
std::string tkt_path;
off_t tkt_size = 0;

std::int16_t fake_transport(ktext *, ktext *rpkt, const char *) {
  const std::size_t n =
      reply.size() < kMaxDatagram ? reply.size() : kMaxDatagram;
  if (n) std::memcpy(rpkt->dat, reply.data(), n);
  rpkt->length = static_cast<std::int16_t>(n);
  return KRB_OK;
}

bool reset_ticket_file() {
  if (!write_ticket_file(tkt_path, {{"krbtgt", kRealm, kRealm, Key::session, 1,
                                     make_ticket("krbtgt", kRealm, Key::tgs)}}))
    return false;
  struct stat st {};
  if (stat(tkt_path.c_str(), &st) != 0) return false;
  tkt_size = st.st_size;
  return true;
}

bool init() {
  silence_stdout();
  scratch_dir();
  fix_clock();
  if (!write_file(scratch_path("krb.cnf"),
                  std::string(kRealm) + "\n" + kRealm + " kdc1\n"))
    return false;
  tkt_path = tkt_string();
  krb::set_kdc_transport_for_testing(fake_transport);
  return reset_ticket_file();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data,
                                      std::size_t size) {
  static const bool ready = init();
  if (!ready || size < 1) return 0;
  reply.clear();
  if (data[0] & 1u) {
    krb::wire::Reader in(data + 1, size - 1);
    std::uint16_t n = 0;
    std::span<const unsigned char> clear, plain;
    if (!in.u16(n) || !in.view(n, clear)) return 0;
    in.view(in.remaining(), plain);
    des_cblock session;
    key(Key::session, session);
    Bytes sealed = seal(plain, session);
    std::uint16_t k = static_cast<std::uint16_t>(sealed.size());
    if (clear.size() >= 2 && (clear[1] & 1u) != krb::wire::host_order_bit())
      k = krb::wire::bswap16(k);
    reply.assign(clear.begin(), clear.end());
    unsigned char kb[2];
    std::memcpy(kb, &k, 2);
    reply.insert(reply.end(), kb, kb + 2);
    reply.insert(reply.end(), sealed.begin(), sealed.end());
  } else {
    reply.assign(data + 1, data + size);
  }
  get_ad_tkt(kService, kInstance, kRealm, 96);
  // A stored credential grows the file; start the next input from the same
  // ticket file.
  struct stat st {};
  if (stat(tkt_path.c_str(), &st) != 0 || st.st_size != tkt_size)
    reset_ticket_file();
  return 0;
}
