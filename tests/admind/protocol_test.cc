// The admin protocol's layouts and sealed frames, as pure functions: what a
// round trip keeps, and which bytes the parsers refuse.
#include "protocol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "channel.h"
#include "database.h"

namespace admind {
namespace {

// Builds and parses admin messages in memory, then seals and opens frames between two in-process
// ends, with no socket or server. The two sample messages are the valid baseline: the round-trip
// tests compare their fields, and later tests cut, lengthen or patch the built bytes to see them
// refused. Some of those patches use offsets worked out from the sample request's strings, so
// changing a string here moves them. The channel tests start from Ends, whose two sets of session
// keys share one key and mirror each other's addresses.
Request sample_request() {
  Request q;
  q.op = Op::add;
  q.seq = 7;
  q.nonce = 0xdeadbeef;
  std::strcpy(q.name, "bob");
  std::strcpy(q.instance, "admin");
  q.key = KeyKind::password;
  std::strcpy(q.password, "a long password");
  q.attributes.set = Attributes::kMaxLife | Attributes::kService;
  q.attributes.max_life = 12;
  q.attributes.service = true;
  return q;
}

Reply sample_reply() {
  Reply r;
  r.op = Op::extract;
  r.seq = 3;
  r.more = true;
  Entry e;
  std::strcpy(e.name, "parley");
  std::strcpy(e.instance, "host");
  e.kvno = 4;
  e.max_life = 96;
  e.expiry = 0x7fffffff;
  e.attributes = 1;
  r.entries.push_back(e);
  r.has_key = true;
  // The key bytes are 1 to 8, all different, so the round trip's check that key[7] is 8 would
  // notice a shifted or shortened copy.
  for (int i = 0; i < 8; ++i) r.key[i] = static_cast<unsigned char>(i + 1);
  std::strcpy(r.realm, "LAB.REALM");
  return r;
}

TEST(AdminProtocol, RequestRoundTrip) {
  std::vector<unsigned char> bytes;
  ASSERT_TRUE(build_request(sample_request(), bytes));
  Request q;
  ASSERT_EQ(parse_request(bytes, q), krb::Parse::ok);
  EXPECT_EQ(q.op, Op::add);
  EXPECT_EQ(q.seq, 7u);
  EXPECT_EQ(q.nonce, 0xdeadbeefu);
  EXPECT_STREQ(q.name, "bob");
  EXPECT_STREQ(q.instance, "admin");
  EXPECT_EQ(q.key, KeyKind::password);
  EXPECT_STREQ(q.password, "a long password");
  EXPECT_EQ(q.attributes.set, Attributes::kMaxLife | Attributes::kService);
  EXPECT_EQ(q.attributes.max_life, 12);
  EXPECT_TRUE(q.attributes.service);
  // Integers are big-endian whatever the host: the sequence number follows
  // the version and the op.
  EXPECT_EQ(bytes[0], kProtocolVersion);
  EXPECT_EQ(bytes[1], 2);
  EXPECT_EQ(bytes[5], 7);
  EXPECT_FALSE(q.ask_only);

  // "May I": the operation's byte with bit 7 set, the rest as it was.
  Request ask = sample_request();
  ask.ask_only = true;
  std::vector<unsigned char> asked;
  ASSERT_TRUE(build_request(ask, asked));
  EXPECT_EQ(asked[1], 0x82);
  ASSERT_EQ(parse_request(asked, q), krb::Parse::ok);
  EXPECT_TRUE(q.ask_only);
  EXPECT_EQ(q.op, Op::add);
  asked[1] = 0x80;  // no operation to ask about
  EXPECT_NE(parse_request(asked, q), krb::Parse::ok);
}

TEST(AdminProtocol, ReplyRoundTrip) {
  std::vector<unsigned char> bytes;
  ASSERT_TRUE(build_reply(sample_reply(), bytes));
  Reply r;
  ASSERT_EQ(parse_reply(bytes, r), krb::Parse::ok);
  EXPECT_EQ(r.op, Op::extract);
  EXPECT_EQ(r.seq, 3u);
  EXPECT_TRUE(r.more);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_STREQ(r.entries[0].name, "parley");
  EXPECT_STREQ(r.entries[0].instance, "host");
  EXPECT_EQ(r.entries[0].kvno, 4);
  EXPECT_EQ(r.entries[0].expiry, 0x7fffffffu);
  ASSERT_TRUE(r.has_key);
  EXPECT_EQ(r.key[7], 8);
  EXPECT_STREQ(r.realm, "LAB.REALM");
}

// Every cut of a valid message, and every message with a byte more, is
// refused: the parsers read exactly what they were given.
TEST(AdminProtocol, TruncatedOrLongerMessagesRefused) {
  std::vector<unsigned char> q, r;
  ASSERT_TRUE(build_request(sample_request(), q));
  ASSERT_TRUE(build_reply(sample_reply(), r));
  Request qq;
  Reply rr;
  // The cuts run from the empty message up to one byte short of the whole.
  for (std::size_t n = 0; n < q.size(); ++n)
    EXPECT_EQ(parse_request({q.data(), n}, qq), krb::Parse::malformed) << n;
  for (std::size_t n = 0; n < r.size(); ++n)
    EXPECT_EQ(parse_reply({r.data(), n}, rr), krb::Parse::malformed) << n;
  q.push_back(0);
  r.push_back(0);
  EXPECT_EQ(parse_request(q, qq), krb::Parse::malformed);
  EXPECT_EQ(parse_reply(r, rr), krb::Parse::malformed);
}

TEST(AdminProtocol, FieldValuesOutOfRangeRefused) {
  std::vector<unsigned char> good;
  ASSERT_TRUE(build_request(sample_request(), good));
  const std::size_t key_at = 2 + 4 + 4 + 4 + 6;  // bob\0 admin\0
  const std::size_t attr_at = key_at + 1 + 16;   // the password and its NUL
  constexpr krb::Parse kMalformed = krb::Parse::malformed;
  struct Case {
    const char *what;
    std::size_t at;
    unsigned char value;
    krb::Parse expect;
  } cases[] = {
      {"version", 0, 2, krb::Parse::bad_version},
      {"op 0", 1, 0, kMalformed},
      {"op 8, one past the last", 1, 8, kMalformed},
      {"op 8 asked only", 1, 0x88, kMalformed},
      {"op 9", 1, 9, kMalformed},
      {"key kind", key_at, 3, kMalformed},
      {"password without a password key", key_at, 0, kMalformed},
      {"attribute flags", attr_at, 8, kMalformed},
      {"service flag", attr_at + 6, 2, kMalformed},
  };
  for (const Case &c : cases) {
    std::vector<unsigned char> bad = good;
    bad[c.at] = c.value;
    Request q;
    EXPECT_EQ(parse_request(bad, q), c.expect) << c.what;
  }
  // The key kind one past the last, where no password stands in the way;
  // the last itself is taken.
  Request keyless = sample_request();
  keyless.key = KeyKind::none;
  keyless.password[0] = '\0';
  std::vector<unsigned char> bytes;
  ASSERT_TRUE(build_request(keyless, bytes));
  Request q;
  bytes[key_at] = static_cast<unsigned char>(KeyKind::random);
  EXPECT_EQ(parse_request(bytes, q), krb::Parse::ok);
  bytes[key_at] = static_cast<unsigned char>(KeyKind::random) + 1;
  EXPECT_EQ(parse_request(bytes, q), kMalformed);

  Reply r;
  r.op = Op::list;
  r.status = Status::denied;
  set_reason(r, "line one\nline two\x1b");
  EXPECT_STREQ(r.reason, "line one?line two?");
  bytes.clear();
  ASSERT_TRUE(build_reply(r, bytes));
  bytes[7] = '\n';  // the reason's first character
  Reply back;
  EXPECT_EQ(parse_reply(bytes, back), krb::Parse::malformed);

  // A listing of a whole chunk is read; one entry more is refused, however
  // well formed the entries are.
  Reply chunk;
  chunk.op = Op::list;
  chunk.entries.resize(kListChunk);
  for (Entry &e : chunk.entries) std::strcpy(e.name, "a");
  ASSERT_TRUE(build_reply(chunk, bytes));
  ASSERT_EQ(parse_reply(bytes, back), krb::Parse::ok);
  EXPECT_EQ(back.entries.size(), kListChunk);
  // version, op, seq, status, the empty reason, more: then the count, then
  // entries of 13 bytes each ("a", "", five fields), then has_key.
  constexpr std::size_t count_at = 1 + 1 + 4 + 1 + 1 + 1, entry = 13;
  ASSERT_EQ(bytes.size(), count_at + 2 + kListChunk * entry + 1);
  const std::vector<unsigned char> one(bytes.begin() + count_at + 2,
                                       bytes.begin() + count_at + 2 + entry);
  bytes.insert(bytes.end() - 1, one.begin(), one.end());
  bytes[count_at] = static_cast<unsigned char>((kListChunk + 1) >> 8);
  bytes[count_at + 1] = static_cast<unsigned char>((kListChunk + 1) & 0xff);
  EXPECT_EQ(parse_reply(bytes, back), krb::Parse::malformed);
}

TEST(AdminProtocol, BuildersRefuseWhatDoesNotFit) {
  Request q = sample_request();
  std::memset(q.name, 'x', sizeof q.name);  // no NUL within the field
  std::vector<unsigned char> out;
  EXPECT_FALSE(build_request(q, out));
  Reply r;
  // One entry over the limit is enough for the whole reply to be refused rather than cut to fit.
  r.entries.resize(kListChunk + 1);
  EXPECT_FALSE(build_reply(r, out));
  Reply bad_reason;
  // Written straight into the field, past set_reason, so that the builder's own check meets the
  // newline.
  std::strcpy(bad_reason.reason, "two\nlines");
  EXPECT_FALSE(build_reply(bad_reason, out));
}

// Takes the port in host order and the address as dotted IPv4 text. The result of inet_pton is not
// checked, so text it cannot read leaves the address zero.
sockaddr_in address(const char *ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Two ends of one connection: the client at 127.0.0.1:40000, the server at
// 127.0.0.1:7551, with one session key.
struct Ends {
  SessionKeys client, server;
  Ends() {
    des_cblock key;
    // GoogleTest's ASSERT macros cannot be used in a constructor, so a failed step here is
    // recorded and the test carries on.
    EXPECT_EQ(kdc::random_key(key), kdc::DbStatus::ok);
    EXPECT_TRUE(client.set_key(key));
    EXPECT_TRUE(server.set_key(key));
    krb_debug = 0;
    // Each end's self is the other's peer. Both share one IP address, so only the ports tell the
    // two apart.
    client.self = server.peer = address("127.0.0.1", 40000);
    client.peer = server.self = address("127.0.0.1", 7551);
  }
};

TEST(AdminChannel, FramesOpenOnlyAtTheirPeer) {
  Ends e;
  const unsigned char data[] = {1, 2, 3, 4, 5};
  std::vector<unsigned char> frame;
  ASSERT_TRUE(seal_frame(e.client, data, frame));
  ASSERT_EQ(frame_size(frame), static_cast<long>(frame.size()));

  // open_message gets a writable span, so each attempt works on a fresh copy and the sealed frame
  // stays intact. The first 4 bytes are the length prefix, which is not part of the message.
  std::vector<unsigned char> copy = frame;
  std::span<unsigned char> got;
  ASSERT_EQ(open_message(e.server, {copy.data() + 4, copy.size() - 4}, got),
            KRB_OK);
  ASSERT_EQ(got.size(), sizeof data);
  EXPECT_EQ(std::memcmp(got.data(), data, sizeof data), 0);

  // Played back to its writer, it is refused (the direction rule).
  copy = frame;
  EXPECT_NE(open_message(e.client, {copy.data() + 4, copy.size() - 4}, got),
            KRB_OK);
  // Any sealed byte altered: refused.
  for (std::size_t i = 4 + 6; i < frame.size(); ++i) {
    copy = frame;
    copy[i] ^= 0x01;
    EXPECT_NE(open_message(e.server, {copy.data() + 4, copy.size() - 4}, got),
              KRB_OK)
        << i;
  }
  // Sealed by a writer claiming another address.
  Ends other;
  // Ends made its own random key, so e's key and schedule are copied over it. With the keys equal,
  // the refusal below comes from the changed address and not from a failed decryption.
  std::memcpy(other.client.key, e.client.key, 8);
  std::memcpy(other.client.schedule, e.client.schedule,
              sizeof other.client.schedule);
  other.client.self = address("127.0.0.2", 40000);
  std::vector<unsigned char> foreign;
  ASSERT_TRUE(seal_frame(other.client, data, foreign));
  EXPECT_EQ(
      open_message(e.server, {foreign.data() + 4, foreign.size() - 4}, got),
      RDREQ_MODIFIED);
}

TEST(AdminChannel, FrameSize) {
  const unsigned char none[] = {0, 0, 0};
  const unsigned char zero[] = {0, 0, 0, 0};
  const unsigned char ten[] = {0, 0, 0, 10, 9};
  const unsigned char huge[] = {0, 1, 0, 1};  // kMaxFrame + 1
  // Three bytes cannot hold the 4-byte length, so the answer is 0, while a length of zero or above
  // the limit gives -1. A length of 10 gives 14, prefix included, even though just one body byte
  // is there.
  EXPECT_EQ(frame_size(none), 0);
  EXPECT_EQ(frame_size(zero), -1);
  EXPECT_EQ(frame_size(ten), 14);
  EXPECT_EQ(frame_size(huge), -1);
  // The payload alone is already kMaxFrame bytes, so what sealing adds takes it over the limit.
  std::vector<unsigned char> big(kMaxFrame, 0), out;
  Ends e;
  EXPECT_FALSE(seal_frame(e.client, big, out));
}

}  // namespace
}  // namespace admind
