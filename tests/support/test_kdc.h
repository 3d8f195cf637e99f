// test_kdc.h - the realm's KDC for tests: the real request handler of
// parley_kdc (kdc::handle_request over a throw-away principal database)
// behind one UDP socket on a loopback address (port 0 unless given), served
// by one thread. Fault switches act on what the handler answers: stay
// silent, answer with an error code, answer in the other byte order, with a
// moved clock or with wrong names in the sealed part (the reply is unsealed
// with the session key of the request's ticket-granting ticket, altered and
// sealed again), send bytes as given, or send from another loopback address.
//
// The library keeps process-wide state; the client side blocks while the
// KDC thread answers, so the two never run library code at the same time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database.h"
#include "krb.h"
#include "support/env_fixture.h"
#include "support/temp_dir.h"

namespace parley::test {

class TestKdc {
 public:
  enum class Mode {
    kAnswer,      // what the handler answers
    kSilent,      // count the datagram, answer nothing
    kError,       // an error reply with error_code()
    kSwapped,     // the handler's reply, written in the other byte order
    kWrongNames,  // the handler's reply, its sealed part naming another
    kGarbage,     // the bytes of raw_reply() as they are
  };

  // Binds `address` (a 127.x.y.z text) at `port` (host order; 0 picks one),
  // makes a database for `realm` (krbtgt.<realm> with a random key until
  // add_principal gives it one) and starts serving. Check ok().
  explicit TestKdc(std::string realm, std::string address = "127.0.0.1",
                   std::uint16_t port = 0);
  ~TestKdc();
  TestKdc(const TestKdc &) = delete;
  TestKdc &operator=(const TestKdc &) = delete;

  bool ok() const { return fd_ >= 0 && db_ != nullptr; }
  std::uint16_t port() const { return port_; }  // host order
  const std::string &realm() const { return realm_; }
  const std::string &address() const { return address_; }

  // Adds a principal, or gives an existing one this key and version. Ticket-
  // granting tickets of the own realm are sealed with krbtgt.<realm>; one
  // from realm L with the trust key krbtgt.L.
  void add_principal(const std::string &name, const std::string &instance,
                     const des_cblock key, std::uint8_t kvno = 1);

  void set_mode(Mode m) { mode_ = m; }
  // Which name kWrongNames alters: 0 service, 1 instance, 2 realm (a
  // character added); 3, 4, 5 the same names, their last character cut.
  void set_wrong_field(int which) { wrong_field_ = which; }
  void set_error_code(std::uint32_t code) { error_code_ = code; }
  // Seconds added to the KDC's time in the sealed part of a reply.
  void set_clock_offset(std::int64_t seconds) { clock_offset_ = seconds; }
  // Send replies from this loopback address (port 0) instead of our own.
  bool set_reply_from(const std::string &address);
  // Send replies through `other`'s socket: its address and its port.
  bool set_reply_via(const TestKdc &other);
  // Before each reply, send `bytes` from another port of our own address,
  // as another user of the KDC's host could.
  bool set_forged_first(std::vector<unsigned char> bytes);
  void set_raw_reply(std::vector<unsigned char> bytes);
  // Stay silent for the next n datagrams, whatever the mode.
  void set_silent_first(int n) { silent_first_ = n; }

  // Datagrams received so far.
  int datagrams() const { return datagrams_.load(); }
  // The same, once at least n have come or after two seconds: a datagram
  // to a silent KDC is not answered, so the client may be done before this
  // KDC's thread has read it.
  int datagrams_reaching(int n) const;
  // The last datagram received, and the last answer sent.
  std::vector<unsigned char> last_request() const;
  std::vector<unsigned char> last_reply() const;
  // The handler's outcome for the last request (KRB_OK or the status it
  // answered or dropped with).
  int last_status() const { return last_status_.load(); }

  // A ticket-granting ticket for client pname.pinst@prealm for
  // krbtgt.<instance> (the own realm, or a realm it trusts), sealed under
  // that principal's key, as a credentials record ready for the ticket file:
  // what the initial exchange would have left there. Fresh session key.
  credentials issue_ticket(const std::string &service,
                           const std::string &instance,
                           const std::string &pname, const std::string &pinst,
                           const std::string &prealm, std::uint8_t life = 96,
                           std::uint32_t address = 0);

 private:
  void serve();
  // The answer to one datagram from `from` (network order); false to drop.
  bool answer(const unsigned char *req, std::size_t len, std::uint32_t from,
              ktext &reply);
  // Applies the fault switches to a KDC reply to the ticket-granting
  // request `req`; false when it cannot be opened.
  bool alter(const unsigned char *req, std::size_t len, ktext &reply);

  std::string realm_, address_;
  TempDir dir_;
  std::unique_ptr<kdc::Database> db_;  // guarded by mu_
  int fd_ = -1, send_fd_ = -1, forge_fd_ = -1;
  std::uint16_t port_ = 0;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<unsigned char> last_request_, last_reply_, raw_reply_, forged_;
  std::atomic<Mode> mode_{Mode::kAnswer};
  std::atomic<std::uint32_t> error_code_{KDC_PRINCIPAL_UNKNOWN};
  std::atomic<std::int64_t> clock_offset_{0};
  std::atomic<int> wrong_field_{0};
  std::atomic<int> silent_first_{0};
  std::atomic<int> datagrams_{0};
  mutable std::condition_variable datagram_came_;
  std::atomic<int> last_status_{-1000};
};

// Boundary cases (a skew of exactly 300 s, a ticket exactly at its expiry)
// read the clock once when they are built and again when they are checked.
// Returns at once when the current second has more than 100 ms left, else
// waits until the next one has begun, so that both reads see one second.
void settle_clock();

// A throw-away configuration directory (ETC, TMP and KERBEROS point at it
// while the object lives) with helpers for the KDC exchange's files.
class KdcEnv : public EnvFixture {
 public:
  void write(const std::string &name, const std::string &content) const {
    write_file(name, content);
  }
  // krb.cnf: the local realm, then "realm host" lines.
  void set_realms(
      const std::string &local,
      const std::vector<std::pair<std::string, std::string>> &kdcs) const;
  // services: kerberos/udp at `port` (host order).
  void set_kdc_port(std::uint16_t port) const;
  // hosts: "address name" lines.
  void set_hosts(
      const std::vector<std::pair<std::string, std::string>> &hosts) const;
};

// One realm ready for the ticket-granting exchange: ETC and TMP in a
// scratch directory, a KDC for `realm` on 127.0.0.2 that holds
// krbtgt.<realm>, krb.cnf naming it as host "kdc1", and a ticket file for
// `client` holding its ticket-granting ticket. Check ok().
class TestRealm {
 public:
  explicit TestRealm(std::string realm = "ABC.DE", std::string client = "joe");
  bool ok() const { return ok_; }
  // A key from a password (the string-to-key of the DES library).
  static void key_from(const char *password, des_cblock out);
  // Writes the ticket file anew: header, the TGT, then `more`.
  bool write_tickets(const std::vector<credentials> &more = {});

  std::string realm, client;
  KdcEnv env;
  std::unique_ptr<TestKdc> kdc;
  des_cblock tgs_key = {};
  credentials tgt = {};

 private:
  bool ok_ = false;
};

}  // namespace parley::test
