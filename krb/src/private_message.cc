// Private messages: application data sealed under the session key together
// with the writer's address and time.
//
// Message: version (1), type byte 12 | byte-order bit (1), sealed length C
// (4, writer's order), then C sealed bytes: data length L (4), the data, the
// time divided by 5000 (1), the writer's address (4, never swapped), the time
// (4, negated by the direction rule), zeros up to a multiple of 8.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "constants.h"
#include "krb.h"
#include "platform.h"
#include "process_state.h"
#include "wire.h"

namespace {

int16_t private_msg_ver = KRB_PROT_VERSION;

constexpr std::uint8_t kPrivateType = AUTH_MSG_PRIVATE << 1;
constexpr std::uint32_t kHeader = 6;  // version, type, sealed length
constexpr std::uint32_t kFixed = 13;  // L, 5-ms byte, address, time

// The address and port bytes read as little-endian numbers, first byte
// least significant, whatever the host's order.
std::uint32_t le_addr(const sockaddr_in *a) {
  unsigned char b[4];
  std::memcpy(b, &a->sin_addr.s_addr, 4);
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 |
         std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}
std::uint16_t le_port(const sockaddr_in *a) {
  unsigned char b[2];
  std::memcpy(b, &a->sin_port, 2);
  return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}

// The time is negated when the sender ranks below the receiver, so a message
// played back to its own writer comes out negated and fails the clock test.
bool negate_time(const sockaddr_in *sender, const sockaddr_in *receiver) {
  const std::uint32_t a = le_addr(sender), b = le_addr(receiver);
  if (a != b) return a < b;
  return le_port(sender) < le_port(receiver);
}

// Negation without the overflow of -INT32_MIN.
std::uint32_t negated(std::uint32_t t) {
  return 0u - t;
}

}  // namespace

void krb::state::reset_private_message() {
  private_msg_ver = KRB_PROT_VERSION;
}

extern "C" int32_t krb_mk_priv(const unsigned char *in, unsigned char *out,
                               uint32_t length, const des_schedule schedule,
                               const des_cblock key,
                               const struct sockaddr_in *sender,
                               const struct sockaddr_in *receiver) {
  // The result is the message length as an int32; a longer message cannot
  // be described by it.
  constexpr std::uint32_t kMaxData =
      std::numeric_limits<int32_t>::max() - kHeader - kFixed - 7;
  if (!out || !sender || !receiver || (!in && length) || length > kMaxData)
    return -1;
  const std::uint32_t now = static_cast<std::uint32_t>(plat_time());
  const std::uint32_t c_length = (length + kFixed + 7) & ~std::uint32_t{7};
  const std::uint32_t t = negate_time(sender, receiver) ? negated(now) : now;

  krb::wire::Writer w(out, kHeader + c_length);
  w.u8(static_cast<std::uint8_t>(private_msg_ver));
  w.u8(kPrivateType | krb::wire::host_order_bit());
  w.u32(c_length);
  w.u32(length);
  w.bytes(in, length);
  w.u8(static_cast<std::uint8_t>(now / 5000));
  w.bytes(&sender->sin_addr.s_addr, 4);
  w.u32(t);
  if (!w.ok()) return -1;
  // The encryption completes the last block with zeros.
  des_pcbc_encrypt(out + kHeader, out + kHeader,
                   static_cast<int32_t>(length + kFixed), schedule, key, 1);
  return static_cast<int32_t>(kHeader + c_length);
}

extern "C" int32_t krb_rd_priv(unsigned char *in, uint32_t in_length,
                               const des_schedule schedule,
                               const des_cblock key,
                               const struct sockaddr_in *sender,
                               const struct sockaddr_in *receiver,
                               msg_dat *m_data) {
  if (!in || !sender || !receiver || !m_data) return RDREQ_MODIFIED;
  const auto now = static_cast<std::uint32_t>(plat_time());
  krb::wire::Reader r(in, in_length);

  std::uint8_t version = 0, type = 0;
  if (!r.u8(version)) return RDREQ_MODIFIED;
  if (version != KRB_PROT_VERSION && version != 3) return RDREQ_BAD_VERSION;
  private_msg_ver = version;
  if (!r.u8(type)) return RDREQ_MODIFIED;
  if ((type & ~1u) != kPrivateType) return RDREQ_BAD_MSG_TYPE;
  r.set_swap((type & 1u) != krb::wire::host_order_bit());

  std::uint32_t c_length = 0;
  if (!r.u32(c_length)) return RDREQ_MODIFIED;
  // Decryption works on whole blocks inside what was received.
  if (c_length % 8 != 0 || c_length > r.remaining() ||
      c_length >
          static_cast<std::uint32_t>(std::numeric_limits<int32_t>::max()))
    return RDREQ_MODIFIED;
  des_pcbc_encrypt(in + kHeader, in + kHeader, static_cast<int32_t>(c_length),
                   schedule, key, 0);

  // Only the sealed bytes are read from here on: fields that lay beyond
  // them would be bytes anyone could have written.
  krb::wire::Reader sealed(in + kHeader, c_length,
                           (type & 1u) != krb::wire::host_order_bit());
  std::uint32_t length = 0;
  if (!sealed.u32(length)) return RDREQ_MODIFIED;
  m_data->app_length = length;
  if (c_length < kFixed || length > c_length - kFixed) return RDREQ_MODIFIED;
  m_data->app_data = in + kHeader + 4;
  sealed.skip(length);
  std::uint8_t t5 = 0;
  sealed.u8(t5);
  m_data->time_5ms = t5;
  std::uint32_t addr = 0;
  sealed.bytes(&addr, 4);
  if (!sealed.ok() || addr != sender->sin_addr.s_addr) return RDREQ_MODIFIED;
  std::uint32_t t = 0;
  if (!sealed.u32(t)) return RDREQ_MODIFIED;
  if (negate_time(sender, receiver)) t = negated(t);
  m_data->time_sec = static_cast<std::int32_t>(t);

  const std::uint32_t delta_t =
      krb::clock_distance(now, static_cast<std::uint32_t>(m_data->time_sec));
  if (delta_t > krb::kClockSkew) return RDREQ_TIME_SKEW;
  if (krb_debug) std::printf("\ndelta_t = %d", static_cast<int>(delta_t));
  return KRB_OK;
}
