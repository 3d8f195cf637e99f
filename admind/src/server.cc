// parley_admind's connection loop; see server.h.
#include "server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <list>
#include <unordered_map>
#include <vector>

#include "channel.h"
#include "frame.h"
#include "log_summary.h"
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

constexpr std::size_t kMaxBacklog = 1 << 20;  // reply bytes one client holds
constexpr auto kAcceptPause = milliseconds(100);
// Descriptors kept free of connections: the database (SQLite's journal, a
// PostgreSQL reconnection), the log's reopen, and the password check's
// dictionary and settings.
constexpr long kSpareDescriptors = 8;

// Why a connection went before it authenticated, as the summary's last
// event (the handshake's own statuses are 0 and up).
enum Dropped : int {
  kDeadline = -1,     // its request did not come in time
  kEvicted = -2,      // room for a newer connection
  kPeerClosed = -3,   // closed or reset before its request
  kNoServiceKey = -4  // the service key could not be read
};

void write_summary_line(std::FILE *out, const char *minute, const char *who,
                        const parley::daemon::SourceCount &c) {
  char last[128];
  switch (c.last_code) {
    case kDeadline:
      std::snprintf(last, sizeof last, "no request in time");
      break;
    case kEvicted:
      std::snprintf(last, sizeof last, "closed for a newer connection");
      break;
    case kPeerClosed:
      std::snprintf(last, sizeof last, "closed by the client");
      break;
    case kNoServiceKey:
      std::snprintf(last, sizeof last, "the service key cannot be read");
      break;
    default:
      krb::handshake_status_text(c.last_code, c.last_detail, last, sizeof last);
      break;
  }
  std::fprintf(out,
               "%s %s - authenticate - %u failed, %u dropped before "
               "authenticating in this minute, %u of them logged; last: %s\n",
               minute, who, static_cast<unsigned>(c.events[0]),
               static_cast<unsigned>(c.events[1]),
               static_cast<unsigned>(c.shown), last);
}

// Descriptors open now, or -1 when that cannot be told.
long descriptors_open() {
  DIR *d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  long n = 0;
  while (const dirent *e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - 1;  // the directory's own
}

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
  // last_active: when it was accepted or last sent or took bytes; the one
  // idle longest makes room when the set is full.
  Clock::time_point accepted, deadline, last_active;
  std::size_t seen = 0;  // bytes of its request seen so far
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

  bool authenticated() const { return phase == Phase::session; }
  // Part of a request read, a listing under way, or replies not yet taken:
  // never dropped to make room. A connection still in its handshake always
  // may be: a client that trickles its first bytes must not hold a place in
  // the set.
  bool mid_request() const {
    return (phase == Phase::session && (!in.empty() || listing.on)) ||
           out_sent < out.size();
  }
  bool same_principal(const Connection &o) const {
    return std::strcmp(pname, o.pname) == 0 &&
           std::strcmp(pinst, o.pinst) == 0 &&
           std::strcmp(prealm, o.prealm) == 0;
  }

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
  std::function<void()> periodic;
  milliseconds period{0};
  Clock::time_point accept_paused_until{}, last_pause_note{};
  std::list<Connection> conns;      // in order of acceptance
  bool listings_ready = false;      // a listing can send its next chunk now
  std::size_t max_connections = 0;  // the limit, within the descriptors
  parley::daemon::MinuteSummary unauthenticated{kFailuresInFull,
                                                write_summary_line};
  ServerCounts counts;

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

  // ---- Connections that do not authenticate --------------------------------

  static std::uint32_t seconds_now() {
    return static_cast<std::uint32_t>(plat_time());
  }

  // A failed handshake: its line for the first few of its source in a
  // minute, a count after that.
  void failed(const Connection &c, const std::string &who, int code, int detail,
              const std::string &text) {
    ++counts.failed_authentications;
    if (log &&
        unauthenticated.count(log, c.source, seconds_now(), 0, code, detail))
      audit(c, who.empty() ? "-" : who.c_str(), "authenticate", "",
            "failed: " + text);
  }

  // A connection that goes before it authenticated, for `why`: counted.
  void dropped(const Connection &c, Dropped why) {
    if (log) unauthenticated.count_only(log, c.source, seconds_now(), 1, why);
  }

  // Closes `c` when the loop next sweeps (never at once: the loop may still
  // hold it in its poll set).
  static void close_soon(Connection &c) {
    c.phase = Phase::closing;
    krb::wipe(c.out.data(), c.out.size());
    c.out.clear();
    c.out_sent = 0;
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
        // Out of descriptors: the connection idle longest makes room, as
        // when the set is full. With none to drop, the listener (which would
        // wake the loop at once, again and again) is left alone for a
        // moment.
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
      if (conns.size() >= max_connections && !make_room()) continue;
      Connection &c = conns.emplace_back();
      ++counts.accepted;
      c.fd = std::move(owned);
      c.peer = peer;
      c.self = self;
      c.source = peer.sin_addr.s_addr;
      c.accepted = c.last_active = now;
      c.deadline = now + milliseconds(limits.handshake_ms);
    }
  }

  // Closes the connection idle longest that is not in the middle of a
  // request (one that is closing already first); false when every one is
  // (the newcomer is then turned away). It is taken from the source address
  // holding the most of those connections, so that a flood of connections
  // from one address pushes out its own, not the other clients'. Only
  // between the loop's events: it erases.
  bool make_room() {
    std::unordered_map<std::uint32_t, std::size_t> held;
    std::size_t most = 0;
    for (const Connection &c : conns) {
      if (c.mid_request()) continue;
      if (c.phase == Phase::closing) {
        most = 0;
        break;
      }
      most = std::max(most, ++held[c.source]);
    }
    auto victim = conns.end();
    for (auto it = conns.begin(); it != conns.end(); ++it) {
      if (it->mid_request()) continue;
      if (it->phase == Phase::closing) {
        victim = it;
        break;
      }
      if (most > 0 && held[it->source] < most) continue;
      if (victim == conns.end() || it->last_active < victim->last_active)
        victim = it;
    }
    if (victim == conns.end()) return false;
    ++counts.evicted;
    if (victim->authenticated())
      audit(
          *victim,
          principal_text(victim->pname, victim->pinst, victim->prealm).c_str(),
          "-", "", "closed: room for a newer connection");
    else if (victim->phase == Phase::handshake)
      dropped(*victim, kEvicted);
    conns.erase(victim);
    return true;
  }

  // A principal holds at most limits.max_per_principal connections: a new
  // one closes that principal's oldest that is not in the middle of a
  // request, or is refused when all of them are.
  void keep_principal_share(Connection &fresh) {
    const std::size_t share =
        std::max<std::size_t>(limits.max_per_principal, 1);
    for (;;) {
      std::size_t held = 0;
      Connection *oldest = nullptr;
      for (Connection &c : conns) {
        if (&c == &fresh || !c.authenticated() || !c.refusal.empty() ||
            !c.same_principal(fresh))
          continue;
        ++held;
        if (!c.mid_request() && !oldest) oldest = &c;  // in order of acceptance
      }
      if (held < share) return;
      if (!oldest) {
        fresh.refusal = "too many connections of this principal at once (" +
                        std::to_string(share) + ")";
        audit(fresh,
              principal_text(fresh.pname, fresh.pinst, fresh.prealm).c_str(),
              "authenticate", "", "refused: " + fresh.refusal);
        return;
      }
      ++counts.evicted;
      audit(
          *oldest,
          principal_text(oldest->pname, oldest->pinst, oldest->prealm).c_str(),
          "-", "", "closed: a newer connection of the same principal");
      close_soon(*oldest);
    }
  }

  // True when the handshake can run without waiting on the client's bytes
  // (its whole framed request is in the socket, or what is there decides a
  // refusal). Sets `drop` when the connection ended.
  bool request_arrived(Connection &c, Clock::time_point now, bool &drop) {
    unsigned char peek[krb::kMaxFrame];
    const ssize_t n = ::recv(c.fd.get(), peek, sizeof peek, MSG_PEEK);
    if (n == 0 ||
        (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      drop = true;
      return false;
    }
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) > c.seen) {
      c.seen = static_cast<std::size_t>(n);
      c.last_active = now;
    }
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
      failed(c, "", kNoServiceKey, 0,
             std::string("the service key: ") + kdc::db_status_text(s));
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
      char text[128] = "handshake failed";  // a session key DES refuses
      if (st != KRB_OK)
        krb::handshake_status_text(st, saved_errno, text, sizeof text);
      failed(c, who, st != KRB_OK ? st : KRB_GENERIC_FAILURE, saved_errno,
             text);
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
      // A valid ticket is needed for these: each keeps its line.
      ++counts.failed_authentications;
      audit(c, who.c_str(), "authenticate", "", "failed: " + c.refusal);
    }
    std::memcpy(c.pname, ad.pname, NAME_SZ);
    std::memcpy(c.pinst, ad.pinst, NAME_SZ);
    std::memcpy(c.prealm, ad.prealm, NAME_SZ);
    c.keys.self = c.self;
    c.keys.peer = c.peer;
    c.nonce = ad.checksum;
    c.phase = Phase::session;
    c.last_active = now;
    c.deadline = std::min(now + milliseconds(limits.idle_ms),
                          c.accepted + milliseconds(limits.session_ms));
    if (c.refusal.empty()) keep_principal_share(c);
  }

  // Seals `r` onto the connection's output. False when it cannot be built.
  bool queue(Connection &c, const Reply &r) {
    std::vector<unsigned char> plain;
    const bool ok = build_reply(r, plain) && seal_frame(c.keys, plain, c.out);
    krb::wipe(plain.data(), plain.size());
    return ok;
  }

  // One request's end, for the counts: `op` nullptr for one that could not
  // be read.
  void count(const Op *op, Status s) {
    const auto o = op ? static_cast<std::size_t>(*op) : 0;
    const auto st = static_cast<std::size_t>(s);
    ++counts.operations[o < ServerCounts::kOps ? o : 0]
                       [st < ServerCounts::kStatuses ? st : 0];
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
    const Op list = Op::list;
    count(&list, o.status);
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
      if (!flush(c, now)) {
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
      const std::string why = st != KRB_OK
                                  ? "message refused: " + krb::status_text(st)
                                  : std::string("malformed request");
      audit(c, who.c_str(), "?", "", "refused: " + why);
      Request unknown;
      count(nullptr, Status::bad_request);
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
      count(&q.op, Status::denied);
      refuse(c, q, Status::denied, c.refusal.c_str());
      c.phase = Phase::closing;
      return;
    }
    if (q.seq != c.next_seq || q.nonce != c.nonce) {
      audit(c, who.c_str(), op_name(q.op), target,
            "refused: replayed or out of order");
      count(&q.op, Status::bad_request);
      refuse(c, q, Status::bad_request, "request replayed or out of order");
      c.phase = Phase::closing;
      return;
    }
    ++c.next_seq;
    Outcome o = permitted(c, q);
    const std::string op_text =
        q.ask_only ? std::string("may-") + op_name(q.op) : op_name(q.op);
    if (!o.ok()) {
      refuse(c, q, o.status, o.reason.c_str());
    } else if (q.ask_only) {
      // Allowed: said so, nothing done.
      Reply r;
      r.op = q.op;
      r.seq = q.seq;
      if (!queue(c, r)) o = {Status::failed, "reply could not be built"};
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
    count(&q.op, o.status);
    audit(c, who.c_str(), op_text.c_str(), target,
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
      c.last_active = now;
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
  bool flush(Connection &c, Clock::time_point now) {
    while (c.out_sent < c.out.size()) {
      const ssize_t n =
          ::send(c.fd.get(), c.out.data() + c.out_sent,
                 c.out.size() - c.out_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;
      c.out_sent += static_cast<std::size_t>(n);
      c.last_active = now;
    }
    krb::wipe(c.out.data(), c.out.size());
    c.out.clear();
    c.out_sent = 0;
    return true;
  }

  // The set's bound: the one configured, or what the descriptor limit
  // leaves after those open now and a reserve.
  void bound_connections() {
    max_connections = std::max<std::size_t>(limits.max_connections, 1);
    rlimit r{};
    const long open = descriptors_open();
    if (open < 0 || ::getrlimit(RLIMIT_NOFILE, &r) != 0 ||
        r.rlim_cur == RLIM_INFINITY)
      return;
    const long room = static_cast<long>(r.rlim_cur) - open - kSpareDescriptors;
    if (room >= static_cast<long>(max_connections)) return;
    max_connections = static_cast<std::size_t>(std::max(room, 1L));
    note(("the descriptor limit (" + std::to_string(r.rlim_cur) +
          ") leaves room for " + std::to_string(max_connections) +
          " connections at once")
             .c_str());
  }

  bool run(ServerSignals &signals) {
    if (!set_nonblocking(listener.get())) return false;
    bound_connections();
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
    Clock::time_point periodic_due = Clock::now() + period;
    while (!signals.stop) {
      if (signals.reload) {
        signals.reload = 0;
        if (on_hangup) on_hangup();
        reload_acl();
      }
      auto now = Clock::now();
      // The earliest deadline or summary due decides the wait.
      Clock::time_point wake = now + std::chrono::seconds(60);
      if (const int due = unauthenticated.wait_ms(seconds_now()); due >= 0)
        wake = std::min(wake, now + milliseconds(due));
      if (periodic) wake = std::min(wake, periodic_due);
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
      if (log) unauthenticated.flush(log, seconds_now());
      if (n > 0) {
        for (std::size_t i = 1; i < fds.size(); ++i)
          if (fds[i].revents) on_event(*order[i - 1], fds[i].revents, now);
        if (fds[0].revents & POLLIN) accept_all(now);
      }
      listings_ready = advance_listings(now);
      // Closing and late connections go now.
      for (auto it = conns.begin(); it != conns.end();) {
        const bool late = now >= it->deadline;
        const bool done =
            it->phase == Phase::closing && it->out_sent >= it->out.size();
        if (late && it->phase == Phase::session)
          audit(*it, principal_text(it->pname, it->pinst, it->prealm).c_str(),
                "-", "", "closed: deadline");
        else if (late && it->phase == Phase::handshake)
          dropped(*it, kDeadline);
        if (late || done)
          it = conns.erase(it);
        else
          ++it;
      }
      counts.open = conns.size();
      if (periodic && now >= periodic_due) {
        periodic();
        periodic_due = now + period;
      }
    }
    if (log) unauthenticated.flush(log, seconds_now(), true);
    return true;
  }

  void on_event(Connection &c, short revents, Clock::time_point now) {
    if (revents & POLLOUT) {
      if (!flush(c, now)) {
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
      bool drop = false;
      if (request_arrived(c, now, drop) || (ended && !drop)) {
        const int one = 1;
        ::setsockopt(c.fd.get(), SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
        handshake(c, now);
        if (c.phase == Phase::session) read_session(c, now);
      } else if (drop) {
        dropped(c, kPeerClosed);
        close_soon(c);
      }
    } else if (c.phase == Phase::session) {
      read_session(c, now);
    }
    if (c.out_sent < c.out.size() && !flush(c, now)) {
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
  impl_->periodic = periodic_;
  impl_->period = period_;
  return impl_->run(signals);
}

ServerCounts Server::counts() const {
  return impl_->counts;
}

}  // namespace admind
