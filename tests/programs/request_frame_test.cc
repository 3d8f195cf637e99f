// How much of a framed request the server waits for before the handshake
// runs: never less than the handshake reads before it answers (or it would
// wait on the client), never more (or a refusal would wait for bytes that
// no client sends).
#include "frame.h"

#include <gtest/gtest.h>

#include <string>

#include "realm_fixture.h"

namespace parley::test {
namespace {

using krb::frame_need;

TEST(RequestFrame, WaitsForExactlyWhatTheHandshakeReads) {
  const std::string head = frame("VERSION9", 100);
  const struct {
    const char *what;
    std::string bytes;
    bool ready;
    std::size_t wait_for;
  } cases[] = {
      {"nothing yet", "", false, 8},
      {"part of the protocol version", "AUTHV0", false, 8},
      {"the protocol version", "AUTHV0.1", false, 20},
      {"part of the header", head.substr(0, 19), false, 20},
      {"the header", head, false, 120},
      {"one byte short", head + std::string(99, 'r'), false, 120},
      {"the whole request", head + std::string(100, 'r'), true, 0},
      {"more than the request", head + std::string(140, 'r'), true, 0},
      // Decided by what has come: refused without waiting for more.
      {"the old form", "123 abcd", true, 0},
      {"another protocol version", "AUTHV0.2VERSION9", true, 0},
      {"length 0", frame("VERSION9", 0), true, 0},
      {"length 1251", frame("VERSION9", 1251), true, 0},
      {"negative in 16 bits", frame("VERSION9", 0x8000), true, 0},
      // The handshake keeps the low 16 bits.
      {"length 1250", frame("VERSION9", 1250), false, 1270},
      {"high bits set", frame("VERSION9", 0x12340010), false, 36},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const auto need = frame_need(std::span<const unsigned char>(
        reinterpret_cast<const unsigned char *>(c.bytes.data()),
        c.bytes.size()));
    EXPECT_EQ(need.ready, c.ready);
    if (!c.ready) {
      EXPECT_EQ(need.bytes, c.wait_for);
    }
  }
}

}  // namespace
}  // namespace parley::test
