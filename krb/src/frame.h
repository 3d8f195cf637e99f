// frame.h - the stream handshake's bytes, without I/O: the client's framed
// request, the server's reading of what has arrived (framed or old form,
// the length rule, the frame limit), the server's answer (the sealed proof
// or the failure marker) and the client's check of it. krb_sendauth and
// krb_recvauth are the socket shells around these; parley_s and
// parley_admind ask frame_need before they let the handshake read.
// Internal to the project.
//
// The framed request: the protocol version "AUTHV0.1", the application's
// version (8 bytes, NUL-padded), the request's length as a 32-bit
// big-endian value of which the low 16 bits count, as a signed number that
// must be 1 to KTEXT_MAX, then the request. The old form: the length in
// decimal digits, one space, the request; the space within the first
// kOldDigitsMax bytes.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "constants.h"
#include "krb.h"

namespace krb {

// The most bytes a framed request takes.
inline constexpr std::size_t kMaxFrame = kFrameHeader + KTEXT_MAX;
// The old form's digits and their space lie within this many bytes.
inline constexpr std::size_t kOldDigitsMax = 20;
// The most bytes a request of either form takes.
inline constexpr std::size_t kMaxRequestBytes = kOldDigitsMax + KTEXT_MAX;

// The length rule: the request's length from the header's 32-bit length
// field, or 0 when it is refused (the low 16 bits, as a signed value, are
// outside 1 to KTEXT_MAX).
std::size_t frame_length(std::uint32_t field);

// Builds the framed request for `request` (at most KTEXT_MAX bytes) with the
// application's version `app_version` (NUL-terminated, at most 8 bytes
// used; null: eight NULs) into out[kMaxFrame]. Returns the frame's length,
// or 0 when the request is longer than KTEXT_MAX.
std::size_t build_frame(const char *app_version,
                        std::span<const unsigned char> request,
                        unsigned char (&out)[kMaxFrame]);

// What the first bytes of a connection hold, for the server.
struct RequestScan {
  enum class Kind {
    need_more,  // the bytes so far decide nothing: `need` must be there
    framed,     // a whole framed request
    old_form,   // a whole old-form request (only when it is allowed)
    refused,    // not a request the handshake takes (see `framed_header`)
  };
  // Where the missing bytes belong (need_more): the old form's digits are
  // read one at a time, everything else whole.
  enum class Stage { version, digits, header, request };
  Kind kind = Kind::need_more;
  Stage stage = Stage::version;
  std::size_t need = 0;    // need_more: bytes that must be held in all
  std::size_t offset = 0;  // framed, old_form: where the request starts
  std::size_t length = 0;  // framed, old_form: its length
  // refused: a whole framed header whose length the rule refuses (mutual
  // authentication answers it with the failure marker); otherwise the old
  // form where it is not allowed, or digits that are no length.
  bool framed_header = false;
};

// Reads `head`, the bytes received so far (bytes past the request are not
// looked at). `old_form_allowed` is false under mutual authentication:
// anything but the framed form is refused after its first 8 bytes.
RequestScan scan_request(std::span<const unsigned char> head,
                         bool old_form_allowed);

// For a server that waits for a request to arrive before the handshake
// reads it under mutual authentication: ready when the handshake can run on
// these bytes without waiting (the whole request, or enough to refuse it),
// else the count to wait for (more than held, at most kMaxFrame).
struct FrameNeed {
  bool ready;
  std::size_t bytes;
};
FrameNeed frame_need(std::span<const unsigned char> head);

// The server's answer to a request it refused under mutual authentication.
inline constexpr unsigned char kFailureMarker[4] = {0xff, 0xff, 0xff, 0xff};

// The server's proof under mutual authentication: the 32-bit length and
// the client's checksum plus one sealed under the session key of `kdata`
// (`schedule` receives its key schedule, as krb_recvauth's caller expects).
// Returns the bytes laid out in `out` (the length field and the sealed
// message), or 0 when the message cannot be sealed.
inline constexpr std::size_t kProofFrame = 4 + 4 + 26;
std::size_t build_proof(const auth_dat &kdata, des_schedule schedule,
                        const sockaddr_in &laddr, const sockaddr_in &faddr,
                        unsigned char (&out)[kProofFrame]);

// The client's reading of the answer's 4-byte length: the count of proof
// bytes that follow, or -1 for the failure marker (any negative length) and
// for a length past kMaxProof, which is refused unread.
inline constexpr std::size_t kMaxProof = 1024;
long proof_length(const unsigned char (&field)[4]);

// The client's check of the proof's bytes under `session`: KRB_OK when it
// opens (krb_rd_priv, which fills `msg_data` and, from `session`,
// `schedule`) to our checksum plus one; krb_rd_priv's status, or
// KRB_GENERIC_FAILURE for a session key the schedule refuses or another
// value. `proof` is unsealed in place.
std::int16_t check_proof(std::span<unsigned char> proof,
                         const unsigned char *session, std::uint32_t checksum,
                         msg_dat *msg_data, des_schedule schedule,
                         const sockaddr_in *laddr, const sockaddr_in *faddr);

}  // namespace krb
