// The stream handshake's bytes (see frame.h).
#include "frame.h"

#include <cstdlib>
#include <cstring>

#include "des.h"
#include "wire.h"

namespace krb {
namespace {

// Lays out and reads the bytes of the stream handshake on buffers the caller supplies, with no
// socket calls. On the request side, build_frame writes what scan_request later recognises;
// scan_request keeps no state, so a caller scans again from the first byte whenever more has
// arrived. On the answer side, build_proof seals the checksum plus one, and proof_length must size
// the answer before check_proof opens it. Both directions share the length rule in frame_length.
constexpr std::size_t kVersionLen = kHandshakeVersionLen;

// The count is the total to be held, not the number missing; read_request subtracts what it
// already has.
RequestScan need(std::size_t n, RequestScan::Stage stage) {
  RequestScan s;
  s.kind = RequestScan::Kind::need_more;
  s.stage = stage;
  s.need = n;
  return s;
}

// krb_recvauth sends the failure marker only when framed_header is set, so the flag must stay
// false for input that never was a framed header.
RequestScan refused(bool framed_header = false) {
  RequestScan s;
  s.kind = RequestScan::Kind::refused;
  s.framed_header = framed_header;
  return s;
}

RequestScan whole(RequestScan::Kind kind, std::size_t offset,
                  std::size_t length) {
  RequestScan s;
  s.kind = kind;
  s.offset = offset;
  s.length = length;
  return s;
}

// The old form: digits, a space, the request. The first 8 bytes are held.
RequestScan scan_old_form(std::span<const unsigned char> head) {
  // Only the first kOldDigitsMax bytes are searched, so a peer that sends no space is refused at
  // 20 bytes instead of being read forever.
  const std::size_t looked = std::min(head.size(), kOldDigitsMax);
  const auto *at = static_cast<const unsigned char *>(
      std::memchr(head.data(), ' ', looked));
  if (!at) {
    if (looked == kOldDigitsMax) return refused();
    // Asks for one byte more each time, because reading further could take bytes that follow the
    // request.
    return need(head.size() + 1, RequestScan::Stage::digits);
  }
  const auto space = static_cast<std::size_t>(at - head.data());
  char digits[kOldDigitsMax + 1];
  std::memcpy(digits, head.data(), space);
  digits[space] = '\0';
  // The length is a 16-bit decimal, as the old senders' atoi gave it;
  // strtol keeps 19 digits from overflowing.
  const std::int32_t n = static_cast<std::int16_t>(std::strtol(digits, nullptr, 10));
  // A leading space leaves no digits and gives 0, which is refused here. The 16-bit cut comes
  // first, so "65636" counts as 100.
  if (n <= 0 || n > KTEXT_MAX) return refused();
  const std::size_t start = space + 1;
  // Bytes that came with the first eight but lie outside the stated length
  // belong to no request.
  const std::size_t already = space < kVersionLen ? kVersionLen - start : 0;
  // With "3 abcdef" the space is at 1 and the request starts at 2, so 6 of the first 8 bytes are
  // already request bytes; a length of 3 cannot cover them and is refused.
  if (static_cast<std::size_t>(n) < already) return refused();
  const std::size_t total = start + static_cast<std::size_t>(n);
  if (head.size() < total) return need(total, RequestScan::Stage::request);
  return whole(RequestScan::Kind::old_form, start, static_cast<std::size_t>(n));
}

}  // namespace

// The high half is ignored: 0x00010064 gives 100, while 0x00008000 is negative as a signed value
// and gives 0.
std::size_t frame_length(std::uint32_t field) {
  // The low 16 bits, as a signed length.
  const auto n = static_cast<std::int16_t>(field & 0xffffu);
  return n <= 0 || n > KTEXT_MAX ? 0 : static_cast<std::size_t>(n);
}

std::size_t build_frame(const char *app_version,
                        std::span<const unsigned char> request,
                        unsigned char (&out)[kMaxFrame]) {
  if (request.size() > KTEXT_MAX) return 0;
  // Zeroing the header first supplies the NUL padding for a short or null application version.
  std::memset(out, 0, kFrameHeader);
  std::memcpy(out, kHandshakeVersion, kVersionLen);
  if (app_version)
    std::memcpy(out + kVersionLen, app_version,
                strnlen(app_version, kVersionLen));
  wire::store_be32(out + 2 * kVersionLen,
                   static_cast<std::uint32_t>(request.size()));
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!request.empty())
    std::memcpy(out + kFrameHeader, request.data(), request.size());
  return kFrameHeader + request.size();
}

// Each test needs the bytes the one before it secured. For a 100-byte framed request the totals
// asked for are 8, then kFrameHeader, then kFrameHeader + 100.
RequestScan scan_request(std::span<const unsigned char> head,
                         bool old_form_allowed) {
  if (head.size() < kVersionLen)
    return need(kVersionLen, RequestScan::Stage::version);
  if (std::memcmp(head.data(), kHandshakeVersion, kVersionLen) != 0)
    return old_form_allowed ? scan_old_form(head) : refused();
  if (head.size() < kFrameHeader)
    return need(kFrameHeader, RequestScan::Stage::header);
  // The length field follows the two 8-byte versions, hence offset 16.
  const std::size_t n = frame_length(wire::load_be32(head.data() + 16));
  if (n == 0) return refused(true);
  if (head.size() < kFrameHeader + n)
    return need(kFrameHeader + n, RequestScan::Stage::request);
  return whole(RequestScan::Kind::framed, kFrameHeader, n);
}

// A refusal counts as ready too, since the handshake can act on it without further bytes.
FrameNeed frame_need(std::span<const unsigned char> head) {
  const RequestScan s = scan_request(head, false);
  if (s.kind == RequestScan::Kind::need_more) return {false, s.need};
  return {true, 0};
}

std::size_t build_proof(const auth_dat &kdata, des_schedule schedule,
                        const sockaddr_in &laddr, const sockaddr_in &faddr,
                        unsigned char (&out)[kProofFrame]) {
  unsigned char cksum[4];
  wire::store_be32(cksum, kdata.checksum + 1u);
  des_key_sched(kdata.session, schedule);
  // The message is sealed directly behind the four bytes kept for its length, which is known only
  // afterwards.
  const std::int32_t sealed =
      krb_mk_priv(cksum, out + 4, 4, schedule, kdata.session, &laddr, &faddr);
  if (sealed <= 0 || static_cast<std::size_t>(sealed) > kProofFrame - 4)
    return 0;
  wire::store_be32(out, static_cast<std::uint32_t>(sealed));
  return 4 + static_cast<std::size_t>(sealed);
}

// A field of 1024 is accepted and 1025 gives -1, so an accepted count fits a buffer of kMaxProof
// bytes. Zero passes, and check_proof decides on the empty proof.
long proof_length(const unsigned char (&field)[4]) {
  const auto n = static_cast<std::int32_t>(wire::load_be32(field));
  if (n < 0 || static_cast<std::size_t>(n) > kMaxProof) return -1;
  return n;
}

std::int16_t check_proof(std::span<unsigned char> proof,
                         const unsigned char *session, std::uint32_t checksum,
                         msg_dat *msg_data, des_schedule schedule,
                         const sockaddr_in *laddr, const sockaddr_in *faddr) {
  if (!session || proof.size() > kMaxProof) return KRB_GENERIC_FAILURE;
  // A session key the schedule refuses would leave the caller's schedule
  // unset.
  if (des_key_sched(session, schedule) != 0) return KRB_GENERIC_FAILURE;
  const std::int32_t st =
      krb_rd_priv(proof.data(), static_cast<std::uint32_t>(proof.size()),
                  schedule, session, faddr, laddr, msg_data);
  if (st != KRB_OK) return static_cast<std::int16_t>(st);
  // The proof's value lies inside the message; a shorter one is no proof.
  const unsigned char *end = proof.data() + proof.size();
  if (msg_data->app_length < 4 || !msg_data->app_data ||
      msg_data->app_data < proof.data() || msg_data->app_data + 4 > end)
    return KRB_GENERIC_FAILURE;
  const std::uint32_t value = wire::load_be32(msg_data->app_data);
  // The sum wraps in 32 bits as it does in build_proof, so a checksum of 0xffffffff expects 0.
  return value == checksum + 1u ? KRB_OK : KRB_GENERIC_FAILURE;
}

}  // namespace krb
