// The stream handshake: the client frames and sends its request and, with
// mutual authentication, checks the server's sealed proof (its checksum plus
// one); the server reads the framed (or old unframed) request, verifies it
// and answers with the proof or the failure marker.
#include "handshake.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "constants.h"
#include "kdc_messages.h"
#include "krb.h"
#include "platform.h"
#include "replay_cache.h"
#include "secret.h"
#include "verify.h"
#include "wire.h"

namespace krb {
namespace {

// The protocol's version and the application's are 8 bytes each.
constexpr std::size_t kVersionLen = kHandshakeVersionLen;
constexpr std::size_t kMaxProof = 1024;
constexpr std::size_t kOldDigitsMax = 20;  // length digits and the space

// The status after a read that delivered fewer bytes than asked. The socket
// layer sets errno when a receive fails; a peer that simply closed sets
// nothing, and that must not read as success.
std::int16_t short_read_status() {
  return errno != 0 ? static_cast<std::int16_t>(errno) : KRB_GENERIC_FAILURE;
}

// Reads exactly n bytes; false (with errno cleared beforehand, so that it
// tells a failed receive from a closed peer) when fewer arrived.
bool read_all(int fd, void *buf, std::size_t n) {
  errno = 0;
  return krb_net_read(fd, static_cast<char *>(buf),
                      static_cast<std::int16_t>(n)) ==
         static_cast<std::int16_t>(n);
}

// The status of a write that did not write everything: its own (negative)
// result, never 0.
std::int16_t write_status(std::int16_t cc) {
  return cc != 0 ? cc : KRB_GENERIC_FAILURE;
}

std::int16_t write_be32(int fd, std::uint32_t v) {
  unsigned char b[4];
  wire::store_be32(b, v);
  return krb_net_write(fd, reinterpret_cast<const char *>(b), 4);
}

// The old form: the request's length in decimal digits, one space, the
// request. `first` holds the 8 bytes already read.
std::int16_t read_old_form(int fd, const char *first, ktext &ticket) {
  // Large enough for the longest old-form request behind its digits.
  unsigned char tmp_buf[kOldDigitsMax + KTEXT_MAX];
  std::memcpy(tmp_buf, first, kVersionLen);
  std::size_t space = kOldDigitsMax;  // position of the space, if found
  for (std::size_t i = 0; i < kVersionLen && space == kOldDigitsMax; ++i)
    if (tmp_buf[i] == ' ') space = i;
  const bool in_first = space != kOldDigitsMax;
  for (std::size_t i = kVersionLen; !in_first && i < kOldDigitsMax; ++i) {
    errno = 0;
    if (krb_net_read(fd, reinterpret_cast<char *>(tmp_buf + i), 1) != 1)
      return KRB_GENERIC_FAILURE;
    if (tmp_buf[i] == ' ') {
      space = i;
      break;
    }
  }
  if (space == kOldDigitsMax) return KRB_GENERIC_FAILURE;
  tmp_buf[space] = '\0';
  // The length is a 16-bit decimal, as the old senders' atoi gave it;
  // strtol keeps 19 digits from overflowing.
  const std::int32_t n = static_cast<std::int16_t>(
      std::strtol(reinterpret_cast<const char *>(tmp_buf), nullptr, 10));
  if (n <= 0 || n > KTEXT_MAX) return KRB_GENERIC_FAILURE;
  const std::size_t cp = space + 1;
  const std::size_t already = in_first ? kVersionLen - cp : 0;
  // Bytes read with the first eight that the stated length does not cover
  // belong to no request.
  if (static_cast<std::size_t>(n) < already) return KRB_GENERIC_FAILURE;
  const std::size_t rest = static_cast<std::size_t>(n) - already;
  if (rest > 0 && !read_all(fd, tmp_buf + cp + already, rest))
    return short_read_status();
  ticket.length = static_cast<std::int16_t>(n);
  std::memcpy(ticket.dat, tmp_buf + cp, static_cast<std::size_t>(n));
  return KRB_OK;
}

// The framed form, after its protocol version: the application's version,
// the length, the request. A length outside 1 to KTEXT_MAX sets
// `length_refused` (the request stays unread).
std::int16_t read_new_form(int fd, ktext &ticket, char *version,
                           bool &length_refused) {
  // The application's version and the request's length in one read.
  unsigned char head[kVersionLen + 4];
  errno = 0;
  const std::int16_t got = krb_net_read(fd, reinterpret_cast<char *>(head),
                                        static_cast<std::int16_t>(sizeof head));
  if (got >= static_cast<std::int16_t>(kVersionLen)) {
    std::memcpy(version, head, kVersionLen);
    version[kVersionLen] = '\0';
  }
  if (got != static_cast<std::int16_t>(sizeof head)) return short_read_status();
  ticket.length =
      static_cast<std::int16_t>(wire::load_be32(head + kVersionLen) & 0xffff);
  if (ticket.length <= 0 || ticket.length > KTEXT_MAX) {
    length_refused = true;
    return KRB_GENERIC_FAILURE;
  }
  if (!read_all(fd, ticket.dat, static_cast<std::size_t>(ticket.length)))
    return short_read_status();
  return KRB_OK;
}

// An accepted request whose authenticator was accepted before, within the
// clock skew, is the same request sent again: RDREQ_REPEAT. So is one dated
// at or before the replay cache's floor, which the cache may have forgotten.
std::int16_t refuse_repeats(const Authenticator &a, const auth_dat &kdata) {
  const ReplayStamp stamp{kdata.pname, kdata.pinst,    kdata.prealm, a.time_sec,
                          a.time_5ms,  kdata.checksum, kdata.address};
  const ReplayVerdict v =
      replay_check_and_record(stamp, static_cast<std::uint32_t>(plat_time()));
  // Once when the limit begins to narrow the window, not per request.
  if (std::uint32_t floor = 0; replay_take_limit_notice(floor))
    std::fprintf(stderr,
                 "krb_recvauth: replay cache at its memory limit; requests "
                 "dated at or before %u are refused as repeats\n",
                 static_cast<unsigned>(floor));
  switch (v) {
    case ReplayVerdict::kFresh:
      return KRB_OK;
    case ReplayVerdict::kRepeat:
    case ReplayVerdict::kStale:
      return RDREQ_REPEAT;
    case ReplayVerdict::kOutside:
      break;
  }
  // The request check refuses these before the cache sees them; a second
  // that turned in between lands here.
  return RDREQ_TIME_SKEW;
}

// The request check, and the refusal of a request accepted before.
std::int16_t verify_once(const ktext &req, const char *service, char *instance,
                         const sockaddr_in &faddr, auth_dat &kdata,
                         const char *filename) {
  Authenticator a;
  WipeOnExit wipe_a(a);
  const std::int16_t rem = rd_req(&req, service, instance,
                                  faddr.sin_addr.s_addr, &kdata, filename, &a);
  if (rem != KRB_OK) return rem;
  return refuse_repeats(a, kdata);
}

// The mutual proof: the client's checksum plus one, sealed under the
// session key. The length and the proof leave in one write: the same bytes,
// one segment instead of two small ones (the second of which could wait for
// the peer's acknowledgement of the first).
std::int16_t send_proof(int fd, const auth_dat &kdata, des_schedule schedule,
                        const sockaddr_in &laddr, const sockaddr_in &faddr) {
  unsigned char cksum[4];
  wire::store_be32(cksum, kdata.checksum + 1u);
  des_key_sched(kdata.session, schedule);
  unsigned char out[4 + 4 + 26];
  const std::int32_t priv_len =
      krb_mk_priv(cksum, out + 4, 4, schedule, kdata.session, &laddr, &faddr);
  wire::store_be32(out, static_cast<std::uint32_t>(priv_len));
  const auto total = static_cast<std::int16_t>(priv_len + 4);
  const std::int16_t cc =
      krb_net_write(fd, reinterpret_cast<const char *>(out), total);
  if (cc != total) return write_status(cc);
  return KRB_OK;
}

// The failure marker, then the refusal's status.
std::int16_t send_failure_marker(int fd, std::int16_t rem) {
  const std::int16_t cc = write_be32(fd, 0xffffffffu);
  if (cc != 4) return write_status(cc);
  return rem;
}

}  // namespace
}  // namespace krb

using namespace krb;

std::int16_t krb::send_request(
    std::int32_t options, int fd, const ktext &ticket,
    const unsigned char *session, std::uint32_t checksum, msg_dat *msg_data,
    des_schedule schedule, const struct sockaddr_in *laddr,
    const struct sockaddr_in *faddr, const char *version) {
  // Room for the largest request a ktext can hold.
  if (ticket.length < 0 || ticket.length > KTEXT_MAX)
    return KRB_GENERIC_FAILURE;
  const auto n = static_cast<std::size_t>(ticket.length);
  unsigned char buf[kFrameHeader + KTEXT_MAX] = {};
  std::memcpy(buf, kHandshakeVersion, kVersionLen);
  if (version) std::memcpy(buf + 8, version, strnlen(version, kVersionLen));
  wire::store_be32(buf + 16, static_cast<std::uint32_t>(
                                 static_cast<std::int32_t>(ticket.length)));
  std::memcpy(buf + kFrameHeader, ticket.dat, n);
  const auto total = static_cast<std::int16_t>(kFrameHeader + n);
  std::int16_t cc = krb_net_write(fd, reinterpret_cast<char *>(buf), total);
  if (cc != total) return write_status(cc);

  if (!(options & AUTHOPT_MUTUAL)) return KRB_OK;
  if (!session) return KRB_GENERIC_FAILURE;

  unsigned char len_buf[4];
  if (!read_all(fd, len_buf, 4)) return short_read_status();
  const auto reply_len = static_cast<std::int32_t>(wire::load_be32(len_buf));
  if (reply_len < 0) return KRB_GENERIC_FAILURE;  // the failure marker
  // The proof is 30 bytes; anything beyond the buffer is refused unread.
  if (static_cast<std::size_t>(reply_len) > kMaxProof)
    return KRB_GENERIC_FAILURE;
  unsigned char priv_buf[kMaxProof];
  WipeOnExit wipe_priv(priv_buf);
  if (!read_all(fd, priv_buf, static_cast<std::size_t>(reply_len)))
    return short_read_status();

  // A session key the schedule refuses would leave the caller's schedule
  // unset.
  if (des_key_sched(session, schedule) != 0) return KRB_GENERIC_FAILURE;
  const std::int32_t st =
      krb_rd_priv(priv_buf, static_cast<std::uint32_t>(reply_len), schedule,
                  session, faddr, laddr, msg_data);
  if (st != KRB_OK) return static_cast<std::int16_t>(st);

  // The proof's value lies inside the message; a shorter one is no proof.
  if (msg_data->app_length < 4 || !msg_data->app_data ||
      msg_data->app_data < priv_buf ||
      msg_data->app_data + 4 > priv_buf + reply_len)
    return KRB_GENERIC_FAILURE;
  const std::uint32_t cksum = wire::load_be32(msg_data->app_data);
  return cksum == checksum + 1u ? KRB_OK : KRB_GENERIC_FAILURE;
}

extern "C" int16_t krb_sendauth(
    int32_t options, int fd, ktext *ticket, const char *service,
    const char *inst, const char *realm, uint32_t checksum, msg_dat *msg_data,
    credentials *cred, des_schedule schedule, const struct sockaddr_in *laddr,
    const struct sockaddr_in *faddr, const char *version) {
  char krb_realm[REALM_SZ];
  if (!realm) {
    std::int16_t st = krb_get_lrealm(krb_realm, 1);
    if (st != KRB_OK) return st;
    realm = krb_realm;
  }

  const char *chosen = inst;
  if (!(options & AUTHOPT_NO_CANON)) {
    const char *phost = krb_get_phost(inst);
    if (phost) chosen = phost;
  }
  // A longer instance would be cut into another principal's name.
  char srv_inst[NAME_SZ];
  const std::size_t inst_len = strnlen(chosen, NAME_SZ);
  if (inst_len >= NAME_SZ) return KNAME_BAD_FORMAT;
  std::memcpy(srv_inst, chosen, inst_len + 1);

  if (!(options & AUTHOPT_NO_MK_REQ)) {
    std::int16_t st = krb_mk_req(ticket, service, srv_inst, realm,
                                 static_cast<std::int32_t>(checksum));
    if (st != KRB_OK) return st;
  }
  if (options & AUTHOPT_MUTUAL) {
    std::int16_t st = krb_get_cred(service, srv_inst, realm, cred);
    if (st != KRB_OK) return st;
  }

  return send_request(options, fd, *ticket, cred ? cred->session : nullptr,
                      checksum, msg_data, schedule, laddr, faddr, version);
}

extern "C" int16_t krb_recvauth(int32_t options, int fd, ktext *ticket,
                                const char *service, char *instance,
                                const struct sockaddr_in *faddr,
                                const struct sockaddr_in *laddr,
                                auth_dat *kdata, const char *filename,
                                des_schedule schedule, char *version) {
  const bool mutual = (options & AUTHOPT_MUTUAL) != 0;
  char krb_vers[kVersionLen + 1];
  if (!read_all(fd, krb_vers, kVersionLen)) return short_read_status();
  krb_vers[kVersionLen] = '\0';

  if (std::strcmp(krb_vers, kHandshakeVersion) != 0) {
    if (mutual) return KRB_GENERIC_FAILURE;
    const std::int16_t st = read_old_form(fd, krb_vers, *ticket);
    if (st != KRB_OK) return st;
    return verify_once(*ticket, service, instance, *faddr, *kdata, filename);
  }

  bool length_refused = false;
  const std::int16_t st = read_new_form(fd, *ticket, version, length_refused);
  if (length_refused && mutual) return send_failure_marker(fd, st);
  if (st != KRB_OK) return st;
  const std::int16_t rem =
      verify_once(*ticket, service, instance, *faddr, *kdata, filename);
  if (!mutual) return rem;
  if (rem != KRB_OK) return send_failure_marker(fd, rem);
  return send_proof(fd, *kdata, schedule, *laddr, *faddr);
}
