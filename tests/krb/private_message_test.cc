// Private messages: layout, both byte orders, the direction rule and every
// refusal.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "krb.h"
#include "platform.h"
#include "wire.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Every byte has odd parity, as DES keys require. The same bytes also serve as the initial vector
// in unseal() and build().
const des_cblock kKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

sockaddr_in addr(const char *ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Messages come from write(), which uses the library, or from build(), which lays them out by hand
// so that single fields can be wrong. read() passes either kind to krb_rd_priv, and unseal() shows
// the sealed fields without the library's reader.
class PrivateMessage : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(des_key_sched(kKey, sched_), 0);
    krb_debug = 0;
  }
  // The clock offset and krb_debug outlive a test. Some tests change them and rely on this reset,
  // which also runs after a failed assertion.
  void TearDown() override {
    plat_set_clock_offset(0);
    krb_debug = 1;
  }

  Bytes write(const Bytes &data, const sockaddr_in &from,
              const sockaddr_in &to) {
    // 26 is the largest overhead: 6 header bytes, 13 bytes of sealed fields around the data and up
    // to 7 of padding. With 4 data bytes, 17 is padded to 24, and 6 more make 30.
    Bytes out(data.size() + 26, 0xEE);
    const int32_t n =
        krb_mk_priv(data.data(), out.data(), static_cast<uint32_t>(data.size()),
                    sched_, kKey, &from, &to);
    EXPECT_GT(n, 0);
    // A failure value may be negative, and cast to size_t it would ask for a huge vector.
    out.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    return out;
  }
  // msg is not const because the message is decrypted in place: after a successful read,
  // m.app_data points into it. Copy a message first if it must be read twice. `len` can claim
  // fewer bytes than the vector holds.
  int32_t read(Bytes &msg, const sockaddr_in &from, const sockaddr_in &to,
               msg_dat &m, std::size_t len = SIZE_MAX) {
    return krb_rd_priv(
        msg.data(), static_cast<uint32_t>(len == SIZE_MAX ? msg.size() : len),
        sched_, kKey, &from, &to, &m);
  }
  // The sealed part of a message in the clear.
  Bytes unseal(Bytes msg) {
    // The message was passed by value, so the caller's copy stays sealed. The last argument 0
    // decrypts; build() passes 1 to encrypt.
    des_pcbc_encrypt(msg.data() + 6, msg.data() + 6,
                     static_cast<int32_t>(msg.size() - 6), sched_, kKey, 0);
    return Bytes(msg.begin() + 6, msg.end());
  }
  // A message sealed by hand: `order_bit` announces the writer's byte order
  // and every integer is laid out in it.
  Bytes build(uint8_t version, uint8_t order_bit, uint32_t l, const Bytes &data,
              uint32_t t, const sockaddr_in &from,
              uint32_t c_length_override = 0) {
    // Integers are byte-swapped only when the announced order differs from this host's. The
    // address is copied as raw bytes and stays in network order either way.
    const bool swap = order_bit != krb::wire::host_order_bit();
    unsigned char sealed[2048] = {};
    krb::wire::Writer p(sealed, sizeof sealed, swap);
    p.u32(l);
    p.bytes(data.data(), data.size());
    p.u8(static_cast<uint8_t>(t / 5000));
    p.bytes(&from.sin_addr, 4);
    p.u32(t);
    // DES works on blocks of 8 bytes, so the sealed part must be padded before it is encrypted.
    p.pad_to(8);
    EXPECT_TRUE(p.ok());
    des_pcbc_encrypt(sealed, sealed, static_cast<int32_t>(p.size()), sched_,
                     kKey, 1);
    unsigned char msg[2048 + 6];
    krb::wire::Writer w(msg, sizeof msg, swap);
    w.u8(version);
    w.u8(static_cast<uint8_t>(12 | order_bit));
    // An override of 0 means the true length, so this helper can't produce a message that claims
    // an empty sealed part.
    w.u32(c_length_override ? c_length_override
                            : static_cast<uint32_t>(p.size()));
    w.bytes(sealed, p.size());
    EXPECT_TRUE(w.ok());
    return Bytes(msg, msg + w.size());
  }

  des_schedule sched_;
  const sockaddr_in server_ = addr("10.0.0.2", 2000);
  const sockaddr_in client_ = addr("192.168.1.1", 1000);
};

TEST_F(PrivateMessage, LayoutOfTheHandshakeReply) {
  // Pins the clock so that the time bytes can be predicted. TearDown puts it back.
  plat_set_clock_offset(700000123 - static_cast<int64_t>(time(nullptr)));
  const Bytes data = {0xde, 0xad, 0xbe, 0xef};
  const Bytes msg = write(data, server_, client_);
  ASSERT_EQ(msg.size(), 30u);
  EXPECT_EQ(msg[0], 4);
  EXPECT_EQ(msg[1], 13);  // little-endian writer
  EXPECT_EQ(Bytes(msg.begin() + 2, msg.begin() + 6), (Bytes{24, 0, 0, 0}));

  const Bytes p = unseal(msg);
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 8),
            (Bytes{4, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef}));
  EXPECT_EQ(p[8], 224);  // 700000123 / 5000 = 140000, low byte 224
  EXPECT_EQ(Bytes(p.begin() + 9, p.begin() + 13), (Bytes{10, 0, 0, 2}));
  uint32_t t;
  // The time follows the length (4), the data (4), the coarse time byte (1) and the address (4),
  // hence offset 13.
  std::memcpy(&t, &p[13], 4);
  EXPECT_GE(t, 700000123u);  // 10.0.0.2 ranks above 192.168.1.1: not negated
  EXPECT_LE(t, 700000124u);
  EXPECT_EQ(Bytes(p.begin() + 17, p.end()), Bytes(7, 0));
}

TEST_F(PrivateMessage, SizesFollowTheDataLength) {
  // The size is 6 plus the data length and 13, rounded up to a multiple of 8. 11 bytes of data
  // give 24 and so 30; a twelfth gives 25, rounded to 32, and so 38.
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 22}, {3, 22}, {4, 30}, {11, 30}, {12, 38}, {1000, 1022}};
  for (auto [l, size] : cases)
    EXPECT_EQ(write(Bytes(l, 7), server_, client_).size(), size) << l;
}

TEST_F(PrivateMessage, ReadAtThePeerInPlace) {
  const Bytes data = {'h', 'e', 'l', 'l', 'o'};
  Bytes msg = write(data, server_, client_);
  msg_dat m{};
  ASSERT_EQ(read(msg, server_, client_, m), KRB_OK);
  EXPECT_EQ(m.app_length, 5u);
  // The data starts after the 6 header bytes and the 4-byte length inside the sealed part.
  EXPECT_EQ(m.app_data, msg.data() + 10);
  EXPECT_EQ(Bytes(m.app_data, m.app_data + 5), data);
  EXPECT_LE(std::abs(m.time_sec - static_cast<int32_t>(plat_time())), 1);
  EXPECT_EQ(m.time_5ms, static_cast<uint8_t>(m.time_sec / 5000));
}

TEST_F(PrivateMessage, DirectionRuleReadsAddressesAndPortsLittleEndian) {
  const auto lo = addr("127.0.0.1", 1000);  // port bytes 03 E8: 59395
  const auto hi = addr("127.0.0.1", 2000);  // port bytes 07 D0: 53255
  struct Case {
    sockaddr_in from, to;
    bool negated;
  } cases[] = {
      {server_, client_, false},  // 10.0.0.2 > 192.168.1.1 read little-endian
      {client_, server_, true},  {lo, hi, false}, {hi, lo, true},
      {lo, lo, false},
  };
  for (const auto &c : cases) {
    const Bytes p = unseal(write({1}, c.from, c.to));
    int32_t t;
    std::memcpy(&t, &p[10], 4);
    EXPECT_EQ(t < 0, c.negated) << ntohs(c.from.sin_port);
  }
}

TEST_F(PrivateMessage, PlayedBackToItsWriterIsRefused) {
  const auto lo = addr("127.0.0.1", 1000);
  const auto hi = addr("127.0.0.1", 2000);
  Bytes msg = write({1, 2, 3, 4}, lo, hi);
  msg_dat m{};
  // Copied before the first read, which decrypts msg in place. Both ends share one address, so the
  // sender's address can't give the replay away; only the sign of the time does.
  Bytes replay = msg;
  EXPECT_EQ(read(msg, lo, hi, m), KRB_OK);
  // The writer at port 1000 is handed its own message as if from port 2000.
  EXPECT_EQ(read(replay, hi, lo, m), RDREQ_TIME_SKEW);
}

TEST_F(PrivateMessage, BigEndianWriterIsReadWithSwappedIntegers) {
  const uint32_t now = static_cast<uint32_t>(plat_time());
  const Bytes data = {9, 8, 7};
  // server_ -> client_ is not negated.
  Bytes msg = build(4, 0, 3, data, now, server_);
  EXPECT_EQ(msg[1], 12);
  msg_dat m{};
  ASSERT_EQ(read(msg, server_, client_, m), KRB_OK);
  EXPECT_EQ(m.app_length, 3u);
  EXPECT_EQ(Bytes(m.app_data, m.app_data + 3), data);
  EXPECT_LE(std::abs(m.time_sec - static_cast<int32_t>(now)), 1);
}

TEST_F(PrivateMessage, VersionThreeIsAcceptedAndAnswered) {
  const uint32_t now = static_cast<uint32_t>(plat_time());
  Bytes msg = build(3, krb::wire::host_order_bit(), 1, {5}, now, server_);
  msg_dat m{};
  ASSERT_EQ(read(msg, server_, client_, m), KRB_OK);
  // The version last read decides the version written next, and this outlives the test. Reading a
  // version 4 message at the end restores what the layout test expects.
  EXPECT_EQ(write({1}, client_, server_)[0], 3);
  Bytes v4 = build(4, krb::wire::host_order_bit(), 1, {5}, now, server_);
  ASSERT_EQ(read(v4, server_, client_, m), KRB_OK);
  EXPECT_EQ(write({1}, client_, server_)[0], 4);
}

TEST_F(PrivateMessage, Refusals) {
  // If the clock ticks before a message is read, the one 301 seconds old only gets older and the
  // one 300 ahead comes nearer, so neither expected status changes.
  const uint32_t now = static_cast<uint32_t>(plat_time());
  const uint8_t me = krb::wire::host_order_bit();
  const Bytes good = build(4, me, 4, {1, 2, 3, 4}, now, server_);
  auto with = [&](std::size_t at, unsigned char v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  // Each case breaks one rule. A sealed length of 20 fits in the 24 bytes present but is no
  // multiple of 8, while 0xfffffff8 is a multiple but far too long. The low bit of the type byte
  // is the byte order, so 7 is type 6 from a little-endian writer.
  struct Case {
    const char *what;
    Bytes msg;
    std::size_t len;
    int32_t status;
  } cases[] = {
      {"version 5", with(0, 5), SIZE_MAX, RDREQ_BAD_VERSION},
      {"type 14", with(1, 14), SIZE_MAX, RDREQ_BAD_MSG_TYPE},
      {"type 6 (request)", with(1, 7), SIZE_MAX, RDREQ_BAD_MSG_TYPE},
      {"one byte short", good, good.size() - 1, RDREQ_MODIFIED},
      {"header only", good, 6, RDREQ_MODIFIED},
      {"empty", good, 0, RDREQ_MODIFIED},
      {"sealed length not a block multiple",
       build(4, me, 4, {1, 2, 3, 4}, now, server_, 20), SIZE_MAX,
       RDREQ_MODIFIED},
      {"sealed length beyond the bytes",
       build(4, me, 4, {1, 2, 3, 4}, now, server_, 0xfffffff8u), SIZE_MAX,
       RDREQ_MODIFIED},
      {"data length beyond the sealed part",
       build(4, me, 40, {1, 2, 3, 4}, now, server_), SIZE_MAX, RDREQ_MODIFIED},
      {"data length that wraps",
       build(4, me, 0xfffffff0u, {1, 2, 3, 4}, now, server_), SIZE_MAX,
       RDREQ_MODIFIED},
      {"another sender's address", build(4, me, 4, {1, 2, 3, 4}, now, client_),
       SIZE_MAX, RDREQ_MODIFIED},
      {"301 seconds old", build(4, me, 4, {1, 2, 3, 4}, now - 301, server_),
       SIZE_MAX, RDREQ_TIME_SKEW},
      {"300 seconds ahead", build(4, me, 4, {1, 2, 3, 4}, now + 300, server_),
       SIZE_MAX, KRB_OK},
  };
  for (auto &c : cases) {
    msg_dat m{};
    EXPECT_EQ(read(c.msg, server_, client_, m, c.len), c.status) << c.what;
  }
}

// A message with no sealed part would carry its fields in the clear, where
// anyone could write them.
TEST_F(PrivateMessage, FieldsOutsideTheSealedPartAreRefused) {
  // Laid out by hand because build() takes a length of 0 to mean the true one. The data length,
  // address and time are all valid, so the empty sealed part is the only ground for refusal.
  const uint32_t now = static_cast<uint32_t>(plat_time());
  Bytes forged = {4,
                  static_cast<unsigned char>(12 | krb::wire::host_order_bit())};
  Bytes tail(4 + 4 + 1 + 4 + 4);
  unsigned char *p = tail.data();
  const uint32_t zero = 0, l = 4, t = now;
  std::memcpy(p, &zero, 4);  // c_length 0
  std::memcpy(p + 4, &l, 4);
  std::memcpy(p + 8, "\x01\x02\x03\x04", 4);
  p[12] = static_cast<unsigned char>(now / 5000);
  std::memcpy(p + 13, &server_.sin_addr, 4);
  Bytes msg = forged;
  msg.insert(msg.end(), tail.begin(), tail.end());
  msg.insert(msg.end(), reinterpret_cast<const unsigned char *>(&t),
             reinterpret_cast<const unsigned char *>(&t) + 4);
  msg_dat m{};
  EXPECT_EQ(read(msg, server_, client_, m), RDREQ_MODIFIED);
}

TEST_F(PrivateMessage, ClockSkewFromTheWritersClock) {
  plat_set_clock_offset(300);
  Bytes ahead = write({1}, server_, client_);
  plat_set_clock_offset(-301);
  Bytes behind = write({1}, server_, client_);
  // Back to the real clock before reading, so that the offsets act as the writer's error alone.
  plat_set_clock_offset(0);
  msg_dat m{};
  EXPECT_EQ(read(ahead, server_, client_, m), KRB_OK);
  EXPECT_EQ(read(behind, server_, client_, m), RDREQ_TIME_SKEW);
}

TEST_F(PrivateMessage, DebugLineOnlyOnSuccess) {
  krb_debug = 1;
  Bytes msg = write({1}, server_, client_);
  Bytes bad = msg;
  bad[0] = 9;
  msg_dat m{};
  testing::internal::CaptureStdout();
  // The refused message is read first, within the same capture, so any line it printed would spoil
  // the exact match.
  EXPECT_EQ(read(bad, server_, client_, m), RDREQ_BAD_VERSION);
  EXPECT_EQ(read(msg, server_, client_, m), KRB_OK);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out == "\ndelta_t = 0" || out == "\ndelta_t = 1") << out;
}

// Every truncation and every flipped byte of a real message gives a status;
// random bytes never read or write outside what was received.
TEST_F(PrivateMessage, HostileInputGivesAStatus) {
  const Bytes good = write({1, 2, 3, 4, 5, 6, 7, 8, 9}, server_, client_);
  for (std::size_t len = 0; len < good.size(); ++len) {
    Bytes b(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len));
    msg_dat m{};
    EXPECT_NE(read(b, server_, client_, m), KRB_OK) << len;
  }
  // Starts after the header, at the first sealed byte. PCBC carries a changed block into all later
  // ones, and even a flip in the last block garbles the end of the address and the time.
  for (std::size_t i = 6; i < good.size(); ++i) {
    Bytes b = good;
    b[i] ^= 0x01;
    msg_dat m{};
    EXPECT_NE(read(b, server_, client_, m), KRB_OK) << i;
  }
  // The fixed seed makes a failing run repeatable. Version and type are mostly set to accepted
  // values so that the random bytes get past those checks to the length handling. The status is
  // not compared here.
  std::mt19937 rng(20261222);
  for (int k = 0; k < 2000; ++k) {
    Bytes b(rng() % 64);
    for (auto &x : b) x = static_cast<unsigned char>(rng());
    if (b.size() > 1) b[0] = 4;
    if (b.size() > 2) b[1] = 13;
    msg_dat m{};
    read(b, server_, client_, m);
  }
}

}  // namespace
