// Sealed frames of an admin connection; see channel.h.
#include "channel.h"

#include "protocol.h"
#include "secret.h"
#include "wire.h"

namespace admind {

namespace {
// 26 bytes in all. seal_frame uses the sum both to refuse data that is too long and to size its
// buffer, so it must not be less than what krb_mk_priv adds.
constexpr std::size_t kPrivOverhead = 6 + 13 + 7;  // header, fixed, padding
}  // namespace

SessionKeys::~SessionKeys() {
  krb::wipe_object(key);
  krb::wipe_object(schedule);
}

bool SessionKeys::set_key(const des_cblock session) {
  // The key is stored before it is tested, so after a false result the object holds a refused key
  // and must not be used for sealing.
  std::memcpy(key, session, sizeof key);
  return des_key_sched(key, schedule) == 0;
}

bool seal_frame(const SessionKeys &s, std::span<const unsigned char> data,
                std::vector<unsigned char> &out) {
  if (data.size() + kPrivOverhead > kMaxFrame) return false;
  // Earlier frames in `out` stay untouched. For 100 bytes of data, room is made for 4 + 100 + 26 =
  // 130; the end is trimmed once the real length n is known, and a failure cuts back to `at`.
  const std::size_t at = out.size();
  out.resize(at + 4 + data.size() + kPrivOverhead);
  const std::int32_t n = krb_mk_priv(data.data(), out.data() + at + 4,
                                     static_cast<std::uint32_t>(data.size()),
                                     s.schedule, s.key, &s.self, &s.peer);
  if (n <= 0) {
    out.resize(at);
    return false;
  }
  krb::wire::store_be32(out.data() + at, static_cast<std::uint32_t>(n));
  out.resize(at + 4 + static_cast<std::size_t>(n));
  return true;
}

long frame_size(std::span<const unsigned char> buffered) {
  if (buffered.size() < 4) return 0;
  const std::uint32_t n = krb::wire::load_be32(buffered.data());
  // Judged from the length field alone, so a caller need not buffer an oversized frame before
  // refusing it. A length of 100 gives 104.
  if (n == 0 || n > kMaxFrame) return -1;
  return static_cast<long>(n) + 4;
}

int open_message(const SessionKeys &s, std::span<unsigned char> message,
                 std::span<unsigned char> &data) {
  msg_dat m{};
  // The addresses are swapped compared with seal_frame: here the peer is the sender and this end
  // the receiver.
  const std::int32_t st =
      krb_rd_priv(message.data(), static_cast<std::uint32_t>(message.size()),
                  s.schedule, s.key, &s.peer, &s.self, &m);
  if (st != KRB_OK) return st;
  // krb_rd_priv has checked that the data lies inside the sealed part.
  data = {m.app_data, m.app_length};
  return KRB_OK;
}

}  // namespace admind
