// The KDC-reply reading of get_ad_tkt: the transport seam hands back the
// fuzzed bytes as the KDC's answer to a ticket-granting request made with the
// ticket-granting ticket of a ticket file in the scratch directory.
//
// Bit 0 of the first byte: 0 the reply as received; 1 the sealed form: a
// 16-bit (little-endian) count, that many clear bytes of the reply up to and
// including the key version, then the plaintext of the sealed part, which the
// target seals under the ticket-granting ticket's session key and places
// behind its length K (in the order the reply's type byte announces).
//
// Bit 1: the service lives in the other realm, and the ticket file holds no
// ticket-granting ticket for it, so get_ad_tkt first fetches one from the
// own realm's KDC (the cross-realm fetch), then asks the other realm's. The
// rest of the input is then a 16-bit (little-endian) length, that many
// bytes for the first reply, and the second reply; each in the form bit 0
// says. The second is sealed under the session key that the first stored
// with the cross-realm ticket, as the real exchange has it.
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "kdc_transport.h"

using namespace parley::fuzz;

namespace {

constexpr std::size_t kMaxDatagram = 512;  // what the transport delivers

// The replies of one input, in the order the exchanges ask for them.
std::span<const unsigned char> reply_pieces[2];
int exchanges = 0;
bool sealed_form = false;
std::string tkt_path;
off_t tkt_size = 0;

// A reply from one piece of the input, in the form sealed_form says.
Bytes build_reply(std::span<const unsigned char> piece,
                  const des_cblock session) {
  if (!sealed_form) return Bytes(piece.begin(), piece.end());
  krb::wire::Reader in(piece);
  std::uint16_t n = 0;
  std::span<const unsigned char> clear, plain;
  if (!in.u16(n) || !in.view(n, clear)) return {};
  in.view(in.remaining(), plain);
  Bytes sealed = seal(plain, session);
  std::uint16_t k = static_cast<std::uint16_t>(sealed.size());
  if (clear.size() >= 2 && (clear[1] & 1u) != krb::wire::host_order_bit())
    k = krb::wire::bswap16(k);
  Bytes reply(clear.begin(), clear.end());
  unsigned char kb[2];
  std::memcpy(kb, &k, 2);
  reply.insert(reply.end(), kb, kb + 2);
  reply.insert(reply.end(), sealed.begin(), sealed.end());
  return reply;
}

std::int16_t fake_transport(ktext *, ktext *rpkt, const char *) {
  const int at = exchanges++;
  if (at > 1) return SENDKDC_RETRY_EXCEEDED;  // never more than two asked
  des_cblock session;
  key(Key::session, session);
  // The second exchange is made with the cross-realm ticket the first
  // stored, under its session key.
  credentials cross{};
  if (at == 1 && krb_get_cred("krbtgt", kOtherRealm, kRealm, &cross) == KRB_OK)
    std::memcpy(session, cross.session, sizeof session);
  const Bytes reply = build_reply(reply_pieces[at], session);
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
  sealed_form = data[0] & 1u;
  const bool cross = data[0] & 2u;
  exchanges = 0;
  reply_pieces[0] = std::span<const unsigned char>(data + 1, size - 1);
  reply_pieces[1] = {};
  if (cross) {
    krb::wire::Reader in(data + 1, size - 1);
    std::uint16_t n = 0;
    if (!in.u16(n) || !in.view(n, reply_pieces[0])) return 0;
    in.view(in.remaining(), reply_pieces[1]);
  }
  get_ad_tkt(kService, kInstance, cross ? kOtherRealm : kRealm, 96);
  // A stored credential grows the file; start the next input from the same
  // ticket file.
  struct stat st {};
  if (stat(tkt_path.c_str(), &st) != 0 || st.st_size != tkt_size)
    reset_ticket_file();
  return 0;
}
