// The client side of parley_admind; see admin_client.h.
#include "admin_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config.h"
#include "constants.h"
#include "des.h"
#include "handshake.h"
#include "initial_exchange.h"
#include "platform.h"
#include "posix_io.h"
#include "request.h"
#include "secret.h"
#include "tool_common.h"
#include "wire.h"

namespace admind {
namespace {

constexpr std::uint8_t kAdminLife = 1;  // what the KDC grants at most

// The arguments are not in the order of the fields: ClientResult holds the status before the
// reason. The status stays ok unless the failure carries one of the protocol's own codes, as a
// refusal does.
ClientResult failure(ClientError e, std::string reason, Status s = Status::ok) {
  return {e, s, std::move(reason)};
}

std::string status_text(int st) {
  return parley::cli::status_text(st);
}

}  // namespace

// Copying is deleted in the class, so this one record is the only one to wipe for the ticket and
// its session key.
AdminTicket::~AdminTicket() {
  krb::wipe_object(cred);
}

// Fills `out` in two parts: the client's realm here and the credential through initial_exchange.
// authenticate() needs both, so `out` is of use only when the result is ok.
ClientResult get_admin_ticket(const char *name, const char *instance,
                              const char *realm, const char *password,
                              AdminTicket &out) {
  const std::string who = parley::cli::principal_text(name, instance, realm);
  if (!password || !*password)
    return failure(ClientError::wrong_password, "empty password");
  // The realm is kept beside the credential because authenticate() passes both realms to
  // build_request: the credential's own and the client's.
  if (!plat::copy_bounded(out.client_realm, realm))
    return failure(ClientError::bad_principal, who + ": realm too long");
  krb::InitialExchange q;
  q.name = name;
  q.instance = instance;
  q.realm = realm;
  q.service = kServiceName;
  q.service_instance = kServiceInstance;
  q.life = kAdminLife;
  const krb::InitialResult r = krb::initial_exchange(q, password, out.cred);
  using F = krb::InitialFailure;
  // There is no default label, so a compiler can warn when a new kind of failure is not handled;
  // the cases that only break share the protocol error below.
  switch (r.failure) {
    case F::none:
      return {};
    case F::bad_request:
      return failure(ClientError::bad_principal, who + ": cannot be asked for");
    case F::no_kdc:
      return failure(ClientError::kdc_unreachable,
                     std::string("no KDC known for realm ") + realm +
                         " in krb.cnf, or none resolves" +
                         krb::missing_config_note());
    case F::no_answer:
      return failure(ClientError::kdc_unreachable,
                     std::string("no KDC answers for realm ") + realm +
                         krb::missing_config_note());
    case F::refused:
      // An unknown principal gets its own kind so that callers can tell a mistyped name from other
      // refusals. The remaining codes are reduced to their low byte before they are turned into
      // text.
      if (r.kdc_error == KDC_PRINCIPAL_UNKNOWN)
        return failure(ClientError::unknown_principal,
                       who + ": unknown principal");
      return failure(ClientError::kdc_refused,
                     "the KDC refused: " +
                         status_text(static_cast<int>(r.kdc_error & 0xff)));
    case F::weak_key:
    case F::wrong_password:
      return failure(ClientError::wrong_password, "wrong password");
    case F::clock_skew:
      return failure(ClientError::kdc_refused,
                     "the KDC's clock is " + std::to_string(r.clock_distance) +
                         " s from ours, more than " +
                         std::to_string(krb::kClockSkew) + " s");
    case F::malformed:
    case F::not_our_request:
    case F::empty_ticket:
      break;
  }
  return failure(ClientError::protocol, "the KDC's reply is not usable");
}

// Host and port are settled separately: an override may give both, or only the host, and an empty
// override leaves both to the configuration. `out` is reset first and filled only on success.
ClientResult find_admin_server(const char *realm, const std::string &override,
                               ServerAddress &out) {
  out = ServerAddress{};
  std::string host = override;
  std::uint16_t port = 0;
  // The last colon divides, so "kdc1:7551" gives host kdc1 and port 7551, while "kdc1" leaves port
  // at 0, meaning not given. Zero is free for that because a given port must be from 1 to 65535.
  if (const std::size_t colon = host.rfind(':'); colon != std::string::npos) {
    const std::string digits = host.substr(colon + 1);
    char *end = nullptr;
    const long p = std::strtol(digits.c_str(), &end, 10);
    if (digits.empty() || *end || p < 1 || p > 65535)
      return failure(ClientError::server_unreachable,
                     override + ": not HOST[:PORT]");
    port = static_cast<std::uint16_t>(p);
    host.resize(colon);
  }
  // An override such as ":7551" has a port but no host. It is refused here, since the empty host
  // would otherwise be taken below as a request for the configured server.
  if (!override.empty() && host.empty())
    return failure(ClientError::server_unreachable,
                   override + ": not HOST[:PORT]");
  if (host.empty()) {
    char h[KRB_HOST_SZ] = {};
    if (krb::get_admin_host(h, realm) != KRB_OK)
      return failure(ClientError::server_unreachable,
                     std::string("no admin server known for realm ") + realm +
                         " in krb.cnf" + krb::missing_config_note());
    host = h;
  }
  if (port == 0) {
    // s_port is in network byte order, so it is converted here; ServerAddress holds the port in
    // host order and open() converts it back with htons.
    if (const servent *sv = plat_getservbyname(kTcpService, "tcp"))
      port = ntohs(static_cast<std::uint16_t>(sv->s_port));
    else
      port = kDefaultPort;
  }
  out.host = host;
  out.port = port;
  return {};
}

AdminConnection::~AdminConnection() {
  close();
}

// Brings the object back to its unconnected state and may be called repeatedly, since fd_ becomes
// -1. Clearing authenticated_ together with the keys makes call() refuse until a new handshake has
// succeeded.
void AdminConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  krb::wipe_object(keys_);
  nonce_ = 0;
  seq_ = 0;
  authenticated_ = false;
}

// Closing first keeps the keys, nonce and sequence number of an earlier session from reaching the
// new socket. The steps are open(), authenticate(), then any number of calls.
ClientResult AdminConnection::open(const ServerAddress &server,
                                   int timeout_ms) {
  close();
  where_ = server.host + ":" + std::to_string(server.port);
  const std::string unreachable = "admin server " + where_ + " unreachable";
  const hostent *h = plat_gethostbyname(server.host.c_str());
  // The address is copied as four bytes into an IPv4 socket address, so a result of any other
  // length is treated as an unknown host.
  if (!h || h->h_length != 4 || !h->h_addr_list || !h->h_addr_list[0])
    return failure(ClientError::server_unreachable,
                   unreachable + ": unknown host");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server.port);
  std::memcpy(&to.sin_addr, h->h_addr_list[0], 4);

  // The socket starts non-blocking so that connect returns at once and poll can apply the time
  // limit. It belongs to fd_ from here on, so the error returns below need not close it: the next
  // open(), close() or the destructor does.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0)
    return failure(ClientError::server_unreachable,
                   unreachable + ": " + std::strerror(errno));
  int rc = ::connect(fd_, reinterpret_cast<const sockaddr *>(&to), sizeof to);
  // A writable socket only means that the attempt has ended, not that it succeeded; SO_ERROR tells
  // which. Each failing path leaves its cause in errno and rc not 0, so the single test below can
  // report a timeout and a refused connection alike.
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd_, POLLOUT, 0};
    rc = ::poll(&p, 1, timeout_ms);
    int err = 0;
    socklen_t len = sizeof err;
    if (rc == 0) {
      errno = ETIMEDOUT;
      rc = -1;
    } else if (rc > 0 &&
               ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) == 0) {
      errno = err;
      rc = err == 0 ? 0 : -1;
    }
  }
  if (rc != 0)
    return failure(ClientError::server_unreachable,
                   unreachable + ": " + std::strerror(errno));
  // Back to blocking mode, because the socket's send and receive limits set below take the place
  // of poll for the rest of the connection.
  const int flags = ::fcntl(fd_, F_GETFL);
  ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  // Milliseconds are split into seconds and microseconds: 2500 becomes 2 s and 500000 us. The
  // limit holds for each single read or write, not for a whole call.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return {};
}

// Needs an open connection. The order matters: both addresses and the nonce must be set before
// send_request, which takes them, and the session key is installed only once the exchange has
// succeeded.
ClientResult AdminConnection::authenticate(const AdminTicket &ticket) {
  if (fd_ < 0) return failure(ClientError::server_unreachable, "not connected");
  socklen_t len = sizeof keys_.self;
  if (::getsockname(fd_, reinterpret_cast<sockaddr *>(&keys_.self), &len) != 0)
    return failure(ClientError::server_unreachable, std::strerror(errno));
  len = sizeof keys_.peer;
  if (::getpeername(fd_, reinterpret_cast<sockaddr *>(&keys_.peer), &len) != 0)
    return failure(ClientError::server_unreachable,
                   "admin server " + where_ + ": " + std::strerror(errno));
  // This nonce goes into the authentication request and then into every request that call() sends,
  // which ties those requests to this handshake.
  if (!plat::fill_random(&nonce_, sizeof nonce_))
    return failure(ClientError::auth_failed, "the random source failed");

  ktext request{};
  krb::WipeOnExit wipe_request(request);
  int st = krb::build_request(ticket.cred, ticket.cred.realm,
                              ticket.client_realm, nonce_, &request);
  if (st != KRB_OK)
    return failure(ClientError::auth_failed,
                   "cannot build the request: " + status_text(st));
  msg_dat m{};
  des_schedule sched;
  krb::WipeOnExit wipe_sched(sched);
  st = krb::send_request(AUTHOPT_MUTUAL, fd_, request, ticket.cred.session,
                         nonce_, &m, sched, &keys_.self, &keys_.peer,
                         kAppVersion);
  if (st != KRB_OK) {
    // A short read returns errno itself as the status.
    const int err = errno;
    std::string why;
    // Three sources of failure share one status: the server's refusal, a broken connection (a
    // negative status, or errno itself) and the library's own codes. For a negative status the
    // text comes from the errno saved above, since the status says nothing of the cause.
    if (st == KRB_GENERIC_FAILURE)
      why = "it refused the ticket";
    else if (st < 0 || (err != 0 && st == err))
      why = std::string("connection: ") + std::strerror(st < 0 ? err : st);
    else
      why = status_text(st);
    return failure(
        ClientError::auth_failed,
        "admin server " + where_ + ": authentication failed (" + why + ")");
  }
  if (!keys_.set_key(ticket.cred.session))
    return failure(ClientError::auth_failed, "unusable session key");
  // Numbering starts again with each handshake, so the first request carries 1. authenticated_ is
  // set last, when the key, the nonce and the addresses are all in place.
  seq_ = 0;
  authenticated_ = true;
  return {};
}

// Keeps a copy of each reply, including one that refuses the request, so `replies` may be
// non-empty after a failure. Callers must look at the result first.
ClientResult AdminConnection::call(Request &q, std::vector<Reply> &replies) {
  replies.clear();
  return call(q, [&](Reply &r) { replies.push_back(r); });
}

ClientResult AdminConnection::call(Request &q,
                                   const std::function<void(Reply &)> &each) {
  if (!authenticated_)
    return failure(ClientError::auth_failed, "not authenticated");
  // Every request takes a fresh number, and each of its replies must repeat it. A caller may reuse
  // a Request, since both fields are overwritten here.
  q.seq = ++seq_;
  q.nonce = nonce_;
  std::vector<unsigned char> plain, frame;
  // `plain` can hold a password, so it is wiped directly after sealing, whether or not that
  // worked. seal_frame runs only if the request could be built.
  const bool built = build_request(q, plain) && seal_frame(keys_, plain, frame);
  krb::wipe(plain.data(), plain.size());
  if (!built) {
    krb::wipe(frame.data(), frame.size());
    return failure(ClientError::protocol, "request too long");
  }
  const bool sent = plat::send_all(fd_, frame.data(), frame.size());
  krb::wipe(frame.data(), frame.size());
  const std::string lost = "admin server " + where_ + ": connection lost";
  if (!sent)
    return failure(ClientError::server_unreachable,
                   lost + " (" + std::strerror(errno) + ")");

  std::vector<unsigned char> message;
  for (;;) {
    // Each reply is a four-byte head followed by its body; the loop goes on until a reply has no
    // `more` mark, a reply refuses, or something fails.
    unsigned char head[4];
    if (!plat::recv_exact(fd_, head, 4))
      return failure(ClientError::server_unreachable,
                     lost + " (" + std::strerror(errno) + ")");
    const long need = frame_size({head, 4});
    // The size counts the head itself, so a frame of 104 leaves 100 bytes to read. Anything up to
    // 4 would leave no body, or make the subtraction below wrap round to a huge size.
    if (need <= 4)
      return failure(ClientError::protocol, "malformed reply frame");
    message.assign(static_cast<std::size_t>(need) - 4, 0);
    if (!plat::recv_exact(fd_, message.data(), message.size()))
      return failure(ClientError::server_unreachable,
                     lost + " (" + std::strerror(errno) + ")");
    std::span<unsigned char> data;
    const int st = open_message(keys_, message, data);
    if (st != KRB_OK) {
      // Refused after its decryption perhaps: the buffer may hold a key.
      krb::wipe(message.data(), message.size());
      return failure(ClientError::protocol,
                     "reply refused: " + status_text(st));
    }
    Reply r;
    // A span owns no bytes, so the plaintext must be parsed before the buffer is wiped.
    const bool parsed = parse_reply(data, r) == krb::Parse::ok;
    krb::wipe(message.data(), message.size());
    // The sequence number and operation must both match the request, which keeps a reply to
    // another request from being taken for this one.
    if (!parsed || r.seq != q.seq || r.op != q.op)
      return failure(ClientError::protocol, "malformed reply");
    // The callback runs before the status is looked at, so it also sees a refusing reply and has
    // to check the status itself, as list_each does.
    each(r);
    if (r.status != Status::ok)
      return failure(ClientError::refused, r.reason, r.status);
    if (!r.more) return {};
  }
}

// The common path of the operations on one principal. A refusal by the server keeps its own
// status; any other failure, such as a lost connection, becomes Status::failed, so the two stay
// distinguishable to the caller.
Outcome RemoteOps::ask(Op op, const char *name, const char *instance,
                       const NewKey &key, const Attributes &a,
                       std::vector<Reply> &replies, bool ask_only) {
  Request q;
  q.op = op;
  q.ask_only = ask_only;
  if (!plat::copy_bounded(q.name, name) ||
      !plat::copy_bounded(q.instance, instance))
    return {Status::bad_request, "not a valid principal name"};
  q.key = key.kind;
  q.attributes = a;
  // A password that breaks the local rules is reported as a policy failure before anything is
  // sent. A question only (ask_only) carries no password: may() passes an empty text, which must
  // not be judged by these rules.
  if (key.kind == KeyKind::password && !ask_only) {
    const std::string why =
        kdc::password_refusal(key.password, name, instance, nullptr, rules_);
    if (!why.empty()) return {Status::policy, why};
    if (!plat::copy_bounded(q.password, key.password))
      return {Status::policy, "password too long"};
  }
  const ClientResult r = conn_.call(q, replies);
  if (r.ok()) return {};
  return {r.error == ClientError::refused ? r.status : Status::failed,
          r.reason};
}

namespace {

// An operation on one principal must return exactly one entry. An ok outcome is therefore also a
// promise that replies[0] exists, which extract() relies on; on failure `out` is left alone.
Outcome first_entry(Outcome o, const std::vector<Reply> &replies, Entry &out) {
  if (o.ok() && (replies.empty() || replies[0].entries.size() != 1))
    return {Status::failed, "malformed reply"};
  if (o.ok()) out = replies[0].entries[0];
  return o;
}

}  // namespace

Outcome RemoteOps::add(const char *name, const char *instance,
                       const NewKey &key, const Attributes &a, Entry &out) {
  std::vector<Reply> replies;
  // ask() fills `replies` while the arguments are evaluated. first_entry takes the vector by
  // reference and reads it only in its body, so the order of evaluation does not matter.
  return first_entry(ask(Op::add, name, instance, key, a, replies), replies,
                     out);
}

Outcome RemoteOps::change(const char *name, const char *instance,
                          const NewKey &key, const Attributes &a, Entry &out) {
  std::vector<Reply> replies;
  return first_entry(ask(Op::change, name, instance, key, a, replies), replies,
                     out);
}

Outcome RemoteOps::may(Op op, const char *name, const char *instance,
                       KeyKind key, const Attributes &a) {
  // Without a way to reconnect the answer is "allowed" unasked, because an older server's closing
  // of the connection would leave nothing for the operation itself.
  if (!reconnect_) return {};
  std::vector<Reply> replies;
  const Outcome o = ask(op, name, instance, {key, ""}, a, replies, true);
  // Only these two answers are passed on. Every other status, policy and failed included, leads to
  // a new connection.
  if (o.ok() || o.status == Status::denied) return o;
  // Any other answer: a server that does not know the question, which
  // has ended the connection. Connected again, the operation decides.
  const ClientResult r = reconnect_();
  if (!r.ok()) return {Status::failed, r.reason};
  return {};
}

Outcome RemoteOps::remove(const char *name, const char *instance) {
  std::vector<Reply> replies;
  return ask(Op::remove, name, instance, {}, {}, replies);
}

// Entries are handed on reply by reply, so `each` may already have seen part of the list when the
// outcome turns out to be a failure. Callers that need a whole list must check the outcome.
Outcome RemoteOps::list_each(const std::function<void(const Entry &)> &each) {
  Request q;
  q.op = Op::list;
  const ClientResult r = conn_.call(q, [&](Reply &reply) {
    if (reply.status == Status::ok)
      for (const Entry &e : reply.entries) each(e);
  });
  if (r.ok()) return {};
  return {r.error == ClientError::refused ? r.status : Status::failed,
          r.reason};
}

Outcome RemoteOps::show(const char *name, const char *instance, Entry &out) {
  std::vector<Reply> replies;
  return first_entry(ask(Op::show, name, instance, {}, {}, replies), replies,
                     out);
}

Outcome RemoteOps::extract(const char *name, const char *instance, Entry &out,
                           des_cblock key) {
  std::vector<Reply> replies;
  Outcome o = first_entry(ask(Op::extract, name, instance, {}, {}, replies),
                          replies, out);
  if (!o.ok()) return o;
  // The key is released only if the reply has one and names the realm this object was made for. On
  // a mismatch `key` is untouched, although `out` has already been filled.
  if (!replies[0].has_key || std::strcmp(replies[0].realm, realm_.c_str()) != 0)
    return {Status::failed, "malformed reply"};
  std::memcpy(key, replies[0].key, sizeof replies[0].key);
  return o;
}

ClientResult change_own_password(const std::string &principal,
                                 const char *old_password,
                                 const char *new_password,
                                 const std::string &server_override,
                                 int *new_kvno) {
  parley::cli::PrincipalName who;
  std::string error;
  if (!parley::cli::parse_principal(principal, who, error))
    return failure(ClientError::bad_principal, principal + ": " + error);
  // A principal without a realm gets the local one written into who.realm, which then serves both
  // to find the server and to get the ticket.
  if (!who.realm[0] && krb_get_lrealm(who.realm, 1) != KRB_OK)
    return failure(ClientError::bad_principal,
                   "cannot read the local realm from krb.cnf");
  if (!new_password || std::strlen(new_password) > kMaxPassword)
    return failure(ClientError::refused, "new password too long",
                   Status::policy);

  ServerAddress server;
  // The server is looked up before the ticket is asked for, so a missing admin host is reported
  // without an exchange with the KDC.
  ClientResult r = find_admin_server(who.realm, server_override, server);
  if (!r.ok()) return r;
  AdminTicket ticket;
  r = get_admin_ticket(who.name, who.instance, who.realm, old_password, ticket);
  if (!r.ok()) return r;
  return change_own_password(ticket, server, new_password, new_kvno);
}

ClientResult change_own_password(const AdminTicket &ticket,
                                 const ServerAddress &server,
                                 const char *new_password, int *new_kvno) {
  // Checked again because this overload can be called directly; the check also limits the copy
  // below to kMaxPassword bytes and the terminating NUL.
  if (!new_password || std::strlen(new_password) > kMaxPassword)
    return failure(ClientError::refused, "new password too long",
                   Status::policy);
  AdminConnection conn;
  ClientResult r = conn.open(server);
  if (!r.ok()) return r;
  r = conn.authenticate(ticket);
  if (!r.ok()) return r;
  // No principal is filled in: the request names only the operation and the new password, and the
  // ticket used in the handshake says whose password it is.
  Request q;
  q.op = Op::change_own_password;
  q.key = KeyKind::password;
  std::memcpy(q.password, new_password, std::strlen(new_password) + 1);
  std::vector<Reply> replies;
  r = conn.call(q, replies);
  // A success without an entry still counts as a success; *new_kvno then keeps the caller's value,
  // so it should be initialised beforehand.
  if (r.ok() && new_kvno && !replies.empty() && !replies[0].entries.empty())
    *new_kvno = replies[0].entries[0].kvno;
  return r;
}

bool admin_server_answers(const char *realm, const std::string &override,
                          int timeout_ms, std::string *reason) {
  ServerAddress server;
  ClientResult r = find_admin_server(realm, override, server);
  if (r.ok()) {
    // The connection lives only in this block and its destructor closes it. authenticate() is not
    // called, so a true result shows that something accepts connections there, not that it is the
    // admin server.
    AdminConnection conn;
    r = conn.open(server, timeout_ms);
  }
  if (!r.ok() && reason) *reason = r.reason;
  return r.ok();
}

}  // namespace admind
