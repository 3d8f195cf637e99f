// e2e_realm.h - live realms for the tools' tests: parley_admin makes the
// database, parley_kdc serves it on a loopback address, and the test runs
// parley_login / parley_tickets as processes and the library in-process.
//
// Everything lives in one EnvFixture directory (ETC, TMP and KERBEROS point
// at it, so the processes, which inherit the test's environment, and the
// library in the test see the same krb.cnf, services, hosts, ticket file).
// Every realm's KDC listens on the one kerberos/udp port of the services
// file, each on its own loopback address.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "krb.h"
#include "support/env_fixture.h"
#include "support/process.h"

namespace kdc {
struct Principal;
}

namespace parley::test {

// Loopback addresses and their host names in the hosts file.
inline constexpr char kKdcA[] = "127.0.0.1";
inline constexpr char kKdcB[] = "127.0.0.2";
inline constexpr char kDeadKdc[] = "127.0.0.3";  // nothing listens there

class LiveRealm {
 public:
  // The database files go into env.dir(), named after the realm or after
  // `stem` when given (two databases of one realm name: a KDC and its
  // impostor); nothing runs yet.
  LiveRealm(const EnvFixture &env, std::string realm, std::string address,
            const std::string &stem = {});
  ~LiveRealm();
  LiveRealm(const LiveRealm &) = delete;
  LiveRealm &operator=(const LiveRealm &) = delete;

  const std::string &realm() const { return realm_; }
  // Keeps the principals elsewhere: a PostgreSQL connection string, or
  // another file (the stash stays in env.dir()).
  void set_database(std::string location) { db_ = std::move(location); }
  const std::string &database() const { return db_; }
  const std::string &stash() const { return stash_; }

  // parley_admin with this realm's database and stash in front of `args`.
  RunResult admin(const std::vector<std::string> &args,
                  const std::string &stdin_text = {}) const;
  // create-realm, then each user with its password, each service with a
  // random key; fails the test on any error.
  void create(const std::vector<std::pair<std::string, std::string>> &users,
              const std::vector<std::string> &services = {}) const;

  // Starts parley_kdc on address():port, with `more` arguments, and waits
  // until it serves. Port 0: the kerberos/udp port of the services file,
  // which every KDC of the directory shares; while that is 0 too, a port
  // the kernel chooses, entered there once the KDC has it.
  bool start_kdc(std::uint16_t port = 0,
                 const std::vector<std::string> &more = {});
  Process *kdc() { return kdc_.get(); }
  // The port the KDC last started listens on.
  std::uint16_t kdc_port() const { return kdc_port_; }

  // The key of a principal, read from the database.
  bool key_of(const char *name, const char *instance, des_cblock key) const;
  // The whole row of a principal, read from the database.
  bool get(const char *name, const char *instance, kdc::Principal &out) const;

 private:
  const EnvFixture *env_;
  std::string realm_, address_, db_, stash_;
  std::unique_ptr<Process> kdc_;
  std::uint16_t kdc_port_ = 0;
};

// A directory with one realm configured: krb.cnf naming `realm` and its KDC
// host(s), services with the kerberos port (0 until the first KDC started
// there has one), hosts for the loopback KDCs.
struct RealmFiles {
  const EnvFixture *env = nullptr;
  // The kerberos/udp port of the services file now.
  std::uint16_t port() const;
  // `kdc_hosts` in order for the local realm; `others` lines appended.
  static RealmFiles write(const EnvFixture &env, const std::string &realm,
                          const std::vector<std::string> &kdc_hosts,
                          const std::string &others = {});
};

// parley_login --password-stdin <principal>, with the password on stdin.
RunResult login(const std::string &principal, const std::string &password,
                const std::vector<std::string> &extra_args = {});

// A KDC's address and port held by a socket that reads and never answers.
class SilentKdc {
 public:
  SilentKdc(const char *address, std::uint16_t port);
  ~SilentKdc();
  SilentKdc(const SilentKdc &) = delete;
  SilentKdc &operator=(const SilentKdc &) = delete;
  bool bound() const { return bound_; }
  // The datagrams that have come since the last call.
  int datagrams() const;

 private:
  int fd_;
  bool bound_ = false;
};

// While it lives, every wait for a KDC's reply lasts at most 200 ms, in
// this process, in the PAM module and in the programs it starts (the
// platform's wait cap).
class ShortKdcWait {
 public:
  ShortKdcWait();
  ~ShortKdcWait();
  ShortKdcWait(const ShortKdcWait &) = delete;
  ShortKdcWait &operator=(const ShortKdcWait &) = delete;
};

}  // namespace parley::test
