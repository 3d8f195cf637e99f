#include "request_frame.h"

#include <cstdint>
#include <cstring>

#include "constants.h"
#include "wire.h"

namespace parley::server {
namespace {

using krb::kHandshakeVersion;
constexpr std::size_t kVersionLen = krb::kHandshakeVersionLen;

FrameNeed wait_for(std::size_t n) {
  return {false, n};
}

}  // namespace

FrameNeed frame_need(std::span<const unsigned char> head) {
  if (head.size() < kVersionLen) return wait_for(kVersionLen);
  if (std::memcmp(head.data(), kHandshakeVersion, kVersionLen) != 0)
    return {true, 0};  // the old form: refused under mutual authentication
  if (head.size() < kFrameHeader) return wait_for(kFrameHeader);
  // The handshake keeps the low 16 bits as a signed length.
  const auto length = static_cast<std::int16_t>(
      krb::wire::load_be32(head.data() + 16) & 0xffffu);
  if (length <= 0 || length > KTEXT_MAX) return {true, 0};
  const std::size_t total = kFrameHeader + static_cast<std::size_t>(length);
  if (head.size() < total) return wait_for(total);
  return {true, 0};
}

}  // namespace parley::server
