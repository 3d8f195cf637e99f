/*
 * Builds a live test realm from files and server processes, and gives tests an in-process admin
 * client and helpers that run the command-line clients. The services file in ETC is the shared
 * state: a server's port is written there once it has started, and later lookups read it back. An
 * AdminRealm must therefore be constructed before start(), and start() must succeed before
 * server() or open_session() can reach the admin server.
 */
#include "admin_realm.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "channel.h"
#include "database.h"
#include "protocol.h"

namespace parley::test {

namespace {

// The realm's directory: ETC, set by the test's EnvFixture.
std::string etc_dir() {
  const char *etc = std::getenv("ETC");
  return etc ? etc : "";
}

}  // namespace

// Looked up anew on every call, so the answer follows changes to the services file or to ETC.
std::uint16_t admin_test_kdc_port() {
  return service_port(etc_dir(), "kerberos", "udp");
}

std::uint16_t admin_test_admin_port() {
  return service_port(etc_dir(), "parley-admin", "tcp");
}

std::uint16_t admin_test_parley_port() {
  return service_port(etc_dir(), "parley", "tcp");
}

// The entry is changed only for a nonzero port, so a failed start leaves the services file as it
// was.
std::uint16_t admind_started(Process &admind, const std::string &log) {
  const std::uint16_t port = wait_for_start_port(admind, 10s, log);
  if (port != 0) set_service_port(etc_dir(), "parley-admin", "tcp", port);
  return port;
}

AdminRealm::AdminRealm(
    const EnvFixture &env,
    const std::vector<std::pair<std::string, std::string>> &users,
    const std::vector<std::string> &services, const std::string &acl,
    bool create)
    : env_(env), realm_(env, kAdminRealm, kKdcA), acl_(env.path("admin.acl")) {
  // Gives two lines, "LAB.REALM" and "LAB.REALM kdc-a admin".
  env.write_krb_cnf(std::string(kAdminRealm) + "\n" + kAdminRealm +
                    " kdc-a admin\n");
  // Port 0: each server is given one by the kernel as it starts, and the
  // line is then changed to it.
  env.write_services("kerberos 0/udp\nparley-admin 0/tcp\nparley 0/tcp\n");
  env.write_hosts(std::string(kKdcA) + " kdc-a\n");
  env.write_file("admin.acl", acl, 0600);
  // Comes last, so the configuration files are already in place when the realm is created.
  if (create) realm_.create(users, services);
}

// admind_ is null if start() never got as far as launching it. This body runs before the members
// are destroyed, so the admin server stops while realm_ still exists.
AdminRealm::~AdminRealm() {
  if (admind_) admind_->stop();
}

bool AdminRealm::start() {
  if (!realm_.start_kdc()) return false;
  // Stored before the wait, so a test can still read the process's output through admind() when
  // the start fails.
  admind_ = std::make_unique<Process>(bin("parley_admind"), admind_args());
  return admind_started(*admind_) != 0;
}

std::vector<std::string> AdminRealm::admind_args() const {
  return {
      "--database", realm_.database(), "--stash", realm_.stash(), "--address",
      kKdcA,        "--acl",           acl_};
}

std::string AdminRealm::server() const {
  return std::string(kKdcA) + ":" + std::to_string(admin_test_admin_port());
}

// Opens the database afresh on each call. A 0 can also mean that the database did not open, not
// just that the principal is unknown.
int AdminRealm::kvno(const char *name, const char *instance) const {
  std::unique_ptr<kdc::Database> db;
  if (kdc::Database::open(realm_.database(), realm_.stash(), db, nullptr,
                          true) != kdc::DbStatus::ok)
    return 0;
  kdc::Principal p;
  if (db->get(name, instance, p) != kdc::DbStatus::ok) return 0;
  return p.kvno;
}

// Each step runs only if the one before succeeded, so the result is that of the first failure, and
// s may then be partly filled.
admind::ClientResult open_session(const char *name, const char *instance,
                                  const char *password, AdminSession &s) {
  admind::ServerAddress where;
  admind::ClientResult r = admind::find_admin_server(kAdminRealm, {}, where);
  if (r.ok())
    r = admind::get_admin_ticket(name, instance, kAdminRealm, password,
                                 s.ticket);
  if (r.ok()) r = s.conn.open(where, 5000);
  if (r.ok()) r = s.conn.authenticate(s.ticket);
  return r;
}

std::vector<unsigned char> sealed_request(const AdminSession &s,
                                          admind::Request q,
                                          std::uint32_t seq) {
  // q is a copy: the caller's request keeps its own sequence number and nonce.
  q.seq = seq;
  q.nonce = s.conn.nonce();
  std::vector<unsigned char> plain, frame;
  EXPECT_TRUE(admind::build_request(q, plain));
  EXPECT_TRUE(admind::seal_frame(s.conn.keys(), plain, frame));
  return frame;
}

bool read_reply(int fd, const admind::SessionKeys &keys, admind::Reply &r) {
  unsigned char head[4];
  if (::recv(fd, head, 4, MSG_WAITALL) != 4) return false;
  const long n = admind::frame_size({head, 4});
  // The size counts the 4 header bytes: 20 leaves 16 to read. Rejecting 4 or less also keeps the
  // subtraction below from wrapping round.
  if (n <= 4) return false;
  std::vector<unsigned char> message(static_cast<std::size_t>(n) - 4);
  if (::recv(fd, message.data(), message.size(), MSG_WAITALL) !=
      static_cast<ssize_t>(message.size()))
    return false;
  // A view that owns no bytes; it is parsed only after the message has opened.
  std::span<unsigned char> data;
  return admind::open_message(keys, message, data) == KRB_OK &&
         admind::parse_reply(data, r) == krb::Parse::ok;
}

RunResult admin_remote(const AdminRealm &realm, const std::string &admin,
                       const std::string &password,
                       const std::vector<std::string> &args,
                       const std::string &more_stdin) {
  std::vector<std::string> all = {"--remote", realm.server(), "--principal",
                                  admin, "--admin-password-stdin"};
  // args starts with the subcommand, so the connection options stand before it.
  all.insert(all.end(), args.begin(), args.end());
  return run(bin("parley_admin"), all,
             {.stdin_text = password + "\n" + more_stdin});
}

RunResult passwd(const std::string &principal, const std::string &old_password,
                 const std::string &new_password,
                 const std::vector<std::string> &extra_args) {
  std::vector<std::string> args = {"--password-stdin"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  // The principal goes after any extra options, as the last argument.
  args.push_back(principal);
  return run(bin("parley_passwd"), args,
             {.stdin_text = old_password + "\n" + new_password + "\n"});
}

}  // namespace parley::test
