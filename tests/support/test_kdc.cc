// A small KDC for tests, built from the library's message builders.
#include "support/test_kdc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kdc_messages.h"
#include "platform.h"
#include "secret.h"
#include "wire.h"

namespace parley::test {
namespace {

namespace wire = krb::wire;

int bind_udp(const std::string &address, std::uint16_t port,
             std::uint16_t *bound) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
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
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  if (bound) *bound = ntohs(a.sin_port);
  return fd;
}

void copy_name(char (&out)[NAME_SZ], const std::string &s) {
  std::size_t n = std::min(s.size(), sizeof out - 1);
  std::memcpy(out, s.data(), n);
  out[n] = '\0';
}

// Rewrites a reply built in host order into the other order: the type bit,
// and every integer field outside the sealed part.
void swap_reply(ktext &r) {
  wire::Reader rd(r.dat, static_cast<std::size_t>(r.length));
  rd.skip(2);
  rd.skip_text();
  rd.skip_text();
  rd.skip_text();
  std::size_t e = rd.consumed();
  r.dat[1] ^= 1;
  auto flip4 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, r.dat + at, 4);
    v = wire::bswap32(v);
    std::memcpy(r.dat + at, &v, 4);
  };
  flip4(e);                                 // time
  flip4(e + 5);                             // expiry
  std::swap(r.dat[e + 10], r.dat[e + 11]);  // K
}

}  // namespace

TestKdc::TestKdc(std::string realm, std::string address, std::uint16_t port)
    : realm_(std::move(realm)), address_(std::move(address)) {
  fd_ = bind_udp(address_, port, &port_);
  if (fd_ < 0) return;
  if (::pipe(stop_pipe_) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

TestKdc::~TestKdc() {
  if (thread_.joinable()) {
    char c = 0;
    (void)!::write(stop_pipe_[1], &c, 1);
    thread_.join();
  }
  for (int fd : {fd_, send_fd_, stop_pipe_[0], stop_pipe_[1]})
    if (fd >= 0) ::close(fd);
  std::lock_guard<std::mutex> lock(mu_);
  for (auto &p : principals_) krb::wipe(p.key, sizeof p.key);
}

void TestKdc::add_principal(const std::string &name,
                            const std::string &instance, const des_cblock key,
                            std::uint8_t kvno) {
  Principal p{name, instance, {}, kvno};
  std::memcpy(p.key, key, sizeof p.key);
  std::lock_guard<std::mutex> lock(mu_);
  principals_.push_back(p);
}

bool TestKdc::set_reply_from(const std::string &address) {
  int fd = bind_udp(address, 0, nullptr);
  if (fd < 0) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (send_fd_ >= 0) ::close(send_fd_);
  send_fd_ = fd;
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

bool TestKdc::find(const std::string &name, const std::string &instance,
                   Principal &out) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto &p : principals_) {
    if (p.name == name && p.instance == instance) {
      out = p;
      return true;
    }
  }
  return false;
}

void TestKdc::next_session_key(des_cblock key) {
  // Distinct, valid keys; a test KDC needs no secrecy.
  do {
    std::uint32_t c = ++key_counter_ * 2654435761u;
    for (int i = 0; i < 8; ++i)
      key[i] = static_cast<unsigned char>((c >> ((i % 4) * 8)) + i * 37);
    des_fixup_key_parity(key);
  } while (des_is_weak_key(key));
}

credentials TestKdc::issue_ticket(const std::string &service,
                                  const std::string &instance,
                                  const std::string &pname,
                                  const std::string &pinst,
                                  const std::string &prealm, std::uint8_t life,
                                  std::uint32_t address) {
  credentials c{};
  Principal svc;
  if (!find(service, instance, svc)) return c;
  krb::TicketContents t;
  copy_name(t.pname, pname);
  copy_name(t.pinst, pinst);
  copy_name(t.prealm, prealm);
  t.address = address;
  next_session_key(t.session);
  t.life = life;
  t.time_sec = static_cast<std::uint32_t>(plat_time());
  copy_name(t.sname, service);
  copy_name(t.sinst, instance);
  krb::seal_ticket(t, svc.key, &c.ticket_st);
  copy_name(c.service, service);
  copy_name(c.instance, instance);
  copy_name(c.realm, realm_);
  std::memcpy(c.session, t.session, sizeof c.session);
  c.lifetime = life;
  c.kvno = svc.kvno;
  c.issue_date = static_cast<std::int32_t>(t.time_sec);
  copy_name(c.pname, pname);
  copy_name(c.pinst, pinst);
  krb::wipe_object(t);
  return c;
}

std::vector<unsigned char> TestKdc::answer(const unsigned char *req,
                                           std::size_t len) {
  krb::KdcReply head;
  ktext out{};
  auto error = [&](std::uint32_t code) {
    head.error_code = code;
    std::snprintf(head.error_text, sizeof head.error_text, "test kdc: %u",
                  code);
    krb::build_err_reply(head, &out);
    return std::vector<unsigned char>(out.dat, out.dat + out.length);
  };

  std::size_t ap_len = 0;
  krb::TgsRequestTail tail;
  std::int16_t st = krb::parse_tgs_request(req, len, ap_len, tail);
  if (st != KRB_OK) return error(static_cast<std::uint32_t>(st));
  head.time = tail.time_ws;

  // The request's realm names the realm that issued the ticket-granting
  // ticket: ours, or one whose cross-realm key we hold as krbtgt.<it>.
  char req_realm[NAME_SZ] = {};
  wire::Reader rd(req, ap_len);
  rd.skip(3);
  rd.text(req_realm);
  Principal tgs;
  std::string tgs_inst = req_realm == realm_ ? realm_ : std::string(req_realm);
  if (!find("krbtgt", tgs_inst, tgs)) return error(KDC_PRINCIPAL_UNKNOWN);

  ktext ap{};
  std::memcpy(ap.dat, req, ap_len);
  ap.length = static_cast<std::int16_t>(ap_len);
  auth_dat ad{};
  krb::WipeOnExit wipe_ad(ad);
  char inst[NAME_SZ] = "*";
  krb_set_key(reinterpret_cast<const char *>(tgs.key), 0);
  st = krb_rd_req(&ap, "krbtgt", inst, 0, &ad, nullptr);
  last_status_ = st;
  if (st != KRB_OK) return error(static_cast<std::uint32_t>(st));
  copy_name(head.pname, ad.pname);
  copy_name(head.pinst, ad.pinst);
  copy_name(head.prealm, ad.prealm);

  Principal svc;
  if (!find(tail.sname, tail.sinst, svc)) return error(KDC_PRINCIPAL_UNKNOWN);

  const std::uint32_t now = static_cast<std::uint32_t>(plat_time());
  krb::TicketContents t;
  krb::WipeOnExit wipe_t(t);
  copy_name(t.pname, ad.pname);
  copy_name(t.pinst, ad.pinst);
  copy_name(t.prealm, ad.prealm);
  t.address = ad.address;
  next_session_key(t.session);
  t.life =
      std::min<std::uint8_t>(tail.life, static_cast<std::uint8_t>(ad.life));
  t.time_sec = now;
  copy_name(t.sname, tail.sname);
  copy_name(t.sinst, tail.sinst);
  ktext tkt{};
  if (krb::seal_ticket(t, svc.key, &tkt) != KRB_OK)
    return error(KRB_GENERIC_FAILURE);

  krb::ReplySealedPart part;
  krb::WipeOnExit wipe_part(part);
  std::memcpy(part.session, t.session, 8);
  copy_name(part.service, tail.sname);
  copy_name(part.instance, tail.sinst);
  copy_name(part.realm, realm_);
  if (mode_ == Mode::kWrongNames) {
    char *field[] = {part.service, part.instance, part.realm};
    char *f = field[wrong_field_ % 3];
    std::size_t n = std::strlen(f);
    if (n < NAME_SZ - 1) {
      f[n] = 'x';
      f[n + 1] = '\0';
    } else {
      f[0] ^= 1;
    }
  }
  part.life = t.life;
  part.kvno = svc.kvno;
  part.ticket_length = static_cast<std::uint8_t>(tkt.length);
  std::memcpy(part.ticket, tkt.dat, static_cast<std::size_t>(tkt.length));
  part.kdc_time = static_cast<std::uint32_t>(static_cast<std::int64_t>(now) +
                                             clock_offset_.load());
  if (mode_ == Mode::kSwapped) part.kdc_time = wire::bswap32(part.kdc_time);
  ktext sealed{};
  krb::WipeOnExit wipe_sealed(sealed);
  if (krb::seal_reply_part(part, ad.session, &sealed) != KRB_OK)
    return error(KRB_GENERIC_FAILURE);

  head.n_tickets = 1;
  head.exp_date = now + 365u * 86400u;
  head.kvno = tgs.kvno;
  if (krb::build_kdc_reply(head, sealed, &out) != KRB_OK)
    return error(KRB_GENERIC_FAILURE);
  if (mode_ == Mode::kSwapped) swap_reply(out);
  return std::vector<unsigned char>(out.dat, out.dat + out.length);
}

void TestKdc::serve() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    unsigned char buf[2048];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0,
                           reinterpret_cast<sockaddr *>(&from), &flen);
    if (n < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mu_);
      last_request_.assign(buf, buf + n);
    }
    ++datagrams_;
    Mode m = mode_;
    std::vector<unsigned char> reply;
    if (m == Mode::kSilent) continue;
    if (silent_first_ > 0) {
      --silent_first_;
      continue;
    }
    if (m == Mode::kGarbage) {
      std::lock_guard<std::mutex> lock(mu_);
      reply = raw_reply_;
    } else if (m == Mode::kError) {
      krb::KdcReply head;
      ktext out{};
      head.error_code = error_code_;
      std::snprintf(head.error_text, sizeof head.error_text, "test error");
      krb::build_err_reply(head, &out);
      reply.assign(out.dat, out.dat + out.length);
    } else {
      reply = answer(buf, static_cast<std::size_t>(n));
    }
    int sfd;
    {
      std::lock_guard<std::mutex> lock(mu_);
      sfd = send_fd_ >= 0 ? send_fd_ : fd_;
    }
    ::sendto(sfd, reply.data(), reply.size(), 0,
             reinterpret_cast<sockaddr *>(&from), flen);
  }
}

void settle_clock() {
  // time() may follow the precise clock a few milliseconds late.
  for (int i = 0; i < 300; ++i) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_nsec >= 20'000'000 && ts.tv_nsec < 900'000'000) return;
    ::usleep(5000);
  }
}

void KdcEnv::set_realms(
    const std::string &local,
    const std::vector<std::pair<std::string, std::string>> &kdcs) const {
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
  kdc = std::make_unique<TestKdc>(realm, "127.0.0.2");
  if (!kdc->ok()) return;
  env.set_realms(realm, {{realm, "kdc1"}});
  env.set_hosts({{"127.0.0.2", "kdc1"}});
  env.set_kdc_port(kdc->port());
  key_from(("tgs-of-" + realm).c_str(), tgs_key);
  kdc->add_principal("krbtgt", realm, tgs_key, 1);
  tgt = kdc->issue_ticket("krbtgt", realm, client, "", realm);
  ok_ = tgt.ticket_st.length > 0 && write_tickets();
}

void TestRealm::key_from(const char *password, des_cblock out) {
  des_string_to_key(password, out);
}

bool TestRealm::write_tickets(const std::vector<credentials> &more) {
  std::vector<credentials> all{tgt};
  all.insert(all.end(), more.begin(), more.end());
  return !env.write_ticket_file(client, "", all).empty();
}

}  // namespace parley::test
