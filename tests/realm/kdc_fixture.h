// kdc_fixture.h - parley_kdc as a process for its own tests: a realm
// database in a throw-away directory that holds alice (password "pw"), and
// the daemon started on 127.0.0.1 at a UDP port the kernel chooses.
//
//   AliceKdc kdc;                          // started; check ok()
//   ktext req = kdc.initial_request();     // alice asks for krbtgt.<realm>
//   int n = exchange(kdc.port(), req.dat, req.length, answer, sizeof answer);
//   auto result = kdc.process().stop();    // its log is on result.err
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "krb.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace parley::test {

inline constexpr char kAlicePassword[] = "pw";

// The database and stash of `realm`, holding krbtgt.<realm> and alice.
class AliceRealm {
 public:
  explicit AliceRealm(std::string realm = "PROC.TEST");

  const std::string &realm() const { return realm_; }
  const TempDir &dir() const { return dir_; }
  std::string database() const { return dir_ / "kdc.db"; }
  std::string stash() const { return dir_ / "kdc.stash"; }

  // parley_kdc's arguments for this realm on 127.0.0.1 at `port` (0: the
  // kernel's choice), then `extra`.
  std::vector<std::string> args(
      std::uint16_t port, const std::vector<std::string> &extra = {}) const;
  // `name`'s initial request for krbtgt.<realm>: lifetime 12, time `time`.
  ktext initial_request(const char *name = "alice",
                        std::uint32_t time = 1234) const;

 private:
  std::string realm_;
  TempDir dir_;
};

// AliceRealm served by parley_kdc (with `extra` arguments; ETC and KERBEROS
// point at the directory), logging on standard error or, with `log_file`,
// to log(). ok() once it serves: its start line, which names port(), has
// appeared in its log.
class AliceKdc : public AliceRealm {
 public:
  explicit AliceKdc(const std::vector<std::string> &extra = {},
                    bool log_file = false, std::string realm = "PROC.TEST");
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  std::string log() const { return dir() / "kdc.log"; }
  Process &process() { return *process_; }

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
  bool ok_ = false;
};

// Sends `req` to 127.0.0.1:port and waits up to `wait` for one answer, up
// to `tries` times. The answer's length, or -1.
int exchange(std::uint16_t port, const unsigned char *req, std::size_t len,
             unsigned char *answer, std::size_t cap, int tries = 10,
             std::chrono::milliseconds wait = std::chrono::milliseconds(300));

}  // namespace parley::test
