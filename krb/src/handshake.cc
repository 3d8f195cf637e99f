// The stream handshake: the client frames and sends its request and, with
// mutual authentication, checks the server's sealed proof (its checksum plus
// one); the server reads the framed (or old unframed) request, verifies it
// and answers with the proof or the failure marker.
#include "handshake.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "constants.h"
#include "frame.h"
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
                 "krb_recvauth: replay cache at its memory limit; the oldest "
                 "requests of the clients holding the most of it, and every "
                 "request dated at or before %u, are refused as repeats\n",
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

// Writes all of `bytes`: KRB_OK, or the write's own (negative) result.
std::int16_t write_all(int fd, std::span<const unsigned char> bytes) {
  const auto n = static_cast<std::int16_t>(bytes.size());
  const std::int16_t cc =
      krb_net_write(fd, reinterpret_cast<const char *>(bytes.data()), n);
  return cc == n ? KRB_OK : write_status(cc);
}

// The failure marker, then the refusal's status.
std::int16_t send_failure_marker(int fd, std::int16_t rem) {
  const std::int16_t st = write_all(fd, kFailureMarker);
  return st != KRB_OK ? st : rem;
}

// Reads the request: exactly the bytes scan_request asks for, so that
// nothing after the request is taken from the stream. On KRB_OK `scan`
// says where the request lies in `buf`.
// What has arrived is first looked at without taking it (a server that
// waited for the whole request finds it all there), so that the bytes the
// scan asks for are then taken in one read rather than in three.
std::int16_t read_request(int fd, bool mutual,
                          unsigned char (&buf)[kMaxRequestBytes],
                          RequestScan &scan, char *version) {
  std::size_t have = 0;
  std::int16_t st = KRB_OK;
  const ssize_t peek = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  std::size_t seen = peek > 0 ? static_cast<std::size_t>(peek) : 0;
  std::size_t taken = 0;  // of the `have` bytes, those read off the stream
  // Reads off the stream the bytes of buf[taken, have) that were only seen.
  const auto take_seen = [&] {
    const std::size_t n = have - taken;
    seen = 0;
    if (n == 0) return true;
    errno = 0;
    if (krb_net_read(fd, reinterpret_cast<char *>(buf + taken),
                     static_cast<std::int16_t>(n)) !=
        static_cast<std::int16_t>(n))
      return false;
    taken = have;
    return true;
  };
  for (;;) {
    scan = scan_request({buf, have}, !mutual);
    if (scan.kind != RequestScan::Kind::need_more) break;
    const std::size_t want = scan.need - have;
    if (have + want <= seen) {
      have += want;
      continue;
    }
    if (!take_seen()) {
      st = short_read_status();
      have = taken;
      break;
    }
    errno = 0;
    const std::int16_t got =
        krb_net_read(fd, reinterpret_cast<char *>(buf + have),
                     static_cast<std::int16_t>(want));
    if (got > 0) have += static_cast<std::size_t>(got);
    taken = have;
    if (got != static_cast<std::int16_t>(want)) {
      // A digit of the old form that does not come is no request; other
      // bytes that do not come are the stream's failure.
      st = scan.stage == RequestScan::Stage::digits ? KRB_GENERIC_FAILURE
                                                    : short_read_status();
      break;
    }
  }
  // The bytes the scan used leave the stream, and no more.
  if (taken < have && !take_seen() && st == KRB_OK) st = short_read_status();
  // The application's version, once its 8 bytes are in, refused or not.
  if (version && have >= 2 * kVersionLen &&
      std::memcmp(buf, kHandshakeVersion, kVersionLen) == 0) {
    std::memcpy(version, buf + kVersionLen, kVersionLen);
    version[kVersionLen] = '\0';
  }
  if (st == KRB_OK && scan.kind == RequestScan::Kind::refused)
    st = KRB_GENERIC_FAILURE;
  return st;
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
  unsigned char frame[kMaxFrame];
  const std::size_t n = build_frame(
      version, {ticket.dat, static_cast<std::size_t>(ticket.length)}, frame);
  if (std::int16_t st = write_all(fd, {frame, n}); st != KRB_OK) return st;

  if (!(options & AUTHOPT_MUTUAL)) return KRB_OK;
  if (!session) return KRB_GENERIC_FAILURE;

  unsigned char len_buf[4];
  if (!read_all(fd, len_buf, 4)) return short_read_status();
  const long reply_len = proof_length(len_buf);
  if (reply_len < 0) return KRB_GENERIC_FAILURE;
  unsigned char proof[kMaxProof];
  WipeOnExit wipe_proof(proof);
  const auto proof_len = static_cast<std::size_t>(reply_len);
  if (!read_all(fd, proof, proof_len)) return short_read_status();
  return check_proof({proof, proof_len}, session, checksum, msg_data, schedule,
                     laddr, faddr);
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
  unsigned char buf[kMaxRequestBytes];
  RequestScan scan;
  const std::int16_t st = read_request(fd, mutual, buf, scan, version);
  if (scan.kind == RequestScan::Kind::refused && scan.framed_header && mutual)
    return send_failure_marker(fd, st);
  if (st != KRB_OK) return st;
  ticket->length = static_cast<std::int16_t>(scan.length);
  std::memcpy(ticket->dat, buf + scan.offset, scan.length);
  const std::int16_t rem =
      verify_once(*ticket, service, instance, *faddr, *kdata, filename);
  if (!mutual) return rem;
  if (rem != KRB_OK) return send_failure_marker(fd, rem);
  unsigned char proof[kProofFrame];
  const std::size_t n = build_proof(*kdata, schedule, *laddr, *faddr, proof);
  if (n == 0) return KRB_GENERIC_FAILURE;
  return write_all(fd, {proof, n});
}
