// The admin protocol's parsers over fuzzed bytes, as parley_admind and its
// clients meet them. First byte: 0 a request's data, 1 a reply's data, 2 a
// stream of frames as the server reads it (each opened with the fixed
// session key, then parsed as a request), 3 the same data sealed first into
// one frame, so that the parsers behind the seal see bytes the fuzzer
// controls.
#include <cstring>
#include <memory>
#include <vector>

#include "channel.h"
#include "fuzz_common.h"
#include "protocol.h"

using namespace parley::fuzz;

namespace {

admind::SessionKeys server, client;

bool init() {
  silence_stdout();
  fix_clock();
  des_cblock session;
  key(Key::session, session);
  server.self = client.peer = server_addr();
  server.peer = client.self = client_addr();
  return server.set_key(session) && client.set_key(session);
}

// What parses must build again to the very same bytes: the layout has one
// form per value.
void request(std::span<const unsigned char> in) {
  admind::Request q;
  if (admind::parse_request(in, q) != krb::Parse::ok) return;
  std::vector<unsigned char> again;
  if (!admind::build_request(q, again) || again.size() != in.size() ||
      std::memcmp(again.data(), in.data(), in.size()) != 0)
    __builtin_trap();
}

void reply(std::span<const unsigned char> in) {
  admind::Reply r;
  if (admind::parse_reply(in, r) != krb::Parse::ok) return;
  std::vector<unsigned char> again;
  if (!admind::build_reply(r, again) || again.size() != in.size() ||
      std::memcmp(again.data(), in.data(), in.size()) != 0)
    __builtin_trap();
}

// Frames one after another, as read_session takes them from its buffer.
void frames(const unsigned char *data, std::size_t size) {
  std::size_t at = 0;
  while (at < size) {
    const long need = admind::frame_size({data + at, size - at});
    if (need <= 0 || static_cast<std::size_t>(need) > size - at) return;
    // Exactly the frame's bytes, so that any read past them is caught.
    const std::size_t n = static_cast<std::size_t>(need) - 4;
    auto buf = std::make_unique<unsigned char[]>(n);
    std::memcpy(buf.get(), data + at + 4, n);
    std::span<unsigned char> body;
    if (admind::open_message(server, {buf.get(), n}, body) == KRB_OK) {
      if (body.data() < buf.get() || body.data() + body.size() > buf.get() + n)
        __builtin_trap();
      request(body);
    }
    at += static_cast<std::size_t>(need);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data,
                                      std::size_t size) {
  static const bool ready = init();
  if (!ready || size < 1) return 0;
  const std::span<const unsigned char> rest(data + 1, size - 1);
  switch (data[0] & 3u) {
    case 0:
      request(rest);
      break;
    case 1:
      reply(rest);
      break;
    case 2:
      frames(rest.data(), rest.size());
      break;
    case 3: {
      std::vector<unsigned char> frame;
      if (admind::seal_frame(client, rest, frame))
        frames(frame.data(), frame.size());
      break;
    }
  }
  return 0;
}
