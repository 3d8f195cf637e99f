// env_fixture.h - a throw-away configuration directory for one test.
//
// The constructor makes a fresh directory and points ETC, TMP and KERBEROS
// at it (so krb.cnf, srvtab, services, hosts, the ticket file and the log
// all live there); the destructor restores the three variables as they were
// and removes the directory with everything in it.
//
//   EnvFixture env;
//   env.write_krb_cnf("LAB.REALM\nLAB.REALM kdc1\n");
//   env.write_services("kerberos 7500/udp\nparley 7501/tcp\n");
//   env.write_hosts("127.0.0.1 kdc1.lab.realm kdc1\n");
//   env.path("srvtab");   // <dir>/srvtab
//   env.ticket_file();    // <dir>/tkt<uid>, the library's ticket file name
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "krb.h"

namespace parley::test {

class EnvFixture {
 public:
  EnvFixture();
  ~EnvFixture();
  EnvFixture(const EnvFixture &) = delete;
  EnvFixture &operator=(const EnvFixture &) = delete;

  // The directory itself, without a trailing '/'.
  const std::string &dir() const { return dir_; }
  // <dir>/<name>.
  std::string path(std::string_view name) const;
  // The ticket file name the library uses while this fixture lives.
  std::string ticket_file() const;

  // Writes <dir>/<name> with exactly these bytes and mode; returns the
  // path, or an empty text (and fails the test, ADD_FAILURE) when the file
  // cannot be written.
  std::string write_file(std::string_view name, std::string_view bytes,
                         unsigned mode = 0600) const;
  std::string write_krb_cnf(std::string_view text) const;
  std::string write_services(std::string_view text) const;
  std::string write_hosts(std::string_view text) const;
  // The port of `name`/`proto` in <dir>/services (service_port below).
  std::uint16_t service_port(std::string_view name,
                             std::string_view proto) const;
  void set_service_port(std::string_view name, std::string_view proto,
                        std::uint16_t port) const;
  // Writes the ticket file with these bytes (build them with TicketFileBytes).
  std::string write_ticket_file(std::string_view bytes) const;
  // Writes the ticket file as a login tool does: the principal's header,
  // then these records.
  std::string write_ticket_file(std::string_view pname, std::string_view pinst,
                                const std::vector<credentials> &records) const;

 private:
  struct Saved {
    const char *name;
    bool was_set;
    std::string value;
  };
  std::string dir_;
  Saved saved_[3];
};

// The port of `name`/`proto` in the services file `dir`/services; 0 when it
// has none.
std::uint16_t service_port(const std::string &dir, std::string_view name,
                           std::string_view proto);
// Gives `name`/`proto` in `dir`/services this port: its line is changed, or
// one is added; every other line stays. A server started on port 0 is
// entered so once it says which port it got.
void set_service_port(const std::string &dir, std::string_view name,
                      std::string_view proto, std::uint16_t port);

// Builds ticket-file bytes in the file's layout (integers little-endian):
//   TicketFileBytes().header("alice", "").record("krbtgt", "LAB.REALM",
//       "LAB.REALM", key, 96, 1, ticket_bytes, issue).str()
class TicketFileBytes {
 public:
  TicketFileBytes &header(std::string_view pname, std::string_view pinst);
  TicketFileBytes &record(std::string_view service, std::string_view instance,
                          std::string_view realm, const unsigned char key[8],
                          int16_t lifetime, int16_t kvno,
                          std::string_view ticket, int32_t issue_date);
  // The record of a credential as the library stores it.
  TicketFileBytes &record(const credentials &c);
  // Raw bytes, for malformed files.
  TicketFileBytes &raw(std::string_view bytes);
  // Overwrites the bytes (they hold session keys) and empties them.
  void wipe();
  const std::string &str() const { return bytes_; }

 private:
  void text(std::string_view s);
  void le(uint32_t v, int n);
  std::string bytes_;
};

}  // namespace parley::test
