/*
 * Runs the realm's command-line programs as child processes for the end-to-end tests and writes
 * the configuration that lets them find each other on loopback. RealmFiles comes first, since it
 * writes the services entry that start_kdc reads and may fill in. LiveRealm then creates the
 * database and stash through parley_admin before its KDC is started on them, and login acts as the
 * client. The KDC's port passes between these pieces through the services entry in the environment
 * fixture.
 */
#include "e2e_realm.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "database.h"

namespace parley::test {

// With stem "a" the files are a.db and a.stash; without one, two objects for the same realm in one
// environment share a stash path. The paths read the member realm_, because the parameter has been
// moved from.
LiveRealm::LiveRealm(const EnvFixture &env, std::string realm,
                     std::string address, const std::string &stem)
    : env_(&env),
      realm_(std::move(realm)),
      address_(std::move(address)),
      db_(env.path((stem.empty() ? realm_ : stem) + ".db")),
      stash_(env.path((stem.empty() ? realm_ : stem) + ".stash")) {}

LiveRealm::~LiveRealm() {
  if (kdc_) kdc_->stop();
}

RunResult LiveRealm::admin(const std::vector<std::string> &args,
                           const std::string &stdin_text) const {
  std::vector<std::string> all = {"--database", db_, "--stash", stash_};
  all.insert(all.end(), args.begin(), args.end());
  return run(bin("parley_admin"), all, {.stdin_text = stdin_text});
}

void LiveRealm::create(
    const std::vector<std::pair<std::string, std::string>> &users,
    const std::vector<std::string> &services) const {
  // ASSERT_ leaves only this function, so a failed step skips the remaining principals but the
  // calling test runs on.
  RunResult r = admin({"create-realm", realm_});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto &[name, password] : users) {
    r = admin({"add", "--password-stdin", name}, password + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  for (const auto &name : services) {
    r = admin({"add", "--random-key", name});
    ASSERT_EQ(r.status, 0) << r.err;
  }
}

bool LiveRealm::start_kdc(std::uint16_t port,
                          const std::vector<std::string> &more) {
  if (port == 0) port = env_->service_port("kerberos", "udp");
  std::vector<std::string> args = {
      "--realm", realm_,      "--database", db_,      "--stash",
      stash_,    "--address", address_,     "--port", std::to_string(port)};
  args.insert(args.end(), more.begin(), more.end());
  kdc_ = std::make_unique<Process>(bin("parley_kdc"), args);
  kdc_port_ = wait_for_start_port(*kdc_);
  // Zero means no port was reported. With an entry of 0 the KDC picks a port, which is stored
  // below, so a second KDC on another address gets that same number and must report exactly it.
  if (kdc_port_ == 0 || (port != 0 && kdc_port_ != port)) return false;
  if (port == 0) env_->set_service_port("kerberos", "udp", kdc_port_);
  return true;
}

bool LiveRealm::get(const char *name, const char *instance,
                    kdc::Principal &out) const {
  std::unique_ptr<kdc::Database> db;
  if (kdc::Database::open(db_, stash_, db, nullptr, true) != kdc::DbStatus::ok)
    return false;
  return db->get(name, instance, out) == kdc::DbStatus::ok;
}

bool LiveRealm::key_of(const char *name, const char *instance,
                       des_cblock key) const {
  kdc::Principal p;
  if (!get(name, instance, p)) return false;
  // An array parameter is really a pointer, so sizeof key would not give the key's length. On
  // failure key is left unwritten.
  std::memcpy(key, p.key, 8);
  return true;
}

RealmFiles RealmFiles::write(const EnvFixture &env, const std::string &realm,
                             const std::vector<std::string> &kdc_hosts,
                             const std::string &others) {
  RealmFiles f{&env};
  std::string cnf = realm + "\n";
  for (const auto &h : kdc_hosts) cnf += realm + " " + h + "\n";
  env.write_krb_cnf(cnf + others);
  // Port 0 is a placeholder until the first start_kdc replaces it.
  env.write_services("kerberos 0/udp\n");
  env.write_hosts(std::string(kKdcA) + " kdc-a\n" + kKdcB + " kdc-b\n" +
                  kDeadKdc + " kdc-dead\n");
  return f;
}

std::uint16_t RealmFiles::port() const {
  return env->service_port("kerberos", "udp");
}

RunResult login(const std::string &principal, const std::string &password,
                const std::vector<std::string> &extra_args) {
  std::vector<std::string> args = {"--password-stdin"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  args.push_back(principal);
  return run(bin("parley_login"), args, {.stdin_text = password + "\n"});
}

SilentKdc::SilentKdc(const char *address, std::uint16_t port)
    : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  bound_ =
      fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

SilentKdc::~SilentKdc() {
  if (fd_ >= 0) ::close(fd_);
}

// Drains the queue without blocking, so each call counts only arrivals since the last; empty
// datagrams count too.
int SilentKdc::datagrams() const {
  int n = 0;
  char b[600];
  while (::recv(fd_, b, sizeof b, MSG_DONTWAIT) >= 0) ++n;
  return n;
}

ShortKdcWait::ShortKdcWait() {
  ::setenv("PARLEY_TEST_WAIT_CAP_MS", "200", 1);
}

ShortKdcWait::~ShortKdcWait() {
  ::unsetenv("PARLEY_TEST_WAIT_CAP_MS");
}

}  // namespace parley::test
