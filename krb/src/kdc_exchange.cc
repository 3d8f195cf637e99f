// The core of the client's KDC exchanges (see kdc_exchange.h).
#include "kdc_exchange.h"

#include "kdc_transport.h"
#include "secret.h"

namespace krb {

// ex.reply can hold ciphertext and ex.request the client's names, so both buffers go on every path
// that leaves the caller's frame.
KdcExchange::~KdcExchange() {
  wipe_object(request);
  wipe_object(reply);
}

std::span<const unsigned char> received(const ktext &k) {
  // The sign is tested before the cast, since a negative length would turn into a huge size_t.
  if (k.length <= 0 || static_cast<std::size_t>(k.length) > sizeof k.dat)
    return {};
  return {k.dat, static_cast<std::size_t>(k.length)};
}

KdcAnswer read_kdc_answer(std::span<const unsigned char> bytes,
                          KdcReply &reply) {
  KdcAnswer a;
  if (parse_kdc_reply(bytes.data(), bytes.size(), reply) != Parse::ok) {
    a.kind = KdcAnswer::Kind::malformed;
    a.status = INTKT_PROTOCOL;
    return a;
  }
  if (reply.type == AUTH_MSG_ERR_REPLY) {
    // A code of 0x00010000 has low bits 0, so status becomes INTKT_PROTOCOL while error_code keeps
    // the whole value.
    const auto code = static_cast<std::int16_t>(reply.error_code & 0xffff);
    a.kind = KdcAnswer::Kind::refused;
    a.status = code != KRB_OK ? code : INTKT_PROTOCOL;
    a.error_code = reply.error_code;
    return a;
  }
  a.kind = KdcAnswer::Kind::reply;
  a.status = KRB_OK;
  return a;
}

KdcAnswer ask_kdc(KdcExchange &ex, const char *realm, KdcReply &reply) {
  // Without this reset, a transport that succeeds without writing a reply would leave an earlier
  // answer to be read again.
  ex.reply.length = 0;
  const std::int16_t sent = kdc_transport()(&ex.request, &ex.reply, realm);
  if (sent != KRB_OK) {
    KdcAnswer a;
    a.kind = KdcAnswer::Kind::unsent;
    a.status = sent;
    return a;
  }
  // reply.sealed points into ex.reply, so ex must outlive its use.
  return read_kdc_answer(received(ex.reply), reply);
}

}  // namespace krb
