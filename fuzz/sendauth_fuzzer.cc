// krb_sendauth's reading of the server's answer: the client side of a
// mutual handshake sends its request (built from the service ticket in a
// ticket file in the scratch directory) into a socket pair whose peer end
// already holds the fuzzed answer.
//
// Bit 0 of the first byte: 0 the answer as received; 1 the sealed form: a
// signed adjustment of the 4-byte reply length, then a private message in the
// sealed form of fuzz_common.h, sealed under the ticket's session key.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "fuzz_common.h"
#include "wire.h"

using namespace parley::fuzz;

namespace {

bool init() {
  silence_stdout();
  scratch_dir();
  fix_clock();
  return write_file(scratch_path("krb.cnf"),
                    std::string(kRealm) + "\n" + kRealm + " kdc1\n") &&
         write_ticket_file(tkt_string(),
                           {{kService, kInstance, kRealm, Key::session, 1,
                             make_ticket(kService, kInstance, Key::service)}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data,
                                      std::size_t size) {
  static const bool ready = init();
  if (!ready || size < 1) return 0;
  Bytes answer;
  if (data[0] & 1u) {
    krb::wire::Reader in(data + 1, size - 1);
    std::uint8_t adjust = 0;
    if (!in.u8(adjust)) return 0;
    Bytes msg = build_sealed_priv(in);
    if (msg.empty()) return 0;
    answer.resize(4);
    krb::wire::store_be32(
        answer.data(),
        static_cast<std::uint32_t>(msg.size()) +
            static_cast<std::uint32_t>(static_cast<std::int8_t>(adjust)));
    answer.insert(answer.end(), msg.begin(), msg.end());
  } else {
    answer.assign(data + 1, data + size);
  }

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  std::size_t done = 0;
  while (done < answer.size()) {
    ssize_t n = write(sv[1], answer.data() + done, answer.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  shutdown(sv[1], SHUT_WR);

  ktext ticket;
  msg_dat msg;
  credentials cred;
  des_schedule sched;
  const sockaddr_in laddr = client_addr(), faddr = server_addr();
  krb_sendauth(AUTHOPT_MUTUAL | AUTHOPT_NO_CANON, sv[0], &ticket, kService,
               kInstance, kRealm, kChecksum, &msg, &cred, sched, &laddr, &faddr,
               kVersion);
  close(sv[0]);
  close(sv[1]);
  return 0;
}
