// channel.h - the sealed frames of an authenticated admin connection, as
// pure functions over bytes: a frame is a 32-bit big-endian length, then a
// private message (krb_mk_priv) under the connection's session key, written
// from `self` to `peer`. The client and the server use the same code.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "des.h"
#include "krb.h"

namespace admind {

// The session of one connection: its key, the key's schedule and the two
// ends' addresses. Wiped when it goes out of scope.
struct SessionKeys {
  des_cblock key = {};
  des_schedule schedule = {};
  sockaddr_in self{};
  sockaddr_in peer{};

  SessionKeys() = default;
  SessionKeys(const SessionKeys &) = delete;
  SessionKeys &operator=(const SessionKeys &) = delete;
  ~SessionKeys();
  // Makes the schedule of `session`; false for a key the schedule refuses.
  bool set_key(const des_cblock session);
};

// Appends one frame sealing `data` to `out`. False when `data` is too long
// for a frame (the sealed message must fit kMaxFrame).
bool seal_frame(const SessionKeys &s, std::span<const unsigned char> data,
                std::vector<unsigned char> &out);

// How many bytes the frame at the start of `buffered` needs in all (length
// field included), 0 while fewer than 4 bytes are there, or -1 when the
// length announced is 0 or beyond kMaxFrame.
long frame_size(std::span<const unsigned char> buffered);

// Opens the private message `message` (a frame without its length field),
// decrypting it in place: KRB_OK with `data` pointing at the application
// data inside `message`, or the status of krb_rd_priv (a message altered,
// sealed by another address, or too old or too new).
int open_message(const SessionKeys &s, std::span<unsigned char> message,
                 std::span<unsigned char> &data);

}  // namespace admind
