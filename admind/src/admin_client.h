// admin_client.h - the client side of parley_admind, for parley_passwd,
// parley_admin --remote and the PAM module's password change.
//
// The road: get_admin_ticket runs the initial exchange for
// parley_admin.kerberos with the user's password and keeps the ticket in
// memory (never in a ticket file); find_admin_server picks the host (the
// realm's krb.cnf entry whose third word is "admin", else its first KDC) and
// the port (parley-admin/tcp, else the default); an AdminConnection
// connects, authenticates with mutual authentication and carries requests.
// change_own_password does all of it for one password change.
//
// Every failure comes back as a ClientResult with a kind and a one-line
// reason meant for the user ("wrong password", "password shorter than 8
// characters", "admin server kdc1:7551 unreachable: Connection refused").
// No password, key or ticket is kept after the call that needed it; every
// record that holds one is wiped when it goes.
//
// Threads: the library underneath keeps process-wide state (the KDC port,
// the private-message version); use these functions from one thread at a
// time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "admin_ops.h"
#include "channel.h"
#include "krb.h"
#include "password_policy.h"
#include "protocol.h"

namespace admind {

enum class ClientError {
  none,
  bad_principal,       // the text is not name[.instance][@realm]
  wrong_password,      // the KDC's reply does not open under the password
  unknown_principal,   // the KDC does not know the principal
  kdc_unreachable,     // no KDC of the realm is known or answers
  kdc_refused,         // the KDC answered with another error
  server_unreachable,  // no admin host, or no connection to it
  auth_failed,         // the admin server refused the authentication
  refused,             // the server refused the request (see `status`)
  protocol,            // a reply that is not what the protocol says
};

struct ClientResult {
  ClientError error = ClientError::none;
  Status status = Status::ok;  // the server's status, for `refused`
  std::string reason;          // one line; empty on success
  bool ok() const { return error == ClientError::none; }
};

// A credential for parley_admin.kerberos, in memory only; wiped when it
// goes.
struct AdminTicket {
  credentials cred{};
  char client_realm[NAME_SZ] = {};

  AdminTicket() = default;
  AdminTicket(const AdminTicket &) = delete;
  AdminTicket &operator=(const AdminTicket &) = delete;
  ~AdminTicket();
};

// The initial exchange for parley_admin.kerberos (lifetime 1, 5 minutes) as
// name.instance@realm with `password`, over the realm's KDCs.
ClientResult get_admin_ticket(const char *name, const char *instance,
                              const char *realm, const char *password,
                              AdminTicket &out);

struct ServerAddress {
  std::string host;
  std::uint16_t port = 0;
};

// The admin server of `realm`: `override` ("HOST" or "HOST:PORT", as given
// to --server), else krb.cnf's rule; the port from the override, else
// parley-admin/tcp in the services files, else kDefaultPort.
ClientResult find_admin_server(const char *realm, const std::string &override,
                               ServerAddress &out);

class AdminConnection {
 public:
  AdminConnection() = default;
  ~AdminConnection();
  AdminConnection(const AdminConnection &) = delete;
  AdminConnection &operator=(const AdminConnection &) = delete;

  // Connects within `timeout_ms`; every later read and write has the same
  // limit. A connection already open is closed first.
  ClientResult open(const ServerAddress &server, int timeout_ms = 10'000);
  // Closes the connection; open() and authenticate() may follow.
  void close();
  // The handshake with the ticket (mutual: the server proves it knows the
  // admin service's key).
  ClientResult authenticate(const AdminTicket &ticket);
  // Sends `q` (its seq and nonce are filled here) and reads every reply to
  // it into `replies` (a list comes in several). A refusal by the server is
  // ClientError::refused with its status and reason.
  ClientResult call(Request &q, std::vector<Reply> &replies);
  // The same, each reply handed to `each` as it arrives instead of kept (a
  // long list takes the memory of one reply).
  ClientResult call(Request &q, const std::function<void(Reply &)> &each);

  // For tests of the server: the socket and the session.
  int fd() const { return fd_; }
  const SessionKeys &keys() const { return keys_; }
  std::uint32_t nonce() const { return nonce_; }

 private:
  int fd_ = -1;
  std::string where_;  // host:port, for messages
  SessionKeys keys_;
  std::uint32_t nonce_ = 0;
  std::uint32_t seq_ = 0;
  bool authenticated_ = false;
};

// parley_admin's subcommands served by parley_admind over an authenticated
// connection. A password is first held to `rules` here (the server applies
// its own rules too); a failure of the connection comes back as
// Status::failed with its reason.
class RemoteOps : public AdminOps {
 public:
  RemoteOps(AdminConnection &conn, const char *realm, kdc::PasswordRules rules)
      : conn_(conn), realm_(realm), rules_(rules) {}

  const char *realm() const override { return realm_.c_str(); }
  Outcome add(const char *name, const char *instance, const NewKey &key,
              const Attributes &a, Entry &out) override;
  Outcome change(const char *name, const char *instance, const NewKey &key,
                 const Attributes &a, Entry &out) override;
  Outcome remove(const char *name, const char *instance) override;
  Outcome list_each(const std::function<void(const Entry &)> &each) override;
  Outcome show(const char *name, const char *instance, Entry &out) override;
  Outcome extract(const char *name, const char *instance, Entry &out,
                  des_cblock key) override;
  // Asks the server with a request marked kAskOnly. A server from before
  // that mark ends the connection instead of answering; then, with a way
  // to connect again (set_reconnect), the answer is "allowed" and the
  // operation itself decides; without one the server is not asked.
  Outcome may(Op op, const char *name, const char *instance, KeyKind key,
              const Attributes &a) override;
  // Opens and authenticates the connection again (the same ticket).
  void set_reconnect(std::function<ClientResult()> reconnect) {
    reconnect_ = std::move(reconnect);
  }

 private:
  Outcome ask(Op op, const char *name, const char *instance, const NewKey &key,
              const Attributes &a, std::vector<Reply> &replies,
              bool ask_only = false);
  std::function<ClientResult()> reconnect_;

  AdminConnection &conn_;
  std::string realm_;
  kdc::PasswordRules rules_;
};

// One password change: parses `principal` (name[.instance][@realm]; the
// local realm when none), gets the admin ticket with `old_password`, and
// asks the admin server (`server_override` as for find_admin_server) to set
// `new_password`. On success `new_kvno` (when not null) receives the new
// key version.
ClientResult change_own_password(const std::string &principal,
                                 const char *old_password,
                                 const char *new_password,
                                 const std::string &server_override = {},
                                 int *new_kvno = nullptr);

// The same with the admin ticket already had (the old password proved by
// its initial exchange) and the server found.
ClientResult change_own_password(const AdminTicket &ticket,
                                 const ServerAddress &server,
                                 const char *new_password,
                                 int *new_kvno = nullptr);

// Whether the realm's admin server accepts a TCP connection within
// `timeout_ms` (nothing is sent). The reason says why not.
bool admin_server_answers(const char *realm, const std::string &override,
                          int timeout_ms, std::string *reason = nullptr);

}  // namespace admind
