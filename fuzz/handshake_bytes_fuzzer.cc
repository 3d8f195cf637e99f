// The engines of the handshake and of the KDC exchanges on bytes in hand,
// without a socket: scan_request over what a connection has sent,
// check_proof over the server's answer, read_kdc_answer over a datagram.
// First byte: bit 0 allows the old form; the rest picks the engine.
//
// Checked on every input: a scan that waits asks for more than is there and
// no more than the longest request; a request it finds lies inside the
// bytes with a length of 1 to KTEXT_MAX; once the bytes decide, longer
// prefixes decide the same; without the old form, frame_need agrees. A
// proof accepted opens to the checksum plus one. A KDC reply's sealed part
// lies inside the bytes, and an error never reads as success.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frame.h"
#include "fuzz_common.h"
#include "kdc_exchange.h"

using namespace parley::fuzz;
using krb::RequestScan;

namespace {

void check_scan(std::span<const unsigned char> bytes, bool old_allowed) {
  // Quadratic in the prefixes: the longest request is far below the cut.
  const std::size_t upto = std::min(bytes.size(), 2 * krb::kMaxRequestBytes);
  bool decided = false;
  RequestScan first;
  for (std::size_t k = 0; k <= upto; ++k) {
    const auto head = bytes.first(k);
    const RequestScan s = krb::scan_request(head, old_allowed);
    if (!old_allowed &&
        krb::frame_need(head).ready != (s.kind != RequestScan::Kind::need_more))
      std::abort();
    if (s.kind == RequestScan::Kind::need_more) {
      if (decided || s.need <= k || s.need > krb::kMaxRequestBytes)
        std::abort();
      continue;
    }
    if (s.kind != RequestScan::Kind::refused &&
        (s.length < 1 || s.length > KTEXT_MAX || s.offset + s.length > k))
      std::abort();
    if (decided && (s.kind != first.kind || s.offset != first.offset ||
                    s.length != first.length))
      std::abort();
    if (!decided) first = s;
    decided = true;
  }
}

void check_proof(std::span<const unsigned char> bytes) {
  des_cblock session;
  key(Key::session, session);
  std::vector<unsigned char> proof(bytes.begin(), bytes.end());
  msg_dat m{};
  des_schedule s;
  const sockaddr_in client = client_addr(), server = server_addr();
  if (krb::check_proof(proof, session, kChecksum, &m, s, &client, &server) ==
          KRB_OK &&
      (m.app_length < 4 || krb::wire::load_be32(m.app_data) != kChecksum + 1))
    std::abort();
}

void check_answer(std::span<const unsigned char> bytes) {
  krb::KdcReply r;
  const krb::KdcAnswer a = krb::read_kdc_answer(bytes, r);
  switch (a.kind) {
    case krb::KdcAnswer::Kind::reply:
      if (a.status != KRB_OK || r.sealed.size() > KTEXT_MAX ||
          (!r.sealed.empty() &&
           (r.sealed.data() < bytes.data() ||
            r.sealed.data() + r.sealed.size() > bytes.data() + bytes.size())))
        std::abort();
      break;
    case krb::KdcAnswer::Kind::refused:
      if (a.status == KRB_OK || a.error_code == 0) std::abort();
      break;
    default:
      if (a.status != INTKT_PROTOCOL) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data,
                                      std::size_t size) {
  static const bool ready = [] {
    silence_stdout();
    fix_clock();
    krb_debug = 0;
    return true;
  }();
  if (!ready || size < 1) return 0;
  const std::span<const unsigned char> bytes(data + 1, size - 1);
  switch ((data[0] >> 1) % 3) {
    case 0:
      check_scan(bytes, (data[0] & 1) != 0);
      break;
    case 1:
      check_proof(bytes);
      break;
    default:
      check_answer(bytes);
      break;
  }
  return 0;
}
