// wire.h - the one bounded reader and writer for protocol bytes.
//
// Every parser of outside bytes takes them through a Reader, which knows how
// many bytes remain and fails (sticky) instead of reading past them; every
// builder writes through a Writer, which knows its capacity. Integers are in
// the sender's byte order: `swap` reverses 16- and 32-bit fields when that
// order differs from the host's. Texts, keys, tickets and addresses are never
// reversed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace krb::wire {

inline constexpr std::uint16_t bswap16(std::uint16_t v) {
  return static_cast<std::uint16_t>((v >> 8) | (v << 8));
}
inline constexpr std::uint32_t bswap32(std::uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}

// The host's byte-order bit: 1 on a little-endian host.
inline std::uint8_t host_order_bit() {
  const std::uint16_t one = 1;
  std::uint8_t first;
  std::memcpy(&first, &one, 1);
  return first;
}

// Big-endian (network order) helpers for the handshake's own framing.
inline std::uint32_t load_be32(const unsigned char *p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
         (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}
inline void store_be32(unsigned char *p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

class Reader {
 public:
  Reader(const unsigned char *data, std::size_t len, bool swap = false)
      : p_(data), left_(data ? len : 0), swap_(swap) {}
  explicit Reader(std::span<const unsigned char> s, bool swap = false)
      : Reader(s.data(), s.size(), swap) {}

  bool ok() const { return ok_; }
  std::size_t remaining() const { return ok_ ? left_ : 0; }
  std::size_t consumed() const { return used_; }
  const unsigned char *position() const { return p_; }
  void set_swap(bool swap) { swap_ = swap; }

  bool u8(std::uint8_t &out) {
    if (!need(1)) return false;
    out = *p_;
    advance(1);
    return true;
  }
  // A 16-bit integer in the sender's order (host order unless swapped).
  bool u16(std::uint16_t &out) {
    if (!need(2)) return false;
    std::memcpy(&out, p_, 2);
    if (swap_) out = bswap16(out);
    advance(2);
    return true;
  }
  bool u32(std::uint32_t &out) {
    if (!need(4)) return false;
    std::memcpy(&out, p_, 4);
    if (swap_) out = bswap32(out);
    advance(4);
    return true;
  }
  // A 32-bit integer most significant byte first, whatever the order.
  bool be32(std::uint32_t &out) {
    if (!need(4)) return false;
    out = load_be32(p_);
    advance(4);
    return true;
  }
  // Raw bytes, never swapped.
  bool bytes(void *out, std::size_t n) {
    if (!need(n)) return false;
    if (n) std::memcpy(out, p_, n);
    advance(n);
    return true;
  }
  bool skip(std::size_t n) {
    if (!need(n)) return false;
    advance(n);
    return true;
  }
  // A view of the next n bytes, consumed.
  bool view(std::size_t n, std::span<const unsigned char> &out) {
    if (!need(n)) return false;
    out = {p_, n};
    advance(n);
    return true;
  }
  // A NUL-terminated text of at most cap - 1 characters into out[cap].
  // Fails when no NUL lies within the remaining bytes or the text is longer.
  bool text(char *out, std::size_t cap) {
    if (!ok_ || cap == 0) return fail();
    const void *nul = std::memchr(p_, 0, left_);
    if (!nul) return fail();
    std::size_t len = static_cast<std::size_t>(static_cast<const unsigned char *>(nul) - p_);
    if (len >= cap) return fail();
    std::memcpy(out, p_, len + 1);
    advance(len + 1);
    return true;
  }
  template <std::size_t N>
  bool text(char (&out)[N]) {
    return text(out, N);
  }
  // Steps over a NUL-terminated text of any length within the bytes.
  bool skip_text() {
    if (!ok_) return false;
    const void *nul = std::memchr(p_, 0, left_);
    if (!nul) return fail();
    advance(static_cast<std::size_t>(static_cast<const unsigned char *>(nul) - p_) + 1);
    return true;
  }

 private:
  bool need(std::size_t n) {
    if (!ok_ || n > left_) return fail();
    return true;
  }
  bool fail() {
    ok_ = false;
    return false;
  }
  void advance(std::size_t n) {
    p_ += n;
    left_ -= n;
    used_ += n;
  }

  const unsigned char *p_;
  std::size_t left_;
  std::size_t used_ = 0;
  bool swap_;
  bool ok_ = true;
};

// Writes integers in host order (the sender's order, announced by the type
// byte) unless told to swap, texts with their NUL, and raw bytes; fails
// (sticky) rather than writing past its capacity.
class Writer {
 public:
  // `swap`: write 16- and 32-bit fields in the order other than the host's
  // (as a sender of the other order would; tests and fuzz seeds use it).
  Writer(unsigned char *data, std::size_t cap, bool swap = false)
      : p_(data), cap_(data ? cap : 0), swap_(swap) {}
  explicit Writer(std::span<unsigned char> s, bool swap = false)
      : Writer(s.data(), s.size(), swap) {}

  bool ok() const { return ok_; }
  std::size_t size() const { return len_; }
  void set_swap(bool swap) { swap_ = swap; }

  bool u8(std::uint8_t v) { return bytes(&v, 1); }
  bool u16(std::uint16_t v) {
    if (swap_) v = bswap16(v);
    return bytes(&v, 2);
  }
  bool u32(std::uint32_t v) {
    if (swap_) v = bswap32(v);
    return bytes(&v, 4);
  }
  // Most significant byte first, whatever the order.
  bool be32(std::uint32_t v) {
    unsigned char b[4];
    store_be32(b, v);
    return bytes(b, 4);
  }
  bool bytes(const void *src, std::size_t n) {
    if (!ok_ || n > cap_ - len_) {
      ok_ = false;
      return false;
    }
    if (n) std::memcpy(p_ + len_, src, n);
    len_ += n;
    return true;
  }
  // The text and its NUL; refuses a text of more than max_chars characters
  // (max_chars 0: no limit but the capacity).
  bool text(const char *s, std::size_t max_chars = 0) {
    if (!s) s = "";
    std::size_t n = std::strlen(s);
    if (max_chars && n > max_chars) {
      ok_ = false;
      return false;
    }
    return bytes(s, n + 1);
  }
  bool zeros(std::size_t n) {
    if (!ok_ || n > cap_ - len_) {
      ok_ = false;
      return false;
    }
    std::memset(p_ + len_, 0, n);
    len_ += n;
    return true;
  }
  // Zero bytes up to the next multiple of `block`.
  bool pad_to(std::size_t block) {
    std::size_t rem = len_ % block;
    return rem == 0 || zeros(block - rem);
  }

 private:
  unsigned char *p_;
  std::size_t cap_;
  std::size_t len_ = 0;
  bool swap_;
  bool ok_ = true;
};

}  // namespace krb::wire
