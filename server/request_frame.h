// request_frame.h - how much of a client's framed request parley_s must hold
// before it runs the handshake on that connection.
//
// The handshake reads the 8-byte protocol version, then the application
// version and the 32-bit length, then that many request bytes. The server
// runs it only when those reads cannot wait: when the whole request has
// arrived, or when the bytes so far already decide a refusal (an old-form
// request, which mutual authentication refuses after its first 8 bytes, or a
// length outside 1 to KTEXT_MAX, refused after the 20-byte header).
#pragma once

#include <cstddef>
#include <span>

#include "constants.h"
#include "krb.h"

namespace parley::server {

using krb::kFrameHeader;
// The most bytes the handshake reads before it answers.
inline constexpr std::size_t kMaxFrame = kFrameHeader + KTEXT_MAX;

struct FrameNeed {
  bool ready;         // the handshake can run on these bytes without waiting
  std::size_t bytes;  // when not ready: the count to wait for (more than held)
};

// `head`: the first bytes received on the connection (at most kMaxFrame are
// looked at).
FrameNeed frame_need(std::span<const unsigned char> head);

}  // namespace parley::server
