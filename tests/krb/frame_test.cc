// The handshake's bytes without a socket: frames built and read back, every
// cut of a request, the old form's digits, and the mutual proof under every
// truncation and flipped byte.
#include "frame.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "krb.h"

namespace {

using krb::RequestScan;
using Kind = RequestScan::Kind;
using Stage = RequestScan::Stage;

std::span<const unsigned char> bytes(const std::string &s) {
  return {reinterpret_cast<const unsigned char *>(s.data()), s.size()};
}

std::vector<unsigned char> framed(const char *version, std::size_t n) {
  std::vector<unsigned char> request(n);
  for (std::size_t i = 0; i < n; ++i)
    request[i] = static_cast<unsigned char>(i * 7 + 1);
  unsigned char out[krb::kMaxFrame];
  const std::size_t len = krb::build_frame(version, request, out);
  return {out, out + len};
}

TEST(Frame, BuiltFramesReadBackWhole) {
  for (const std::size_t n : {std::size_t{1}, std::size_t{100},
                              static_cast<std::size_t>(KTEXT_MAX)}) {
    SCOPED_TRACE(n);
    const auto f = framed("VERSION9", n);
    ASSERT_EQ(f.size(), krb::kFrameHeader + n);
    EXPECT_EQ(std::memcmp(f.data(), "AUTHV0.1VERSION9", 16), 0);
    for (const bool old_allowed : {false, true}) {
      const RequestScan s = krb::scan_request(f, old_allowed);
      EXPECT_EQ(s.kind, Kind::framed);
      EXPECT_EQ(s.offset, krb::kFrameHeader);
      EXPECT_EQ(s.length, n);
    }
  }
  // The application's version is NUL-padded, and cut at 8 bytes.
  EXPECT_EQ(std::memcmp(framed("V1", 1).data() + 8, "V1\0\0\0\0\0\0", 8), 0);
  EXPECT_EQ(std::memcmp(framed("LONGERTHAN8", 1).data() + 8, "LONGERTH", 8),
            0);
  EXPECT_EQ(std::memcmp(framed(nullptr, 1).data() + 8, "\0\0\0\0\0\0\0\0", 8),
            0);
  std::vector<unsigned char> too_long(KTEXT_MAX + 1);
  unsigned char out[krb::kMaxFrame];
  EXPECT_EQ(krb::build_frame("V", too_long, out), 0u);
}

// Every prefix of a frame asks for more, and for no more than the frame.
TEST(Frame, EveryCutOfAFrameWaitsForTheRest) {
  const auto f = framed("VERSION9", 40);
  for (std::size_t k = 0; k < f.size(); ++k) {
    SCOPED_TRACE(k);
    const RequestScan s =
        krb::scan_request(std::span<const unsigned char>(f).first(k), true);
    ASSERT_EQ(s.kind, Kind::need_more);
    EXPECT_GT(s.need, k);
    EXPECT_LE(s.need, f.size());
    EXPECT_EQ(s.stage, k < 8    ? Stage::version
                       : k < 20 ? Stage::header
                                : Stage::request);
  }
}

TEST(Frame, LengthRule) {
  const struct {
    std::uint32_t field;
    std::size_t length;
  } cases[] = {
      {0, 0},          {1, 1},
      {1250, 1250},    {1251, 0},
      {0x8000, 0},     {0xffff, 0},
      {0x10000, 0},    {0x12340010, 16},  // the low 16 bits count
      {0xffffffff, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(krb::frame_length(c.field), c.length) << std::hex << c.field;
}

TEST(Frame, OldFormDigitsAndRefusals) {
  const struct {
    const char *what;
    std::string bytes;
    Kind kind;
    std::size_t need_or_offset;
    std::size_t length;
  } cases[] = {
      {"space in the first 8", "5 abcde", Kind::need_more, 8, 0},
      {"whole, space in the first 8", "6 abcdef", Kind::old_form, 2, 6},
      {"digits read one at a time", "12345678", Kind::need_more, 9, 0},
      {"space after the first 8", "000000012 abcdefghijkl", Kind::old_form, 10,
       12},
      {"the request still to come", "10 abcde", Kind::need_more, 13, 0},
      {"no space in 20 bytes", std::string(20, '1'), Kind::refused, 0, 0},
      {"length 0", "0 abcdef", Kind::refused, 0, 0},
      {"negative", "-5 abcde", Kind::refused, 0, 0},
      {"no digits", "x abcdef", Kind::refused, 0, 0},
      {"longer than a request", "1251 abc", Kind::refused, 0, 0},
      {"16 bits kept", "65546 ab", Kind::need_more, 16, 0},
      // 3 stated, but 6 bytes came with the first eight.
      {"shorter than what came", "3 abcdef", Kind::refused, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const RequestScan s = krb::scan_request(bytes(c.bytes), true);
    ASSERT_EQ(s.kind, c.kind);
    EXPECT_FALSE(s.framed_header);
    if (c.kind == Kind::need_more) {
      EXPECT_EQ(s.need, c.need_or_offset);
    } else if (c.kind == Kind::old_form) {
      EXPECT_EQ(s.offset, c.need_or_offset);
      EXPECT_EQ(s.length, c.length);
    }
  }
  EXPECT_EQ(krb::scan_request(bytes("12345678"), true).stage, Stage::digits);
  // Under mutual authentication the old form is refused after 8 bytes.
  EXPECT_EQ(krb::scan_request(bytes("5 abcdef"), false).kind, Kind::refused);
  // A framed header with a refused length is told apart: it gets the
  // failure marker.
  const RequestScan bad =
      krb::scan_request(bytes(std::string("AUTHV0.1VERSION9\0\0\0\0", 20)),
                        false);
  EXPECT_EQ(bad.kind, Kind::refused);
  EXPECT_TRUE(bad.framed_header);
}

// Every flipped bit of a framed header under mutual authentication: the
// protocol's version must match to the byte; the application's version is
// the caller's to judge; of the length only the low 16 bits count, and a
// changed length is read as what it now says.
TEST(Frame, EveryFlippedHeaderBit) {
  const std::size_t n = 40;
  const auto good = framed("VERSION9", n);
  for (std::size_t k = 0; k < krb::kFrameHeader; ++k)
    for (unsigned bit = 1; bit < 0x100; bit <<= 1) {
      SCOPED_TRACE(::testing::Message() << "byte " << k << " bit " << bit);
      auto f = good;
      f[k] ^= static_cast<unsigned char>(bit);
      const RequestScan s = krb::scan_request(f, false);
      if (k < 8) {
        EXPECT_EQ(s.kind, Kind::refused);
        EXPECT_FALSE(s.framed_header);
        continue;
      }
      std::size_t length = n;
      if (k >= 18)
        length = krb::frame_length(static_cast<std::uint32_t>(f[18]) << 8 |
                                   f[19]);
      if (length == 0) {
        EXPECT_EQ(s.kind, Kind::refused);
        EXPECT_TRUE(s.framed_header);
      } else if (length > n) {
        EXPECT_EQ(s.kind, Kind::need_more);
        EXPECT_EQ(s.need, krb::kFrameHeader + length);
      } else {
        EXPECT_EQ(s.kind, Kind::framed);
        EXPECT_EQ(s.offset, krb::kFrameHeader);
        EXPECT_EQ(s.length, length);
      }
    }
}

class Proof : public ::testing::Test {
 protected:
  Proof() {
    krb_debug = 0;
    server_ = address("10.0.0.2", 4000);
    client_ = address("10.0.0.1", 1234);
    const unsigned char key[8] = {0x01, 0x23, 0x45, 0x67,
                                  0x89, 0xab, 0xcd, 0xef};
    std::memcpy(kdata_.session, key, 8);
    kdata_.checksum = 0x11223344;
    len_ = krb::build_proof(kdata_, server_sched_, server_, client_, proof_);
  }

  static sockaddr_in address(const char *ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
  }

  // The client's check of the proof's bytes after the length.
  std::int16_t check(std::vector<unsigned char> body,
                     std::uint32_t checksum = 0x11223344) {
    msg_dat m{};
    des_schedule s;
    return krb::check_proof(body, kdata_.session, checksum, &m, s, &client_,
                            &server_);
  }

  std::vector<unsigned char> body() const {
    return {proof_ + 4, proof_ + len_};
  }

  sockaddr_in server_{}, client_{};
  auth_dat kdata_{};
  des_schedule server_sched_;
  unsigned char proof_[krb::kProofFrame];
  std::size_t len_ = 0;
};

TEST_F(Proof, OpensToTheChecksumPlusOne) {
  ASSERT_EQ(len_, krb::kProofFrame);
  unsigned char field[4];
  std::memcpy(field, proof_, 4);
  EXPECT_EQ(krb::proof_length(field), 30);
  EXPECT_EQ(check(body()), KRB_OK);
  EXPECT_EQ(check(body(), 0x11223345), KRB_GENERIC_FAILURE);
  // Unsealed with the client's and server's places swapped, it is refused.
  msg_dat m{};
  des_schedule s;
  auto b = body();
  EXPECT_NE(krb::check_proof(b, kdata_.session, 0x11223344, &m, s, &server_,
                             &client_),
            KRB_OK);
  b = body();
  EXPECT_EQ(krb::check_proof(b, nullptr, 0x11223344, &m, s, &client_, &server_),
            KRB_GENERIC_FAILURE);
}

// A flip in the sealed message's last block garbles that block alone: its
// padding and the high byte of the time, which reads back unchanged once in
// 256 (the message carries no checksum of its own). Every earlier byte
// spreads through the chaining into the checked fields.
TEST_F(Proof, EveryTruncationAndFlippedByteIsRefused) {
  const auto good = body();
  for (std::size_t k = 0; k < good.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_NE(check({good.begin(), good.begin() + static_cast<long>(k)}),
              KRB_OK);
    if (k >= good.size() - 8) continue;
    for (const unsigned char bit : {0x01, 0x80}) {
      auto flipped = good;
      flipped[k] ^= bit;
      EXPECT_NE(check(flipped), KRB_OK) << "bit " << int{bit};
    }
  }
}

TEST(Frame, ProofLengths) {
  const struct {
    std::uint32_t value;
    long length;
  } cases[] = {
      {0xffffffff, -1},  // the failure marker
      {0x80000000, -1}, {1025, -1}, {1024, 1024}, {30, 30}, {0, 0},
  };
  for (const auto &c : cases) {
    unsigned char field[4] = {
        static_cast<unsigned char>(c.value >> 24),
        static_cast<unsigned char>(c.value >> 16),
        static_cast<unsigned char>(c.value >> 8),
        static_cast<unsigned char>(c.value)};
    EXPECT_EQ(krb::proof_length(field), c.length) << std::hex << c.value;
  }
  EXPECT_EQ(std::memcmp(krb::kFailureMarker, "\xff\xff\xff\xff", 4), 0);
}

}  // namespace
