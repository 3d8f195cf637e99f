// krb_rd_priv over a fuzzed private message, read with the fixed session key
// as the client reads the server's proof. Bit 0 of the first byte: 0 the
// message as received, 1 the sealed form (see fuzz_common.h).
#include <cstring>
#include <memory>

#include "fuzz_common.h"

using namespace parley::fuzz;

namespace {

des_cblock session;
des_schedule sched;

bool init() {
  silence_stdout();
  fix_clock();
  key(Key::session, session);
  return des_key_sched(session, sched) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data,
                                      std::size_t size) {
  static const bool ready = init();
  if (!ready || size < 1) return 0;
  Bytes msg;
  if (data[0] & 1u) {
    krb::wire::Reader in(data + 1, size - 1);
    msg = build_sealed_priv(in);
    if (msg.empty()) return 0;
  } else {
    msg.assign(data + 1, data + size);
  }
  // Exactly the bytes received, so that any read past them is caught.
  auto buf = std::make_unique<unsigned char[]>(msg.size() ? msg.size() : 1);
  if (!msg.empty()) std::memcpy(buf.get(), msg.data(), msg.size());
  const sockaddr_in sender = server_addr(), receiver = client_addr();
  msg_dat m;
  std::memset(&m, 0, sizeof m);
  const int st = krb_rd_priv(buf.get(), static_cast<std::uint32_t>(msg.size()),
                             sched, session, &sender, &receiver, &m);
  if (st == KRB_OK) {
    // The application data lies within the message.
    const unsigned char *end = buf.get() + msg.size();
    if (m.app_data < buf.get() || m.app_data > end ||
        m.app_length > static_cast<std::size_t>(end - m.app_data))
      __builtin_trap();
  }
  return 0;
}
