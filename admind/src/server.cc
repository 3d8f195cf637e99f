// parley_admind's connection loop; see server.h.
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <unordered_map>
#include <vector>

#include "channel.h"
#include "frame.h"
#include "platform.h"
#include "posix_io.h"
#include "printable.h"
#include "protocol.h"
#include "secret.h"
#include "status_text.h"
#include "wire.h"

namespace admind {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kMaxSources = 4096;     // failure records kept
constexpr std::size_t kMaxBacklog = 1 << 20;  // reply bytes one client holds
constexpr auto kAcceptPause = milliseconds(100);
constexpr auto kFailureWindow = std::chrono::seconds(60);

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Texts for the log: no name from the wire can forge or break a line.
std::string safe(const char *s) {
  return krb::printable(s, krb::Shown::field);
}
std::string principal_text(const char *name, const char *instance,
                           const char *realm) {
  return krb::principal_text(name, instance, realm, krb::Shown::field);
}

enum class Phase { handshake, session, closing };

struct Connection {
  plat::Fd fd;
  sockaddr_in peer{}, self{};
  std::uint32_t source = 0;  // the peer's address, network order
  Phase phase = Phase::handshake;
  Clock::time_point accepted, deadline, not_before;
  std::vector<unsigned char> in, out;
  std::size_t out_sent = 0;
  SessionKeys keys;
  char pname[NAME_SZ] = {}, pinst[NAME_SZ] = {}, prealm[NAME_SZ] = {};
  std::uint32_t nonce = 0;
  std::uint32_t next_seq = 1;
  std::string refusal;  // authenticated, but refused: told, then closed
  // A listing under way: its request and the last principal sent.
  struct Listing {
    bool on = false;
    std::uint32_t seq = 0;
    char name[NAME_SZ] = {}, instance[NAME_SZ] = {};
    std::size_t sent = 0;
  } listing;

  ~Connection() {
    krb::wipe(in.data(), in.size());
    krb::wipe(out.data(), out.size());
  }
};

}  // namespace

struct Server::Impl {
  Impl(int listen_fd, kdc::Database &d, Operations &o, Acl a, ServerLimits l,
       std::FILE *lg)
      : listener(listen_fd),
        db(d),
        ops(o),
        acl(std::move(a)),
        limits(l),
        log(lg) {}

  plat::Fd listener;
  kdc::Database &db;
  Operations &ops;
  Acl acl;
  ServerLimits limits;
  std::FILE *log;
  std::string acl_path;
  std::function<void()> on_hangup;
  Clock::time_point accept_paused_until{}, last_pause_note{};
  std::list<Connection> conns;  // in order of acceptance
  bool listings_ready = false;  // a listing can send its next chunk now
  std::unordered_map<std::uint32_t, std::deque<Clock::time_point>> failures;

  void audit(const Connection &c, const char *principal, const char *op,
             const std::string &target, const std::string &outcome) {
    if (!log) return;
    char when[32];
    const std::time_t t = plat_time();
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
    char addr[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &c.peer.sin_addr, addr, sizeof addr);
    std::fprintf(log, "%s %s %s %s %s %s\n", when, addr, principal, op,
                 target.empty() ? "-" : target.c_str(), outcome.c_str());
    std::fflush(log);
  }

  void note(const char *line) {
    if (!log) return;
    std::fprintf(log, "parley_admind: %s\n", line);
    std::fflush(log);
  }

  // ---- Failed authentications per source ----------------------------------

  std::size_t recent_failures(std::uint32_t source, Clock::time_point now) {
    auto it = failures.find(source);
    if (it == failures.end()) return 0;
    auto &q = it->second;
    while (!q.empty() && now - q.front() > kFailureWindow) q.pop_front();
    if (q.empty()) {
      failures.erase(it);
      return 0;
    }
    return q.size();
  }

  void record_failure(std::uint32_t source, Clock::time_point now) {
    if (failures.size() >= kMaxSources && !failures.count(source)) {
      // Forget the sources whose failures have all passed; if that frees
      // nothing, the oldest record goes.
      for (auto it = failures.begin(); it != failures.end();)
        if (it->second.empty() || now - it->second.back() > kFailureWindow)
          it = failures.erase(it);
        else
          ++it;
      if (failures.size() >= kMaxSources) failures.erase(failures.begin());
    }
    auto &q = failures[source];
    q.push_back(now);
    // A window's worth of the delay's inputs is enough.
    while (q.size() > 64) q.pop_front();
  }

  // How long to hold the answer to a new connection from `source`.
  milliseconds delay_for(std::uint32_t source, Clock::time_point now) {
    const std::size_t n = recent_failures(source, now);
    const auto limit = static_cast<std::size_t>(limits.failures_before_delay);
    if (n < limit) return milliseconds(0);
    const auto ms = static_cast<long>(n - limit + 1) * 1000L;
    return milliseconds(std::min<long>(ms, limits.max_delay_ms));
  }

  // ---- Connections ---------------------------------------------------------

  void accept_all(Clock::time_point now) {
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int fd =
          ::accept4(listener.get(), reinterpret_cast<sockaddr *>(&peer), &len,
                    SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS &&
            errno != ENOMEM)
          return;  // EAGAIN, or a connection that went already
        // Out of descriptors: the oldest connection still in its handshake
        // makes room, as when the set is full. With none to drop, the
        // listener (which would wake the loop at once, again and again) is
        // left alone for a moment.
        if (make_room()) continue;
        accept_paused_until = now + kAcceptPause;
        if (now - last_pause_note >= std::chrono::minutes(1)) {
          last_pause_note = now;
          note("out of descriptors: new connections wait");
        }
        return;
      }
      plat::Fd owned(fd);
      sockaddr_in self{};
      len = sizeof self;
      if (peer.sin_family != AF_INET ||
          ::getsockname(fd, reinterpret_cast<sockaddr *>(&self), &len) != 0)
        continue;
      if (conns.size() >= limits.max_connections && !make_room()) continue;
      Connection &c = conns.emplace_back();
      c.fd = std::move(owned);
      c.peer = peer;
      c.self = self;
      c.source = peer.sin_addr.s_addr;
      c.accepted = now;
      c.deadline = now + milliseconds(limits.handshake_ms);
      const milliseconds delay = delay_for(c.source, now);
      c.not_before = now + delay;
      if (delay.count() > 0) {
        char addr[INET_ADDRSTRLEN] = "?";
        ::inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
        note(("answer to " + std::string(addr) + " delayed by " +
              std::to_string(delay.count()) +
              " ms: too many failed authentications in a minute")
                 .c_str());
      }
    }
  }

  // Drops the oldest connection still in its handshake; false when every
  // connection has authenticated (the new one is then turned away).
  bool make_room() {
    for (auto it = conns.begin(); it != conns.end(); ++it)
      if (it->phase == Phase::handshake) {
        conns.erase(it);
        return true;
      }
    return false;
  }

  // True when the handshake can run without waiting on the client's bytes
  // (its whole framed request is in the socket, or what is there decides a
  // refusal). Sets `drop` when the connection ended.
  bool request_arrived(Connection &c, bool &drop) {
    unsigned char peek[krb::kMaxFrame];
    const ssize_t n = ::recv(c.fd.get(), peek, sizeof peek, MSG_PEEK);
    if (n == 0 ||
        (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      drop = true;
      return false;
    }
    if (n < 0) return false;
    const krb::FrameNeed need =
        krb::frame_need({peek, static_cast<std::size_t>(n)});
    if (need.ready) return true;
    // Poll wakes up again only once that much has arrived (or the peer
    // closed), so a trickling client costs no turns of the loop.
    const int lowat = static_cast<int>(need.bytes);
    ::setsockopt(c.fd.get(), SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat);
    return false;
  }

  void handshake(Connection &c, Clock::time_point now) {
    kdc::Principal service;
    const kdc::DbStatus s = db.get(kServiceName, kServiceInstance, service);
    if (s != kdc::DbStatus::ok) {
      if (s == kdc::DbStatus::not_found)
        note(
            "parley_admin.kerberos is not in the database; add it with "
            "parley_admin add --random-key parley_admin.kerberos");
      audit(c, "-", "authenticate", "",
            std::string("failed: the service key: ") + kdc::db_status_text(s));
      c.phase = Phase::closing;
      return;
    }
    int st = krb_set_key(reinterpret_cast<const char *>(service.key), 0);
    ktext ticket{};
    krb::WipeOnExit wipe_ticket(ticket);
    auth_dat ad{};
    krb::WipeOnExit wipe_ad(ad);
    des_schedule sched;
    krb::WipeOnExit wipe_sched(sched);
    char instance[NAME_SZ];
    std::memcpy(instance, kServiceInstance, sizeof kServiceInstance);
    char version[9] = {};
    int saved_errno = 0;
    if (st == KRB_OK) {
      st = krb_recvauth(AUTHOPT_MUTUAL, c.fd.get(), &ticket, kServiceName,
                        instance, &c.peer, &c.self, &ad, nullptr, sched,
                        version);
      saved_errno = errno;
    }
    // Forget the service key between handshakes.
    static const char kZero[8] = {};
    krb_set_key(kZero, 0);
    const std::string who = principal_text(ad.pname, ad.pinst, ad.prealm);
    if (st != KRB_OK || !c.keys.set_key(ad.session)) {
      record_failure(c.source, now);
      char text[128] = "handshake failed";  // a session key DES refuses
      if (st != KRB_OK)
        krb::handshake_status_text(st, saved_errno, text, sizeof text);
      audit(c, who.empty() ? "-" : who.c_str(), "authenticate", "",
            std::string("failed: ") + text);
      c.phase = Phase::closing;
      return;
    }
    // The handshake proved both sides; what is refused now is told to the
    // client in the reply to its first request.
    if (std::memcmp(version, kAppVersion, 8) != 0)
      c.refusal = "not an admin client (version " + safe(version) + ")";
    else if (std::strcmp(ad.prealm, db.realm()) != 0)
      c.refusal = "a principal of another realm";
    else if (ad.life > 1)
      c.refusal = "the ticket did not come from an initial exchange";
    if (!c.refusal.empty()) {
      record_failure(c.source, now);
      audit(c, who.c_str(), "authenticate", "", "failed: " + c.refusal);
    }
    std::memcpy(c.pname, ad.pname, NAME_SZ);
    std::memcpy(c.pinst, ad.pinst, NAME_SZ);
    std::memcpy(c.prealm, ad.prealm, NAME_SZ);
    c.keys.self = c.self;
    c.keys.peer = c.peer;
    c.nonce = ad.checksum;
    c.phase = Phase::session;
    c.deadline = std::min(now + milliseconds(limits.idle_ms),
                          c.accepted + milliseconds(limits.session_ms));
  }

  // Seals `r` onto the connection's output. False when it cannot be built.
  bool queue(Connection &c, const Reply &r) {
    std::vector<unsigned char> plain;
    const bool ok = build_reply(r, plain) && seal_frame(c.keys, plain, c.out);
    krb::wipe(plain.data(), plain.size());
    return ok;
  }

  void refuse(Connection &c, const Request &q, Status s, const char *reason) {
    Reply r;
    r.op = q.op;
    r.seq = q.seq;
    r.status = s;
    set_reason(r, reason);
    queue(c, r);
  }

  static std::uint32_t needed_rights(const Request &q) {
    switch (q.op) {
      case Op::change_own_password:
        return 0;
      case Op::add:
        return kRightAdd;
      case Op::change:
        return (q.key != KeyKind::none ? kRightChange : 0u) |
               (q.attributes.set ? kRightModify : 0u);
      case Op::remove:
        return kRightDelete;
      case Op::list:
        return kRightList;
      case Op::show:
        return kRightShow;
      case Op::extract:
        return kRightExtract;
    }
    return kRightAll;
  }

  // Whether the ACL grants the client what `q` asks for.
  Outcome permitted(const Connection &c, const Request &q) const {
    const std::uint32_t have =
        acl.rights(c.pname, c.pinst, c.prealm, db.realm());
    std::uint32_t need = needed_rights(q);
    const bool reaches_key = q.op == Op::add || q.op == Op::change ||
                             q.op == Op::remove || q.op == Op::extract;
    if (reaches_key && protected_principal(q.name, q.instance))
      need |= kRightProtected;
    if ((have & need) != need)
      return {Status::denied, "not allowed by the ACL"};
    return {};
  }

  // Serves one request that opened, parsed and is permitted; fills its
  // reply.
  Outcome serve(Connection &c, Request &q, Reply &r) {
    Entry e;
    Outcome o;
    const NewKey key{q.key, q.password};
    switch (q.op) {
      case Op::change_own_password:
        // Whatever its rights: these keys are changed by an administrator
        // as another principal, never through their own password.
        if (protected_principal(c.pname, c.pinst))
          return {Status::denied,
                  "krbtgt.* and parley_admin.kerberos never change their own "
                  "keys; an administrator with the right all changes them "
                  "with parley_admin change"};
        o = ops.change_own_password(c.pname, c.pinst, q.password, e);
        break;
      case Op::add:
        o = ops.add(q.name, q.instance, key, q.attributes, e);
        break;
      case Op::change:
        o = ops.change(q.name, q.instance, key, q.attributes, e);
        break;
      case Op::remove:
        return ops.remove(q.name, q.instance);
      case Op::show:
        o = ops.show(q.name, q.instance, e);
        break;
      case Op::extract:
        o = ops.extract(q.name, q.instance, e, r.key);
        if (o.ok()) {
          r.has_key = true;
          std::memcpy(r.realm, db.realm(), NAME_SZ);
        }
        break;
      case Op::list:
        return {};  // answered in chunks by the caller
    }
    if (o.ok()) r.entries.push_back(e);
    return o;
  }

  // A listing goes out a chunk at a time, each read from the database
  // only once the one before has been taken by the client: the server
  // holds one chunk per listing client, and the loop serves the other
  // connections between chunks.
  void start_list(Connection &c, const Request &q) {
    c.listing = {};
    c.listing.on = true;
    c.listing.seq = q.seq;
    next_chunk(c);
  }

  void next_chunk(Connection &c) {
    std::vector<Entry> page;
    Outcome o =
        ops.list_page(c.listing.name, c.listing.instance, kListChunk + 1, page);
    Reply r;
    r.op = Op::list;
    r.seq = c.listing.seq;
    if (o.ok()) {
      r.more = page.size() > kListChunk;
      if (r.more) page.resize(kListChunk);
      if (!page.empty()) {
        std::memcpy(c.listing.name, page.back().name, NAME_SZ);
        std::memcpy(c.listing.instance, page.back().instance, NAME_SZ);
      }
      c.listing.sent += page.size();
      r.entries = std::move(page);
    } else {
      r.status = o.status;
      set_reason(r, o.reason.c_str());
    }
    if (!queue(c, r)) o = {Status::failed, "reply could not be built"};
    if (o.ok() && r.more) return;
    c.listing.on = false;
    audit(c, principal_text(c.pname, c.pinst, c.prealm).c_str(), "list", "",
          o.ok() ? "ok: " + std::to_string(c.listing.sent) + " principals"
                 : "refused: " + o.reason);
  }

  // The next chunk of every listing whose last one the client has taken
  // (one each, so that one long listing does not hold the loop); true when
  // a listing is still waiting for its turn.
  bool advance_listings(Clock::time_point now) {
    bool waiting = false;
    for (Connection &c : conns) {
      if (!c.listing.on || c.phase != Phase::session ||
          c.out_sent < c.out.size())
        continue;
      next_chunk(c);
      // The client is reading: its time between requests starts again.
      c.deadline = std::min(now + milliseconds(limits.idle_ms),
                            c.accepted + milliseconds(limits.session_ms));
      if (!flush(c)) {
        c.phase = Phase::closing;
        c.out.clear();
        c.out_sent = 0;
        continue;
      }
      if (!c.listing.on && !c.in.empty()) serve_buffered(c, now);
      waiting = waiting || (c.listing.on && c.out_sent >= c.out.size());
    }
    return waiting;
  }

  // One whole frame from an authenticated client.
  void on_frame(Connection &c, std::span<unsigned char> message,
                Clock::time_point now) {
    const std::string who = principal_text(c.pname, c.pinst, c.prealm);
    std::span<unsigned char> data;
    const int st = open_message(c.keys, message, data);
    Request q;
    if (st != KRB_OK || parse_request(data, q) != krb::Parse::ok) {
      // Altered, sealed for other addresses, or not a request: nothing more
      // from this connection is believed.
      record_failure(c.source, now);
      const std::string why = st != KRB_OK
                                  ? "message refused: " + krb::status_text(st)
                                  : std::string("malformed request");
      audit(c, who.c_str(), "?", "", "refused: " + why);
      Request unknown;
      refuse(c, unknown, Status::bad_request, why.c_str());
      c.phase = Phase::closing;
      return;
    }
    const std::string target =
        q.op == Op::list
            ? std::string()
            : principal_text(
                  q.op == Op::change_own_password ? c.pname : q.name,
                  q.op == Op::change_own_password ? c.pinst : q.instance,
                  nullptr);
    if (!c.refusal.empty()) {
      refuse(c, q, Status::denied, c.refusal.c_str());
      c.phase = Phase::closing;
      return;
    }
    if (q.seq != c.next_seq || q.nonce != c.nonce) {
      record_failure(c.source, now);
      audit(c, who.c_str(), op_name(q.op), target,
            "refused: replayed or out of order");
      refuse(c, q, Status::bad_request, "request replayed or out of order");
      c.phase = Phase::closing;
      return;
    }
    ++c.next_seq;
    Outcome o = permitted(c, q);
    if (!o.ok()) {
      refuse(c, q, o.status, o.reason.c_str());
    } else if (q.op == Op::list) {
      start_list(c, q);  // audited when the listing ends
      c.deadline = std::min(now + milliseconds(limits.idle_ms),
                            c.accepted + milliseconds(limits.session_ms));
      return;
    } else {
      Reply r;
      r.op = q.op;
      r.seq = q.seq;
      o = serve(c, q, r);
      r.status = o.status;
      if (!o.ok()) {
        r.entries.clear();
        r.has_key = false;
        set_reason(r, o.reason.c_str());
      }
      if (!queue(c, r)) o = {Status::failed, "reply could not be built"};
    }
    audit(c, who.c_str(), op_name(q.op), target,
          o.ok()
              ? "ok"
              : std::string(o.status == Status::denied ? "denied" : "refused") +
                    ": " + o.reason);
    c.deadline = std::min(now + milliseconds(limits.idle_ms),
                          c.accepted + milliseconds(limits.session_ms));
  }

  // Replies queued and not yet taken by the client; past kMaxBacklog no
  // more requests are read from it until it reads, so a client that never
  // reads cannot make the server hold more.
  static bool backlogged(const Connection &c) {
    return c.out.size() - c.out_sent > kMaxBacklog;
  }

  // Reads what the client sent and serves every whole frame in it.
  void read_session(Connection &c, Clock::time_point now) {
    unsigned char buf[16 * 1024];
    while (!backlogged(c) && c.in.size() <= kMaxFrame + 4) {
      const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
      if (n == 0) {
        c.phase = Phase::closing;
        c.out.clear();  // nobody reads the rest
        c.out_sent = 0;
        break;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          c.phase = Phase::closing;
          c.out.clear();
          c.out_sent = 0;
        }
        break;
      }
      c.in.insert(c.in.end(), buf, buf + n);
    }
    krb::wipe(buf, sizeof buf);
    serve_buffered(c, now);
  }

  // Serves the whole frames held, while the client takes its replies.
  void serve_buffered(Connection &c, Clock::time_point now) {
    std::size_t at = 0;
    while (c.phase == Phase::session && !backlogged(c) && !c.listing.on) {
      const long need = frame_size({c.in.data() + at, c.in.size() - at});
      if (need < 0) {
        record_failure(c.source, now);
        audit(c, principal_text(c.pname, c.pinst, c.prealm).c_str(), "?", "",
              "refused: frame length out of range");
        c.phase = Phase::closing;
        break;
      }
      if (need == 0 || c.in.size() - at < static_cast<std::size_t>(need)) break;
      on_frame(c, {c.in.data() + at + 4, static_cast<std::size_t>(need) - 4},
               now);
      at += static_cast<std::size_t>(need);
    }
    krb::wipe(c.in.data(), at);
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(at));
  }

  // Writes what is queued; false when the connection is to be dropped.
  bool flush(Connection &c) {
    while (c.out_sent < c.out.size()) {
      const ssize_t n =
          ::send(c.fd.get(), c.out.data() + c.out_sent,
                 c.out.size() - c.out_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;
      c.out_sent += static_cast<std::size_t>(n);
    }
    krb::wipe(c.out.data(), c.out.size());
    c.out.clear();
    c.out_sent = 0;
    return true;
  }

  bool run(ServerSignals &signals) {
    if (!set_nonblocking(listener.get())) return false;
    // The signals stay blocked except while waiting, so that none is lost
    // between a look at the flags and the wait.
    sigset_t block, waiting;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGHUP);
    sigprocmask(SIG_BLOCK, &block, &waiting);
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGINT);
    sigdelset(&waiting, SIGHUP);
    std::vector<pollfd> fds;
    std::vector<Connection *> order;
    while (!signals.stop) {
      if (signals.reload) {
        signals.reload = 0;
        if (on_hangup) on_hangup();
        reload_acl();
      }
      auto now = Clock::now();
      // The earliest deadline or held answer decides the wait.
      Clock::time_point wake = now + std::chrono::seconds(60);
      fds.clear();
      order.clear();
      const bool accepting = now >= accept_paused_until;
      if (!accepting) wake = std::min(wake, accept_paused_until);
      fds.push_back(
          {listener.get(), static_cast<short>(accepting ? POLLIN : 0), 0});
      for (Connection &c : conns) {
        wake = std::min(wake, c.deadline);
        short events = 0;
        if (c.phase == Phase::handshake) {
          if (c.not_before > now)
            wake = std::min(wake, c.not_before);
          else
            events |= POLLIN | POLLRDHUP;
        } else if (c.phase == Phase::session && !backlogged(c)) {
          events |= POLLIN;
        }
        if (c.out_sent < c.out.size()) events |= POLLOUT;
        fds.push_back({c.fd.get(), events, 0});
        order.push_back(&c);
      }
      // A listing whose client took its last chunk goes on at once, after
      // a look at every other connection.
      if (listings_ready) wake = now - milliseconds(1);
      const auto wait = std::chrono::duration_cast<milliseconds>(wake - now);
      const long ms = std::clamp<long>(wait.count() + 1, 0, 60'000);
      const timespec timeout{ms / 1000, (ms % 1000) * 1'000'000};
      const int n = ::ppoll(fds.data(), fds.size(), &timeout, &waiting);
      if (n < 0 && errno != EINTR) return false;
      now = Clock::now();
      if (n > 0) {
        for (std::size_t i = 1; i < fds.size(); ++i)
          if (fds[i].revents) on_event(*order[i - 1], fds[i].revents, now);
        if (fds[0].revents & POLLIN) accept_all(now);
      }
      listings_ready = advance_listings(now);
      // Held handshakes whose time has come are looked at on the next
      // round through POLLIN; closing and late connections go now.
      for (auto it = conns.begin(); it != conns.end();) {
        const bool late = now >= it->deadline;
        const bool done =
            it->phase == Phase::closing && it->out_sent >= it->out.size();
        if (late && it->phase == Phase::session)
          audit(*it, principal_text(it->pname, it->pinst, it->prealm).c_str(),
                "-", "", "closed: deadline");
        if (late || done)
          it = conns.erase(it);
        else
          ++it;
      }
    }
    return true;
  }

  void on_event(Connection &c, short revents, Clock::time_point now) {
    if (revents & POLLOUT) {
      if (!flush(c)) {
        c.phase = Phase::closing;
        c.out.clear();
        c.out_sent = 0;
        return;
      }
      // The client took replies: requests held back may be served now.
      if (c.phase == Phase::session && !c.in.empty()) serve_buffered(c, now);
    }
    if (!(revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) return;
    if (c.phase == Phase::handshake) {
      // A client that closed or reset part way through its request sends no
      // more: the handshake runs on what came (its reads end at the end of
      // the stream or at the error), or poll would report that end again at
      // once, round after round, until the deadline.
      const bool ended = (revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
      if (c.not_before > now) {
        // Held back, the end is reported without being asked for.
        if (ended) {
          c.phase = Phase::closing;
          c.out.clear();
        }
        return;
      }
      bool drop = false;
      if (request_arrived(c, drop) || (ended && !drop)) {
        const int one = 1;
        ::setsockopt(c.fd.get(), SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
        handshake(c, now);
        if (c.phase == Phase::session) read_session(c, now);
      } else if (drop) {
        c.phase = Phase::closing;
        c.out.clear();
      }
    } else if (c.phase == Phase::session) {
      read_session(c, now);
    }
    if (c.out_sent < c.out.size() && !flush(c)) {
      c.phase = Phase::closing;
      c.out.clear();
      c.out_sent = 0;
    }
  }

  void reload_acl() {
    if (acl_path.empty()) return;
    Acl fresh;
    std::string error;
    if (!Acl::load(acl_path, fresh, error)) {
      note(("ACL not read again, the old one stays: " + error).c_str());
      return;
    }
    acl = std::move(fresh);
    note(("ACL read again: " + std::to_string(acl.size()) + " lines").c_str());
  }
};

Server::Server(int listen_fd, kdc::Database &db, Operations &ops, Acl acl,
               ServerLimits limits, std::FILE *log)
    : impl_(std::make_unique<Impl>(listen_fd, db, ops, std::move(acl), limits,
                                   log)) {}

Server::~Server() = default;

bool Server::run(ServerSignals &signals) {
  impl_->acl_path = acl_path_;
  impl_->on_hangup = on_hangup_;
  return impl_->run(signals);
}

}  // namespace admind
