// admin_realm.h - a live realm with its admin server for the tests of
// parley_admind and its clients: parley_admin makes the database, parley_kdc
// and parley_admind serve it on 127.0.0.1, and the test runs parley_passwd
// and parley_admin --remote as processes, or the admin client in-process.
//
// Each server is started on a port the kernel chooses, and its services
// entry (port 0 until then) is changed to it, so every client finds it
// there. krb.cnf names kdc-a (127.0.0.1) as the realm's KDC and, with the
// third word "admin", as its admin server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "admin_client.h"
#include "realm/e2e_realm.h"
#include "support/env_fixture.h"
#include "support/process.h"

namespace parley::test {

inline constexpr char kAdminRealm[] = "LAB.REALM";

// The ports of the realm's services file now: kerberos/udp,
// parley-admin/tcp and parley/tcp (0 until a server got one).
std::uint16_t admin_test_kdc_port();
std::uint16_t admin_test_admin_port();
std::uint16_t admin_test_parley_port();

// Waits for the start line of `admind` (on its standard error, or in `log`)
// and enters the port it names as parley-admin/tcp in the services file.
// The port, or 0 when it did not start.
std::uint16_t admind_started(Process &admind, const std::string &log = {});

class AdminRealm {
 public:
  // Writes krb.cnf, services and hosts into env's directory and, with
  // `create`, creates the realm with `users` (name[.instance], password)
  // and `services` (random keys); the ACL file holds `acl`. Nothing runs
  // yet.
  AdminRealm(const EnvFixture &env,
             const std::vector<std::pair<std::string, std::string>> &users,
             const std::vector<std::string> &services, const std::string &acl,
             bool create = true);
  ~AdminRealm();

  LiveRealm &realm() { return realm_; }
  const std::string &acl_path() const { return acl_; }

  // Starts parley_kdc and parley_admind and waits until both serve.
  bool start();
  // parley_admind's arguments in start(): the database, the stash, the
  // address and the ACL, for a test that starts it its own way.
  std::vector<std::string> admind_args() const;
  Process *admind() { return admind_.get(); }

  // "127.0.0.1:<port>", for --server and --remote.
  std::string server() const;

  // The key version of a principal in the database (0 when unknown).
  int kvno(const char *name, const char *instance) const;

 private:
  const EnvFixture &env_;
  LiveRealm realm_;
  std::string acl_;
  std::unique_ptr<Process> admind_;
};

// An authenticated admin connection of the test process itself.
struct AdminSession {
  admind::AdminTicket ticket;
  admind::AdminConnection conn;
};

// Gets the admin ticket as name.instance with `password` and connects to
// the realm's admin server.
admind::ClientResult open_session(const char *name, const char *instance,
                                  const char *password, AdminSession &s);

// Seals `q` as the request of `s` with sequence number `seq` would be
// sealed (the connection's nonce and keys), without sending it.
std::vector<unsigned char> sealed_request(const AdminSession &s,
                                          admind::Request q, std::uint32_t seq);

// Reads one reply frame from `fd` and opens it with `keys`. False when the
// connection closed or the reply does not open and parse.
bool read_reply(int fd, const admind::SessionKeys &keys, admind::Reply &r);

// parley_admin --remote <server> --principal <admin> with the admin's
// password on the first line of standard input, then `more_stdin`.
RunResult admin_remote(const AdminRealm &realm, const std::string &admin,
                       const std::string &password,
                       const std::vector<std::string> &args,
                       const std::string &more_stdin = {});

// parley_passwd --password-stdin [--server ...] principal.
RunResult passwd(const std::string &principal, const std::string &old_password,
                 const std::string &new_password,
                 const std::vector<std::string> &extra_args = {});

}  // namespace parley::test
