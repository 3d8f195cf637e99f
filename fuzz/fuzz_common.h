// fuzz_common.h - what the fuzz targets and the corpus generator share: the
// fixed realm, keys, addresses and clock, a scratch directory for the files
// the library reads, and the "sealed" input forms.
//
// A target that meets sealed data offers two forms of input, chosen by bit 0
// of the first byte: the raw bytes as received, or plaintext pieces that the
// target seals under the fixed keys before handing them over. Random bytes
// never decrypt to anything, so only the second form reaches the parsers
// behind the seal (ticket, authenticator, sealed reply part, private message)
// with bytes the fuzzer controls.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "krb.h"
#include "wire.h"

namespace parley::fuzz {

using Bytes = std::vector<unsigned char>;

inline constexpr char kRealm[] = "FUZZ.REALM";
inline constexpr char kOtherRealm[] = "OTHER.REALM";
inline constexpr char kService[] = "parley";
inline constexpr char kInstance[] = "host";
inline constexpr char kClient[] = "joe";
inline constexpr char kVersion[] = "VERSION9";
inline constexpr std::uint32_t kChecksum = 41;
// The clock every target and the generator run at, so that seeds made once
// stay within the 300-second skew for a run of any reasonable length.
inline constexpr std::uint32_t kNow = 1700000000;

enum class Key {
  service,  // parley.host, in the srvtab and the KDC database
  session,  // the session key of every ticket the generator issues
  tgs,      // krbtgt.<kRealm>
  cross,    // krbtgt.<kOtherRealm>, shared with the other realm
  user,     // joe's own key
};
// A fixed key with odd parity (not weak).
void key(Key which, des_cblock out);

// Client 127.0.0.1 port 2000, server 127.0.0.2 port 1000.
sockaddr_in client_addr();
sockaddr_in server_addr();

// Points plat_time at kNow.
void fix_clock();

// A fresh directory under $TMPDIR (or /tmp), made once per process and
// removed at exit; ETC, TMP and KERBEROS point at it. Its kerberos.log is
// /dev/null, so that targets can turn the request tracer on.
const std::string &scratch_dir();
std::string scratch_path(std::string_view name);
// Writes the bytes to the file (created 0600, truncated). False on failure.
bool write_file(const std::string &path, std::span<const unsigned char> bytes);
bool write_file(const std::string &path, std::string_view text);

// Sends standard output to /dev/null: the library's debug lines stay on (so
// their formatting runs on fuzzed data) without flooding the log.
void silence_stdout();

// Zero-pads `plain` to whole blocks and seals it with PCBC under `k`
// (initialisation vector = k); a key the schedule refuses seals under the
// fixed session key instead.
// A service key table of two records: (parley, other, 2, the cross key) and
// (parley, host, 1, the service key), as the targets and the seeds use it.
Bytes srvtab_bytes();

// The one-time set-up of the targets that run the server side of the
// handshake: stdout silenced, the scratch directory, the fixed clock and
// srvtab_bytes() as its service key table.
bool init_server_side();

// krb_recvauth with `options`, the fixed addresses and the scratch key
// table, reading `stream` from a socket pair. With `more_may_come` the
// writing end stays open and the reading end does not block, so a read for
// bytes that are not there fails with EAGAIN; otherwise the writing end is
// shut and a short stream ends in end-of-file. An accepted request is
// forgotten again (the replay cache), so that every input meets the same
// state.
std::int16_t recvauth_on_stream(std::span<const unsigned char> stream,
                                std::int32_t options, bool more_may_come);

Bytes seal(std::span<const unsigned char> plain, const des_cblock k);
// The inverse, for the generator: unseals whole blocks.
Bytes unseal(std::span<const unsigned char> sealed, const des_cblock k);

// The ticket file the generator and the targets use: joe's header and the
// given records, written by the library's own appender.
struct TicketFileRecord {
  std::string service, instance, realm;
  Key session;
  std::int16_t kvno;
  Bytes ticket;
};
bool write_ticket_file(const std::string &path,
                       const std::vector<TicketFileRecord> &creds);

// A ticket for joe@kRealm (address: the client's) for sname.sinst, sealed
// under `k` with the library's builder.
Bytes make_ticket(const char *sname, const char *sinst, Key k);

// An application request in the sealed form:
//   type byte, key version, realm text, then the ticket's plaintext and the
//   authenticator's plaintext, each behind a one-byte length, then a raw
//   tail appended unchanged.
// The ticket is sealed under `ticket_key`; the authenticator under the
// session key that the ticket's plaintext carries (when it parses), else the
// fixed session key. False when the input runs out.
bool build_sealed_request(krb::wire::Reader &in, const des_cblock ticket_key,
                          ktext &out);
// The generator's side: the sealed-form input that build_sealed_request
// turns back into `request` (an application request sealed under
// `ticket_key`), with `tail` appended.
Bytes sealed_form_of_request(const ktext &request, const des_cblock ticket_key,
                             std::span<const unsigned char> tail = {});

// A private message in the sealed form: version, type byte, a signed
// adjustment of c_length, then the plaintext of the sealed part. Sealed under
// the fixed session key. Empty when the input runs out.
Bytes build_sealed_priv(krb::wire::Reader &in);
Bytes sealed_form_of_priv(std::span<const unsigned char> message);

}  // namespace parley::fuzz
