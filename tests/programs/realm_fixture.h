// realm_fixture.h - a throw-away realm for running parley_c and parley_s on
// loopback: an EnvFixture directory (ETC, TMP and KERBEROS point at it, for
// this test process and the programs it starts) holding krb.cnf, services
// (parley on the port of the server last started), hosts and the srvtab, and
// the ticket file written as a login tool and a KDC would have left it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "krb.h"
#include "support/env_fixture.h"
#include "support/process.h"

namespace parley::test {

inline constexpr char kRealm[] = "TEST.REALM";
// The client is started with the alias; the resolver's official name is the
// long mixed-case one, and the handshake reduces it to the instance.
inline constexpr char kHostAlias[] = "parleyhost";
inline constexpr char kHostOfficial[] = "Parley-Host.Example.Test";
inline constexpr char kInstance[] = "parley-host";

// Odd parity, not weak.
inline constexpr des_cblock kServiceKey = {0x01, 0x23, 0x45, 0x67,
                                           0x89, 0xab, 0xcd, 0xef};
inline constexpr des_cblock kSessionKey = {0xfe, 0xdc, 0xba, 0x98,
                                           0x76, 0x54, 0x32, 0x10};

// What the service ticket in the ticket file says.
struct ServiceTicketFields {
  std::string pname = "alice";
  std::string pinst;
  std::string prealm = kRealm;
  std::uint32_t address = 0x0100007f;  // 127.0.0.1 in network order
  std::uint8_t life = 96;
  std::int64_t issued_ago = 0;  // seconds before now
  std::string sinst = kInstance;
};

class RealmFixture {
 public:
  RealmFixture();

  const std::string &dir() const { return env_.dir(); }
  std::uint16_t port() const { return port_; }

  // Writes $TMP/tkt<uid>: the header with the ticket's principal, then one
  // record holding the parley ticket sealed under kServiceKey.
  void write_ticket_file(const ServiceTicketFields &t = {});
  // Writes $TMP/tkt<uid> with the principal pname.pinst and these records.
  void write_ticket_file(const std::string &pname, const std::string &pinst,
                         const std::vector<credentials> &records);
  // Writes $ETC/services: parley on `port`, which port() then returns.
  void set_port(std::uint16_t port);
  // Writes $ETC/services: parley on port() and kerberos on `kdc_port`.
  void set_kdc_port(std::uint16_t kdc_port);
  // Writes $ETC/services: only `parley` on port() when `with_parley`.
  void write_services(bool with_parley);

  // Starts parley_s (the built one unless `program` names another) on a
  // port the kernel chooses, or on port() again with `same_port`, and waits
  // until it listens; port() and $ETC/services then name its port.
  Process start_server(const std::vector<std::string> &extra_env = {},
                       const std::string &program = {}, bool same_port = false);
  RunResult run_client(const std::vector<std::string> &args,
                       std::chrono::milliseconds limit = 10s);

 private:
  EnvFixture env_;
  std::uint16_t port_ = 0;
  std::uint16_t kdc_port_ = 9;  // nothing answers there
};

// A connection to 127.0.0.1:port from the test itself, for clients that
// misbehave on purpose.
class RawClient {
 public:
  // Not connected when the connection is not made within `limit`.
  explicit RawClient(std::uint16_t port, std::chrono::milliseconds limit = 5s);
  ~RawClient();
  bool connected() const { return fd_ >= 0; }
  bool send_all(const std::string &bytes);
  // Everything until the peer closes, or until `limit` passes.
  std::string read_all(std::chrono::milliseconds limit = 5s);
  // Ends the sending half: the server sees the end of the stream.
  void shut_sending();
  int fd() const { return fd_; }
  // Closes with a reset instead of an orderly close.
  void reset();
  void close();

 private:
  int fd_ = -1;
};

// The framed request header: "AUTHV0.1", the 8-byte version, the length.
std::string frame(const std::string &version8, std::uint32_t length);

// The framed request that parley_c would send, built in this process from
// the fixture's ticket file.
std::string good_frame(std::uint32_t checksum);

// Sends `bytes` on a new connection, shuts the sending half (so the server
// sees the end of what it gets instead of waiting for more) and reads until
// the server closes or `limit` passes.
std::string exchange(std::uint16_t port, const std::string &bytes,
                     std::chrono::milliseconds limit = 5s);

// One good handshake over a raw connection, answered within `limit`: the
// proof's length (30), the proof, then the server's text naming the checksum.
void expect_served(std::uint16_t port, const std::string &frame_bytes,
                   std::uint32_t checksum,
                   std::chrono::milliseconds limit = 5s);

// A field of /proc/<pid>/status, in kB; -1 when it cannot be read.
long status_kb(pid_t pid, const std::string &field);
// The number of descriptors the process holds open.
int open_descriptors(pid_t pid);

}  // namespace parley::test
