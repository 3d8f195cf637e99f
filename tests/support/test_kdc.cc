// The test KDC: parley_kdc's request handler behind a UDP socket, with fault
// switches on its replies.
#include "support/test_kdc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "handler.h"
#include "kdc_messages.h"
#include "platform.h"
#include "secret.h"
#include "verify.h"

namespace parley::test {
namespace {

int bind_udp(const std::string &address, std::uint16_t port,
             std::uint16_t *bound) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
      (ntohl(a.sin_addr.s_addr) >> 24) != 127 ||
      ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // With port 0 the kernel has picked the port during bind, so the real one has to be read back.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  if (bound) *bound = ntohs(a.sin_port);
  return fd;
}

// A name too long for the field is cut to NAME_SZ - 1 characters, so the result always ends in a
// NUL.
void copy_name(char (&out)[NAME_SZ], const std::string &s) {
  std::size_t n = std::min(s.size(), sizeof out - 1);
  std::memcpy(out, s.data(), n);
  out[n] = '\0';
}

// Makes one name of the sealed part differ from what the client asked for:
// one character longer, or (`shorter`) one shorter.
void alter_name(char *f, bool shorter) {
  // "joe" becomes "jo" or "joex". An empty name cannot be cut and gets the 'x' even when `shorter`
  // is set; a name that already fills its field has one bit of its first character flipped
  // instead.
  std::size_t n = std::strlen(f);
  if (shorter && n > 0) {
    f[n - 1] = '\0';
  } else if (n < NAME_SZ - 1) {
    f[n] = 'x';
    f[n + 1] = '\0';
  } else {
    f[0] ^= 1;
  }
}

}  // namespace

TestKdc::TestKdc(std::string realm, std::string address, std::uint16_t port)
    : realm_(std::move(realm)), address_(std::move(address)) {
  if (kdc::Database::create(dir_ / "kdc.db", dir_ / "kdc.stash", realm_.c_str(),
                            db_) != kdc::DbStatus::ok) {
    db_.reset();
    return;
  }
  // The socket and the pipe must both exist before the thread starts, since serve() polls them
  // from its first step. Each early return leaves fd_ negative or db_ null, which is what ok()
  // tests.
  fd_ = bind_udp(address_, port, &port_);
  if (fd_ < 0) return;
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

TestKdc::~TestKdc() {
  // The byte wakes the poll in serve(), which has no timeout. Joining comes before the closing, so
  // the thread never polls a descriptor that is already closed. A constructor that gave up early
  // leaves no thread to join.
  if (thread_.joinable()) {
    char c = 0;
    (void)!::write(stop_pipe_[1], &c, 1);
    thread_.join();
  }
  for (int fd : {fd_, send_fd_, forge_fd_, stop_pipe_[0], stop_pipe_[1]})
    if (fd >= 0) ::close(fd);
}

void TestKdc::add_principal(const std::string &name,
                            const std::string &instance, const des_cblock key,
                            std::uint8_t kvno) {
  kdc::Principal p;
  copy_name(p.name, name);
  copy_name(p.instance, instance);
  std::memcpy(p.key, key, sizeof p.key);
  p.kvno = kvno;
  // The lock spans both the lookup and the store, which keeps handle_request on the KDC thread
  // from using the database between them.
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return;
  kdc::Principal old;
  const bool exists = db_->get(p.name, p.instance, old) == kdc::DbStatus::ok;
  const kdc::DbStatus st = exists ? db_->change(p) : db_->add(p);
  if (st != kdc::DbStatus::ok)
    ADD_FAILURE() << "test KDC: cannot store " << name << "." << instance
                  << ": " << kdc::db_status_text(st);
}

bool TestKdc::set_reply_from(const std::string &address) {
  // The new socket is bound before the old one is given up, so a bad address leaves the replies
  // going out as before.
  int fd = bind_udp(address, 0, nullptr);
  if (fd < 0) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (send_fd_ >= 0) ::close(send_fd_);
  send_fd_ = fd;
  return true;
}

bool TestKdc::set_reply_via(const TestKdc &other) {
  // The duplicate shares the other KDC's socket, and with it the source address and port, but is a
  // descriptor of our own: closing it here leaves `other` able to serve.
  const int fd = ::fcntl(other.fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (send_fd_ >= 0) ::close(send_fd_);
  send_fd_ = fd;
  return true;
}

bool TestKdc::set_forged_first(std::vector<unsigned char> bytes) {
  const int fd = bind_udp(address_, 0, nullptr);
  if (fd < 0) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (forge_fd_ >= 0) ::close(forge_fd_);
  forge_fd_ = fd;
  forged_ = std::move(bytes);
  return true;
}

void TestKdc::set_raw_reply(std::vector<unsigned char> bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  raw_reply_ = std::move(bytes);
}

std::vector<unsigned char> TestKdc::last_request() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_request_;
}

std::vector<unsigned char> TestKdc::last_reply() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_reply_;
}

credentials TestKdc::issue_ticket(const std::string &service,
                                  const std::string &instance,
                                  const std::string &pname,
                                  const std::string &pinst,
                                  const std::string &prealm, std::uint8_t life,
                                  std::uint32_t address) {
  // Failures before the sealing return this zeroed record; its ticket length of 0 is what the
  // TestRealm constructor checks for.
  credentials c{};
  kdc::Principal svc;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!db_ ||
        db_->get(service.c_str(), instance.c_str(), svc) != kdc::DbStatus::ok)
      return c;
  }
  krb::TicketContents t;
  krb::WipeOnExit wipe_t(t);
  copy_name(t.pname, pname);
  copy_name(t.pinst, pinst);
  copy_name(t.prealm, prealm);
  t.address = address;
  if (kdc::random_key(t.session) != kdc::DbStatus::ok) return c;
  t.life = life;
  t.time_sec = static_cast<std::uint32_t>(plat_time());
  copy_name(t.sname, service);
  copy_name(t.sinst, instance);
  if (krb::seal_ticket(t, svc.key, &c.ticket_st) != KRB_OK) return c;
  copy_name(c.service, service);
  copy_name(c.instance, instance);
  copy_name(c.realm, realm_);
  // The session key travels twice: inside the ticket, sealed with the service's key, and in the
  // open here for the client. Both copies must be the same for the exchange to work.
  std::memcpy(c.session, t.session, sizeof c.session);
  c.lifetime = life;
  c.kvno = svc.kvno;
  c.issue_date = static_cast<std::int32_t>(t.time_sec);
  copy_name(c.pname, pname);
  copy_name(c.pinst, pinst);
  return c;
}

// Works on the finished reply in place: the request yields the session key, which opens the sealed
// part, and the altered part is sealed with the same key so that the client can still decrypt it.
// Takes mu_ itself, so the caller must not hold it.
bool TestKdc::alter(const unsigned char *req, std::size_t len, ktext &reply) {
  krb::KdcReply head;
  if (krb::parse_kdc_reply(reply.dat, static_cast<std::size_t>(reply.length),
                           head) != krb::Parse::ok)
    return false;
  if (head.type != AUTH_MSG_KDC_REPLY) return true;  // errors pass unchanged

  // The session key of the request's ticket-granting ticket, found as the
  // handler found it: the request checked with krbtgt.<issuing realm>.
  krb::ApplRequest ap;
  krb::TgsRequestTail tail;
  if (krb::parse_tgs_request(req, len, ap, tail) != krb::Parse::ok)
    return false;
  kdc::Principal tgs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (db_->get("krbtgt", ap.realm, tgs) != kdc::DbStatus::ok) return false;
  }
  des_schedule sched;
  krb::WipeOnExit wipe_sched(sched);
  auth_dat ad{};
  krb::WipeOnExit wipe_ad(ad);
  if (des_key_sched(tgs.key, sched) != 0 ||
      krb::check_appl_request(ap, tgs.key, sched,
                              static_cast<std::uint32_t>(plat_time()), 0,
                              ad) != KRB_OK)
    return false;

  // Unseal the sealed part, alter it, seal it again.
  ktext sealed{};
  krb::WipeOnExit wipe_sealed(sealed);
  // DES works on blocks of 8 bytes, so 24 bytes can be unsealed and 20 cannot; the upper bound
  // keeps the decryption inside sealed.dat.
  if (head.sealed.size() % 8 != 0 || head.sealed.size() > sizeof sealed.dat)
    return false;
  if (des_key_sched(ad.session, sched) != 0) return false;
  // The schedule now belongs to the session key, no longer to the krbtgt key, and the session key
  // also serves as the initial vector.
  des_pcbc_encrypt(head.sealed.data(), sealed.dat,
                   static_cast<std::int32_t>(head.sealed.size()), sched,
                   ad.session, 0);
  krb::ReplySealedPart part;
  krb::WipeOnExit wipe_part(part);
  if (krb::parse_reply_part(sealed.dat, head.sealed.size(), head.swap, part) !=
      krb::Parse::ok)
    return false;
  if (mode_ == Mode::kWrongNames) {
    // The remainder picks the name and the upper half of the range picks cutting: 4 gives 4 % 3 =
    // 1, the instance, one character shorter.
    char *field[] = {part.service, part.instance, part.realm};
    alter_name(field[wrong_field_ % 3], wrong_field_ >= 3);
  }
  // Added in 64 bits so that a negative offset works: a time of 1000 with an offset of -300 gives
  // 700. This happens in whichever mode gets here, so a moved clock combines with swapped order or
  // wrong names.
  part.kdc_time = static_cast<std::uint32_t>(
      static_cast<std::int64_t>(part.kdc_time) + clock_offset_.load());
  const bool swap = mode_ == Mode::kSwapped;
  if (krb::seal_reply_part(part, ad.session, &sealed, swap) != KRB_OK)
    return false;
  // The header must announce the same byte order the sealed part was just written in.
  head.swap = swap;
  return krb::build_kdc_reply(head, sealed, &reply) == KRB_OK;
}

bool TestKdc::answer(const unsigned char *req, std::size_t len,
                     std::uint32_t from, ktext &reply) {
  const Mode m = mode_;
  if (m == Mode::kGarbage) {
    std::lock_guard<std::mutex> lock(mu_);
    // Bytes beyond the size of reply.dat are dropped, so the copy cannot overrun it.
    reply.length = static_cast<std::int16_t>(
        std::min(raw_reply_.size(), sizeof reply.dat));
    std::memcpy(reply.dat, raw_reply_.data(),
                static_cast<std::size_t>(reply.length));
    return true;
  }
  if (m == Mode::kError) {
    krb::KdcReply head;
    head.error_code = error_code_;
    std::snprintf(head.error_text, sizeof head.error_text, "test error");
    return krb::build_err_reply(head, &reply) == KRB_OK;
  }
  kdc::RequestLog log;
  bool answered;
  {
    // The lock ends with this block because alter() locks mu_ again, and a std::mutex cannot be
    // locked twice by one thread.
    std::lock_guard<std::mutex> lock(mu_);
    answered = kdc::handle_request(*db_, req, len, from,
                                   static_cast<std::uint32_t>(plat_time()),
                                   reply, log);
  }
  // Stored before the drop below, so a test can learn the outcome of a request that got no answer.
  // kGarbage and kError return earlier and leave the previous status standing.
  last_status_ = log.status;
  if (!answered) return false;
  const bool faulty = m == Mode::kSwapped || m == Mode::kWrongNames ||
                      clock_offset_.load() != 0;
  if (faulty && !alter(req, len, reply)) {
    ADD_FAILURE() << "test KDC: cannot alter its reply";
    return false;
  }
  return true;
}

int TestKdc::datagrams_reaching(int n) const {
  std::unique_lock<std::mutex> lock(mu_);
  // On a timeout the count returned is below n, so the caller has to compare it.
  datagram_came_.wait_for(lock, std::chrono::seconds(2),
                          [&] { return datagrams_.load() >= n; });
  return datagrams_.load();
}

void TestKdc::serve() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the socket, so a stop takes effect even while datagrams are waiting.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    unsigned char buf[2048];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0,
                           reinterpret_cast<sockaddr *>(&from), &flen);
    if (n < 0) continue;
    {
      // Recorded ahead of the silent checks, so unanswered datagrams count too. The counter is
      // atomic but still raised under mu_: otherwise a waiter in datagrams_reaching could test it,
      // miss the notification and sleep on.
      std::lock_guard<std::mutex> lock(mu_);
      last_request_.assign(buf, buf + n);
      ++datagrams_;
    }
    datagram_came_.notify_all();
    if (mode_ == Mode::kSilent) continue;
    // With 2 set, the first two datagrams get nothing and the third is answered. Datagrams dropped
    // by kSilent do not use up this count.
    if (silent_first_ > 0) {
      --silent_first_;
      continue;
    }
    ktext reply{};
    krb::WipeOnExit wipe_reply(reply);
    if (!answer(buf, static_cast<std::size_t>(n), from.sin_addr.s_addr, reply))
      continue;
    int sfd;
    {
      // The reply is recorded before it is sent, so a client that has its answer finds it in
      // last_reply(). The forged bytes go out first, under the lock that keeps forged_ from being
      // replaced meanwhile.
      std::lock_guard<std::mutex> lock(mu_);
      sfd = send_fd_ >= 0 ? send_fd_ : fd_;
      last_reply_.assign(reply.dat, reply.dat + reply.length);
      if (forge_fd_ >= 0)
        ::sendto(forge_fd_, forged_.data(), forged_.size(), 0,
                 reinterpret_cast<sockaddr *>(&from), flen);
    }
    ::sendto(sfd, reply.dat, static_cast<std::size_t>(reply.length), 0,
             reinterpret_cast<sockaddr *>(&from), flen);
  }
}

void settle_clock() {
  // time() may follow the precise clock a few milliseconds late.
  for (int i = 0; i < 300; ++i) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // At 0.950 s into a second this sleeps in steps of 5 ms until 0.020 s of the next, some 14
    // rounds. The 300 rounds add up to at least 1.5 s, more than any wait for the window needs.
    if (ts.tv_nsec >= 20'000'000 && ts.tv_nsec < 900'000'000) return;
    ::usleep(5000);
  }
}

void KdcEnv::set_realms(
    const std::string &local,
    const std::vector<std::pair<std::string, std::string>> &kdcs) const {
  // A local realm ABC.DE served by kdc1 gives the lines "ABC.DE" and "ABC.DE kdc1".
  std::string s = local + "\n";
  for (const auto &[realm, host] : kdcs) s += realm + " " + host + "\n";
  write("krb.cnf", s);
}

void KdcEnv::set_kdc_port(std::uint16_t port) const {
  write("services", "kerberos " + std::to_string(port) + "/udp\n");
}

void KdcEnv::set_hosts(
    const std::vector<std::pair<std::string, std::string>> &hosts) const {
  std::string s;
  for (const auto &[addr, name] : hosts) s += addr + " " + name + "\n";
  write("hosts", s);
}

TestRealm::TestRealm(std::string realm_name, std::string client_name)
    : realm(std::move(realm_name)), client(std::move(client_name)) {
  // The order matters: the port is known only once the KDC is bound, and krbtgt must get tgs_key
  // before the ticket is issued, or the ticket would be sealed with the random key it replaces and
  // the handler could no longer open it.
  kdc = std::make_unique<TestKdc>(realm, "127.0.0.2");
  if (!kdc->ok()) return;
  env.set_realms(realm, {{realm, "kdc1"}});
  env.set_hosts({{"127.0.0.2", "kdc1"}});
  env.set_kdc_port(kdc->port());
  key_from(("tgs-of-" + realm).c_str(), tgs_key);
  kdc->add_principal("krbtgt", realm, tgs_key, 1);
  des_cblock client_key;
  key_from(("pw-of-" + client).c_str(), client_key);
  kdc->add_principal(client, "", client_key, 1);
  tgt = kdc->issue_ticket("krbtgt", realm, client, "", realm);
  ok_ = tgt.ticket_st.length > 0 && write_tickets();
}

void TestRealm::key_from(const char *password, des_cblock out) {
  des_string_to_key(password, out);
}

bool TestRealm::write_tickets(const std::vector<credentials> &more) {
  // Takes `tgt` as it is now, so a test that changes that public member has to call this again for
  // the file to follow.
  std::vector<credentials> all{tgt};
  all.insert(all.end(), more.begin(), more.end());
  return !env.write_ticket_file(client, "", all).empty();
}

}  // namespace parley::test
