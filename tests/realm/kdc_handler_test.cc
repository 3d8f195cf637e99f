// The KDC's request handling, called directly with crafted datagrams: what a
// client of the protocol builds, what it must get back, and what hostile
// bytes must not do.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "database.h"
#include "handler.h"
#include "kdc_messages.h"
#include "platform.h"
#include "support/temp_dir.h"
#include "wire.h"

namespace {

namespace fs = std::filesystem;
namespace wire = krb::wire;
using kdc::Database;
using kdc::DbStatus;
using kdc::Principal;

const std::uint32_t kClientAddr = htonl(0x7f000001);  // 127.0.0.1
const std::uint32_t kOtherAddr = htonl(0x0a000001);   // 10.0.0.1

std::uint32_t now() {
  return static_cast<std::uint32_t>(plat_time());
}

using parley::test::TempDir;

// One realm: a database with a user, a service and krbtgt.<realm>.
struct Realm {
  explicit Realm(const char *name) : realm(name) {
    EXPECT_EQ(Database::create(dir / (realm + ".db"), dir / (realm + ".stash"),
                               name, db),
              DbStatus::ok);
    add("alice", "", "wonderland");
    add("parley", "hosta", nullptr);
    EXPECT_EQ(db->get("krbtgt", name, tgs), DbStatus::ok);
  }
  Principal add(const char *name, const char *instance, const char *password,
                std::uint8_t max_life = 255) {
    Principal p;
    std::strcpy(p.name, name);
    std::strcpy(p.instance, instance);
    if (password)
      kdc::key_from_password(password, p.key);
    else
      kdc::random_key(p.key);
    p.max_life = max_life;
    EXPECT_EQ(db->add(p), DbStatus::ok) << name;
    return p;
  }
  Principal get(const char *name, const char *instance) {
    Principal p;
    EXPECT_EQ(db->get(name, instance, p), DbStatus::ok) << name;
    return p;
  }

  std::string realm;
  TempDir dir;
  std::unique_ptr<Database> db;
  Principal tgs;
};

struct Answer {
  bool replied = false;
  ktext reply{};
  kdc::RequestLog log;
};

Answer ask(Database &db, const unsigned char *data, std::size_t len,
           std::uint32_t from = kClientAddr) {
  Answer a;
  a.replied = kdc::handle_request(db, data, len, from, now(), a.reply, a.log);
  return a;
}
Answer ask(Database &db, const ktext &req, std::uint32_t from = kClientAddr) {
  return ask(db, req.dat, static_cast<std::size_t>(req.length), from);
}

ktext initial_request(const char *name, const char *instance, const char *realm,
                      std::uint8_t life = 96, const char *sname = "krbtgt",
                      const char *sinst = nullptr) {
  krb::InitialRequest q;
  std::strcpy(q.pname, name);
  std::strcpy(q.pinst, instance);
  std::strcpy(q.prealm, realm);
  q.time = now();
  q.life = life;
  std::strcpy(q.sname, sname);
  std::strcpy(q.sinst, sinst ? sinst : realm);
  ktext out{};
  EXPECT_EQ(krb::build_initial_request(q, &out), KRB_OK);
  return out;
}

// The clear fields of an answer, and its sealed part opened with `key`.
struct Opened {
  krb::KdcReply head;
  krb::ReplySealedPart part;
};

::testing::AssertionResult open_reply(const Answer &a, const des_cblock key,
                                      Opened &out) {
  if (!a.replied) return ::testing::AssertionFailure() << "no answer";
  if (krb::parse_kdc_reply(a.reply.dat,
                           static_cast<std::size_t>(a.reply.length),
                           out.head) != krb::Parse::ok)
    return ::testing::AssertionFailure() << "answer does not parse";
  if (out.head.type != AUTH_MSG_KDC_REPLY)
    return ::testing::AssertionFailure()
           << "error " << out.head.error_code << " " << out.head.error_text;
  std::vector<unsigned char> clear(out.head.sealed.begin(),
                                   out.head.sealed.end());
  if (clear.empty() || clear.size() % 8)
    return ::testing::AssertionFailure() << "sealed part not whole blocks";
  des_schedule ks;
  if (des_key_sched(key, ks) != 0)
    return ::testing::AssertionFailure() << "bad key";
  des_pcbc_encrypt(clear.data(), clear.data(),
                   static_cast<std::int32_t>(clear.size()), ks, key, 0);
  if (krb::parse_reply_part(clear.data(), clear.size(), out.head.swap,
                            out.part) != krb::Parse::ok)
    return ::testing::AssertionFailure() << "sealed part does not parse";
  return ::testing::AssertionSuccess();
}

// The error code of an error answer, or -1.
long error_code(const Answer &a) {
  krb::KdcReply r;
  if (!a.replied ||
      krb::parse_kdc_reply(a.reply.dat,
                           static_cast<std::size_t>(a.reply.length),
                           r) != krb::Parse::ok ||
      r.type != AUTH_MSG_ERR_REPLY)
    return -1;
  return static_cast<long>(r.error_code);
}

// An application request for a ticket, with a fresh authenticator sealed
// under the session key.
struct ApParts {
  const unsigned char *ticket;
  std::uint8_t ticket_len;
  const unsigned char *session;
  const char *realm;  // the realm text: who issued the ticket
  std::uint8_t kvno = 1;
  const char *pname, *pinst, *prealm;
  std::int64_t skew = 0;     // seconds added to the authenticator's time
  bool other_order = false;  // written by a host of the other byte order
};

void reverse4(unsigned char *p) {
  std::swap(p[0], p[3]);
  std::swap(p[1], p[2]);
}

ktext application_request(const ApParts &p) {
  krb::Authenticator a;
  std::strcpy(a.pname, p.pname);
  std::strcpy(a.pinst, p.pinst);
  std::strcpy(a.prealm, p.prealm);
  a.time_sec = static_cast<std::uint32_t>(now() + p.skew);
  a.time_5ms = static_cast<std::uint8_t>(a.time_sec);
  ktext auth{};
  EXPECT_EQ(krb::build_authenticator(a, &auth), KRB_OK);
  if (p.other_order) {
    std::size_t at =
        std::strlen(a.pname) + std::strlen(a.pinst) + std::strlen(a.prealm) + 3;
    reverse4(auth.dat + at);      // checksum
    reverse4(auth.dat + at + 5);  // time
  }
  des_schedule ks;
  EXPECT_EQ(des_key_sched(p.session, ks), 0);
  des_pcbc_encrypt(auth.dat, auth.dat, auth.length, ks, p.session, 1);

  ktext out{};
  wire::Writer w(out.dat, sizeof out.dat);
  w.u8(KRB_PROT_VERSION);
  w.u8(static_cast<std::uint8_t>((AUTH_MSG_APPL_REQUEST << 1) |
                                 (wire::host_order_bit() ^ p.other_order)));
  w.u8(p.kvno);
  w.text(p.realm);
  w.u8(p.ticket_len);
  w.u8(static_cast<std::uint8_t>(auth.length));
  w.bytes(p.ticket, p.ticket_len);
  w.bytes(auth.dat, static_cast<std::size_t>(auth.length));
  EXPECT_TRUE(w.ok());
  out.length = static_cast<std::int16_t>(w.size());
  return out;
}

ktext tgs_request(const ktext &ap, const char *sname, const char *sinst,
                  std::uint8_t life = 96) {
  ktext out = ap;
  wire::Writer w(out.dat + ap.length, sizeof out.dat - ap.length);
  w.u32(0);
  w.u8(life);
  w.text(sname);
  w.text(sinst);
  EXPECT_TRUE(w.ok());
  out.length = static_cast<std::int16_t>(ap.length + w.size());
  return out;
}

// A ticket-granting ticket in the client's hands: what an initial exchange
// or a ticket-granting exchange left in a ticket file.
struct Credential {
  krb::ReplySealedPart part;
  const char *pname, *pinst, *prealm;
  const char *issuer;  // the realm whose KDC issued it
};

ktext request_with(const Credential &c, const char *sname, const char *sinst,
                   std::uint8_t life = 96, std::int64_t skew = 0,
                   const char *auth_pname = nullptr) {
  ApParts p{c.part.ticket,
            c.part.ticket_length,
            c.part.session,
            c.issuer,
            c.part.kvno,
            auth_pname ? auth_pname : c.pname,
            c.pinst,
            c.prealm,
            skew};
  return tgs_request(application_request(p), sname, sinst, life);
}

// A ticket made by hand, sealed with `key`, for the cases a real KDC would
// never issue (old, foreign address).
Credential forged_tgt(const des_cblock key, const char *issuer,
                      const char *prealm, std::uint32_t issued,
                      std::uint8_t life, std::uint32_t address = 0) {
  krb::TicketContents t;
  std::strcpy(t.pname, "alice");
  std::strcpy(t.prealm, prealm);
  t.address = address;
  kdc::random_key(t.session);
  t.life = life;
  t.time_sec = issued;
  std::strcpy(t.sname, "krbtgt");
  std::strcpy(t.sinst, issuer);
  ktext sealed{};
  EXPECT_EQ(krb::seal_ticket(t, key, &sealed), KRB_OK);
  Credential c{};
  std::memcpy(c.part.session, t.session, 8);
  c.part.ticket_length = static_cast<std::uint8_t>(sealed.length);
  std::memcpy(c.part.ticket, sealed.dat, sealed.length);
  c.part.kvno = 1;
  c.pname = "alice";
  c.pinst = "";
  c.prealm = prealm;
  c.issuer = issuer;
  return c;
}

// A service checks the ticket as the server does: krb_rd_req with its key.
int service_accepts(const krb::ReplySealedPart &part, const char *realm_text,
                    const Principal &service, const char *pname,
                    const char *prealm, auth_dat &ad,
                    std::uint32_t from = kClientAddr) {
  ktext ap = application_request({part.ticket, part.ticket_length, part.session,
                                  realm_text, part.kvno, pname, "", prealm});
  if (krb_set_key(reinterpret_cast<const char *>(service.key), 0) != 0)
    return -100;
  char instance[NAME_SZ];
  std::strcpy(instance, service.instance);
  return krb_rd_req(&ap, service.name, instance, from, &ad, nullptr);
}

Credential login(Realm &r) {
  Answer a = ask(*r.db, initial_request("alice", "", r.realm.c_str()));
  des_cblock key;
  kdc::key_from_password("wonderland", key);
  Opened o;
  EXPECT_TRUE(open_reply(a, key, o));
  return {o.part, "alice", "", r.realm.c_str(), r.realm.c_str()};
}

TEST(KdcHandler, InitialRequestAnswered) {
  Realm r("ALPHA.ORG");
  ktext req = initial_request("alice", "", "ALPHA.ORG", 200);
  std::uint32_t sent_time;
  std::memcpy(&sent_time, req.dat + 2 + 6 + 1 + 10, 4);
  Answer a = ask(*r.db, req);

  des_cblock key;
  kdc::key_from_password("wonderland", key);
  Opened o;
  ASSERT_TRUE(open_reply(a, key, o));
  EXPECT_STREQ(o.head.pname, "alice");
  EXPECT_STREQ(o.head.prealm, "ALPHA.ORG");
  EXPECT_EQ(o.head.time, sent_time);
  EXPECT_EQ(o.head.exp_date, kdc::PrincipalInfo::kNeverExpires);
  EXPECT_EQ(o.head.kvno, 1);
  EXPECT_STREQ(o.part.service, "krbtgt");
  EXPECT_STREQ(o.part.instance, "ALPHA.ORG");
  EXPECT_STREQ(o.part.realm, "ALPHA.ORG");
  EXPECT_EQ(o.part.life, 200);
  EXPECT_EQ(o.part.kvno, r.tgs.kvno);
  EXPECT_LE(std::abs(static_cast<long>(o.part.kdc_time) - long(now())), 2);
  EXPECT_TRUE(des_check_key_parity(o.part.session));
  EXPECT_FALSE(des_is_weak_key(o.part.session));
  EXPECT_EQ(a.log.status, KRB_OK);
  EXPECT_STREQ(a.log.client, "alice@ALPHA.ORG");
  EXPECT_STREQ(a.log.service, "krbtgt.ALPHA.ORG");

  // The ticket is krbtgt's, for alice at the address the request came from.
  auth_dat ad{};
  ASSERT_EQ(
      service_accepts(o.part, "ALPHA.ORG", r.tgs, "alice", "ALPHA.ORG", ad),
      KRB_OK);
  EXPECT_EQ(ad.address, kClientAddr);
  EXPECT_EQ(ad.life, 200);
  EXPECT_EQ(std::memcmp(ad.session, o.part.session, 8), 0);

  // The same reply under a wrong password does not open.
  des_cblock wrong;
  kdc::key_from_password("wonderlant", wrong);
  Opened bad;
  EXPECT_FALSE(open_reply(a, wrong, bad));
}

TEST(KdcHandler, TicketGrantingRequestAnswered) {
  Realm r("ALPHA.ORG");
  Principal svc = r.add("parley", "hostb", nullptr, 10);
  Principal alice = r.get("alice", "");
  alice.expiry = now() + 86400;
  ASSERT_EQ(r.db->change(alice), DbStatus::ok);
  Credential tgt = login(r);
  const auto request = request_with(tgt, "parley", "hostb", 96);
  Answer a = ask(*r.db, request);
  Opened o;
  ASSERT_TRUE(open_reply(a, tgt.part.session, o));
  // send_to_kdc sends the same datagram again when a reply is lost: it is
  // answered again, not refused as a replay.
  Opened again;
  EXPECT_TRUE(open_reply(ask(*r.db, request), tgt.part.session, again));
  EXPECT_STREQ(o.head.pname, "alice");
  EXPECT_EQ(o.head.time, 0u);                // the request's time_ws, echoed
  EXPECT_EQ(o.head.exp_date, alice.expiry);  // as the initial reply has it
  EXPECT_EQ(o.head.kvno, r.tgs.kvno);
  EXPECT_STREQ(o.part.service, "parley");
  EXPECT_STREQ(o.part.instance, "hostb");
  EXPECT_STREQ(o.part.realm, "ALPHA.ORG");
  EXPECT_EQ(o.part.life, 10);  // the service's maximum
  EXPECT_NE(std::memcmp(o.part.session, tgt.part.session, 8), 0);
  EXPECT_STREQ(a.log.client, "alice@ALPHA.ORG");
  EXPECT_STREQ(a.log.service, "parley.hostb");

  auth_dat ad{};
  EXPECT_EQ(service_accepts(o.part, "ALPHA.ORG", svc, "alice", "ALPHA.ORG", ad),
            KRB_OK);
  EXPECT_EQ(ad.address, kClientAddr);
  // Another service's key does not open it.
  EXPECT_NE(service_accepts(o.part, "ALPHA.ORG", r.get("parley", "hosta"),
                            "alice", "ALPHA.ORG", ad),
            KRB_OK);
}

// Every time is judged by the clock the handler is given, never by the
// process's own: a request made ten days ago is answered as of then.
TEST(KdcHandler, JudgesTimesByTheClockItIsGiven) {
  Realm r("ALPHA.ORG");
  const std::uint32_t then = now() - 10 * 86400;
  Credential tgt = forged_tgt(r.tgs.key, "ALPHA.ORG", "ALPHA.ORG", then, 96);
  ktext req = request_with(tgt, "parley", "hosta", 96,
                           static_cast<std::int64_t>(then) - now());
  Answer a;
  a.replied =
      kdc::handle_request(*r.db, req.dat, static_cast<std::size_t>(req.length),
                          kClientAddr, then, a.reply, a.log);
  Opened o;
  ASSERT_TRUE(open_reply(a, tgt.part.session, o));
  EXPECT_EQ(o.part.kdc_time, then);
  EXPECT_EQ(error_code(ask(*r.db, req)), RDREQ_TIME_SKEW);
}

TEST(KdcHandler, LifetimeIsTheLeastOfAskedRemainingAndMaximum) {
  Realm r("R");
  r.add("short", "", nullptr, 6);
  struct Case {
    std::uint32_t age;  // seconds since the TGT was issued
    std::uint8_t tgt_life, asked;
    const char *service;
    int expect;
  } cases[] = {
      {0, 96, 20, "parley", 20},     // what was asked
      {3600, 24, 96, "parley", 12},  // what remains of the TGT
      {3601, 24, 96, "parley", 11},  // whole units only: never outlives it
      {0, 96, 96, "short", 6},       // the service's maximum
      {7050, 24, 96, "parley", 0},   // under one unit left: expired
  };
  for (const Case &c : cases) {
    Credential tgt = forged_tgt(r.tgs.key, "R", "R", now() - c.age, c.tgt_life);
    Answer a =
        ask(*r.db,
            request_with(tgt, c.service,
                         std::strcmp(c.service, "parley") == 0 ? "hosta" : "",
                         c.asked));
    if (c.expect == 0) {
      EXPECT_EQ(error_code(a), RDREQ_EXPIRED) << c.age;
      continue;
    }
    Opened o;
    ASSERT_TRUE(open_reply(a, tgt.part.session, o)) << c.age;
    EXPECT_EQ(o.part.life, c.expect) << c.age << " " << c.service;
  }
}

// An initial request is held to the client's maximum as much as to the
// service's: a user limited to an hour gets no longer ticket-granting ticket.
TEST(KdcHandler, InitialLifetimeIsTheLeastOfAskedAndBothMaximums) {
  Realm r("R");
  struct Case {
    std::uint8_t client_max, service_max, asked, expect;
  } cases[] = {
      {255, 255, 200, 200}, {12, 255, 96, 12}, {255, 10, 96, 10},
      {12, 10, 96, 10},     {10, 12, 96, 10},  {200, 255, 255, 200},
  };
  int n = 0;
  for (const Case &c : cases) {
    const std::string user = "user" + std::to_string(n);
    const std::string inst = "svc" + std::to_string(n++);
    r.add(user.c_str(), "", "a-user-password", c.client_max);
    Principal svc = r.add("parley", inst.c_str(), nullptr, c.service_max);
    Answer a = ask(*r.db, initial_request(user.c_str(), "", "R", c.asked,
                                          "parley", inst.c_str()));
    des_cblock key;
    kdc::key_from_password("a-user-password", key);
    Opened o;
    ASSERT_TRUE(open_reply(a, key, o)) << user;
    EXPECT_EQ(o.part.life, c.expect) << user;
    EXPECT_EQ(a.log.life, c.expect) << user;
    auth_dat ad{};
    ASSERT_EQ(service_accepts(o.part, "R", svc, user.c_str(), "R", ad), KRB_OK);
    EXPECT_EQ(ad.life, c.expect) << user;
  }
}

TEST(KdcHandler, ErrorCodes) {
  Realm r("R");
  Principal gone = r.add("gone", "", "pw");
  gone.expiry = now() - 10;
  ASSERT_EQ(r.db->change(gone), DbStatus::ok);
  Principal just_gone = r.add("justgone", "", "pw");
  just_gone.expiry = now() - 1;
  ASSERT_EQ(r.db->change(just_gone), DbStatus::ok);
  Principal null = r.add("null", "", "pw");
  std::memset(null.key, 0, 8);
  ASSERT_EQ(r.db->change(null), DbStatus::ok);
  Principal old_svc = r.add("old", "svc", nullptr);
  old_svc.expiry = now() - 10;
  ASSERT_EQ(r.db->change(old_svc), DbStatus::ok);
  // A user: its key is a password's, and it may not be a service.
  Principal bob = r.add("bob", "", "bobs-password");
  bob.attributes |= kdc::kAttrNotService;
  ASSERT_EQ(r.db->change(bob), DbStatus::ok);
  // A trust key, which no client owns either.
  r.add("krbtgt", "NEAR", "near-far-shared-secret");

  Credential tgt = login(r);
  Credential expired = forged_tgt(r.tgs.key, "R", "R", now() - 28801, 96);
  Credential elsewhere = forged_tgt(r.tgs.key, "R", "R", now(), 96, kOtherAddr);
  Credential untrusted = forged_tgt(r.tgs.key, "FAR", "FAR", now(), 96);

  struct Case {
    const char *what;
    ktext req;
    long code;
  } cases[] = {
      {"unknown client", initial_request("carol", "", "R"),
       KDC_PRINCIPAL_UNKNOWN},
      {"own ticket-granting key as client", initial_request("krbtgt", "R", "R"),
       KDC_PERMISSION_DENIED},
      {"trust key as client", initial_request("krbtgt", "NEAR", "R"),
       KDC_PERMISSION_DENIED},
      {"user as service (initial)",
       initial_request("alice", "", "R", 96, "bob", ""), KDC_PERMISSION_DENIED},
      {"user as service", request_with(tgt, "bob", ""), KDC_PERMISSION_DENIED},
      {"client of another realm", initial_request("alice", "", "S"),
       KDC_PRINCIPAL_UNKNOWN},
      {"client of a realm named like ours",
       initial_request("alice", "", "RX", 96, "krbtgt", "R"),
       KDC_PRINCIPAL_UNKNOWN},
      {"unknown service (initial)",
       initial_request("alice", "", "R", 96, "krbtgt", "S"),
       KDC_PRINCIPAL_UNKNOWN},
      {"expired client", initial_request("gone", "", "R"),
       KDC_PRINCIPAL_EXPIRED},
      {"client expired a second ago", initial_request("justgone", "", "R"),
       KDC_PRINCIPAL_EXPIRED},
      {"null key", initial_request("null", "", "R"), KDC_PRINCIPAL_NULL_KEY},
      {"unknown service", request_with(tgt, "nosuch", "x"),
       KDC_PRINCIPAL_UNKNOWN},
      {"expired service", request_with(tgt, "old", "svc"), KDC_SERVICE_EXPIRED},
      {"expired TGT", request_with(expired, "parley", "hosta"), RDREQ_EXPIRED},
      {"clock behind", request_with(tgt, "parley", "hosta", 96, -301),
       RDREQ_TIME_SKEW},
      {"clock ahead", request_with(tgt, "parley", "hosta", 96, 301),
       RDREQ_TIME_SKEW},
      {"wrong address", request_with(elsewhere, "parley", "hosta"),
       RDREQ_BAD_ADDRESS},
      {"authenticator for someone else",
       request_with(tgt, "parley", "hosta", 96, 0, "mallory"),
       RDREQ_INCONSISTENT},
      {"realm with no trust", request_with(untrusted, "parley", "hosta"),
       KDC_PRINCIPAL_UNKNOWN},
  };
  for (const Case &c : cases) {
    Answer a = ask(*r.db, c.req);
    EXPECT_EQ(error_code(a), c.code) << c.what;
    EXPECT_EQ(a.log.status, c.code) << c.what;
    if (c.code == KDC_PERMISSION_DENIED) {
      EXPECT_NE(a.log.reason[0], 0) << c.what;
    }
  }
  // bob is still a client, and a password principal written before the
  // flag existed (attributes 0) is still a service.
  Opened o;
  des_cblock bob_key;
  kdc::key_from_password("bobs-password", bob_key);
  EXPECT_TRUE(
      open_reply(ask(*r.db, initial_request("bob", "", "R")), bob_key, o));
  EXPECT_TRUE(open_reply(ask(*r.db, request_with(tgt, "alice", "")),
                         tgt.part.session, o));
  // 300 seconds of skew still passes.
  EXPECT_TRUE(
      open_reply(ask(*r.db, request_with(tgt, "parley", "hosta", 96, 300)),
                 tgt.part.session, o));
  // The error echoes the names and the time of the request.
  ktext req = initial_request("bob", "x", "R");
  krb::KdcReply e;
  Answer a = ask(*r.db, req);
  ASSERT_EQ(krb::parse_kdc_reply(a.reply.dat, a.reply.length, e),
            krb::Parse::ok);
  EXPECT_STREQ(e.pname, "bob");
  EXPECT_STREQ(e.pinst, "x");
  std::uint32_t sent;
  std::memcpy(&sent, req.dat + 2 + 4 + 2 + 2, 4);
  EXPECT_EQ(e.time, sent);
  EXPECT_STREQ(e.error_text, krb_err_txt[KDC_PRINCIPAL_UNKNOWN]);
}

// When the KDC answers 255 for a reason of its own, the log says which.
TEST(KdcHandler, InternalFailuresCarryTheirReason) {
  Realm r("R");
  // A trust key that DES refuses (a weak key): the database takes it as
  // given, the KDC cannot use it.
  Principal bad;
  std::strcpy(bad.name, "krbtgt");
  std::strcpy(bad.instance, "ODD");
  std::memset(bad.key, 0x01, 8);
  ASSERT_EQ(r.db->add(bad), DbStatus::ok);
  Credential tgt = login(r);
  {
    // A row the database cannot read back.
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open((r.dir / "R.db").c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw,
                           "UPDATE principal SET kvno = 300 WHERE name = "
                           "'parley'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  struct Case {
    const char *what;
    ktext req;
    const char *reason;
  } cases[] = {
      {"unusable trust key",
       request_with(forged_tgt(r.tgs.key, "ODD", "ODD", now(), 96), "alice",
                    ""),
       "not a DES key"},
      {"unreadable row", request_with(tgt, "parley", "hosta"), "database"},
  };
  for (const Case &c : cases) {
    Answer a = ask(*r.db, c.req);
    EXPECT_EQ(error_code(a), KRB_GENERIC_FAILURE) << c.what;
    EXPECT_NE(std::strstr(a.log.reason, c.reason), nullptr)
        << c.what << ": " << a.log.reason;
  }
  // A refusal for the client's own fault has no reason of the KDC's.
  EXPECT_EQ(ask(*r.db, initial_request("nobody", "", "R")).log.reason[0], 0);
}

// "never" stays never once the clock passes the last signed 32-bit date;
// a real date still expires.
TEST(KdcHandler, NeverExpiringPrincipalsOutliveTheSignedClock) {
  Realm r("R");
  Principal dated = r.add("dated", "", "pw");
  dated.expiry = kdc::PrincipalInfo::kNeverExpires - 1;
  ASSERT_EQ(r.db->change(dated), DbStatus::ok);
  const std::uint32_t later = 0x80000100u;
  for (const char *name : {"alice", "dated"}) {
    ktext req = initial_request(name, "", "R");
    Answer a;
    a.replied = kdc::handle_request(*r.db, req.dat,
                                    static_cast<std::size_t>(req.length),
                                    kClientAddr, later, a.reply, a.log);
    EXPECT_EQ(a.log.status,
              std::strcmp(name, "alice") == 0 ? KRB_OK : KDC_PRINCIPAL_EXPIRED)
        << name;
  }
}

TEST(KdcHandler, CrossRealm) {
  Realm alpha("ALPHA.ORG"), beta("BETA.ORG");
  Principal hostb = beta.add("parley", "hostb", nullptr);
  // The trust: one key, stored in each realm under the other realm's name.
  Principal to_beta;
  std::strcpy(to_beta.name, "krbtgt");
  std::strcpy(to_beta.instance, "BETA.ORG");
  kdc::random_key(to_beta.key);
  ASSERT_EQ(alpha.db->add(to_beta), DbStatus::ok);
  Principal from_alpha = to_beta;
  std::strcpy(from_alpha.instance, "ALPHA.ORG");
  ASSERT_EQ(beta.db->add(from_alpha), DbStatus::ok);

  Credential tgt = login(alpha);
  Opened cross;
  ASSERT_TRUE(
      open_reply(ask(*alpha.db, request_with(tgt, "krbtgt", "BETA.ORG")),
                 tgt.part.session, cross));
  EXPECT_STREQ(cross.part.service, "krbtgt");
  EXPECT_STREQ(cross.part.instance, "BETA.ORG");
  EXPECT_STREQ(cross.part.realm, "ALPHA.ORG");

  Credential cross_tgt{cross.part, "alice", "", "ALPHA.ORG", "ALPHA.ORG"};
  Answer a = ask(*beta.db, request_with(cross_tgt, "parley", "hostb"));
  Opened o;
  ASSERT_TRUE(open_reply(a, cross.part.session, o));
  EXPECT_STREQ(o.part.realm, "BETA.ORG");
  EXPECT_STREQ(a.log.client, "alice@ALPHA.ORG");
  auth_dat ad{};
  EXPECT_EQ(
      service_accepts(o.part, "BETA.ORG", hostb, "alice", "ALPHA.ORG", ad),
      KRB_OK);
  EXPECT_STREQ(ad.prealm, "ALPHA.ORG");

  // ALPHA vouches for its own principals only, not for a third realm's,
  // even one whose name begins or ends like ALPHA's.
  for (const char *claimed : {"GAMMA.ORG", "ALPHA.ORGX", "ALPHA.OR"}) {
    Credential claims =
        forged_tgt(to_beta.key, "ALPHA.ORG", claimed, now(), 96);
    Answer refused = ask(*beta.db, request_with(claims, "parley", "hostb"));
    EXPECT_EQ(error_code(refused), KDC_PERMISSION_DENIED) << claimed;
    EXPECT_NE(std::strstr(refused.log.reason, "another realm"), nullptr)
        << claimed << ": " << refused.log.reason;
  }
  // A ticket alpha made for beta does not pass at alpha itself.
  Credential replayed{cross.part, "alice", "", "ALPHA.ORG", "BETA.ORG"};
  EXPECT_EQ(
      error_code(ask(*alpha.db, request_with(replayed, "parley", "hosta"))),
      KDC_PERMISSION_DENIED);
}

TEST(KdcHandler, RequestsInTheOtherByteOrder) {
  Realm r("R");
  // Initial request: the type bit flipped and the time reversed; the time
  // echoed back is the same instant, in the KDC's own order.
  ktext req = initial_request("alice", "", "R");
  std::uint32_t sent;
  std::memcpy(&sent, req.dat + 2 + 6 + 1 + 2, 4);
  req.dat[1] ^= 1;
  reverse4(req.dat + 2 + 6 + 1 + 2);
  des_cblock key;
  kdc::key_from_password("wonderland", key);
  Opened o;
  ASSERT_TRUE(open_reply(ask(*r.db, req), key, o));
  EXPECT_EQ(o.head.time, sent);

  Credential tgt = login(r);
  ApParts p{tgt.part.ticket,
            tgt.part.ticket_length,
            tgt.part.session,
            "R",
            tgt.part.kvno,
            "alice",
            "",
            "R"};
  p.other_order = true;
  ASSERT_TRUE(open_reply(
      ask(*r.db, tgs_request(application_request(p), "parley", "hosta")),
      tgt.part.session, o));
  EXPECT_STREQ(o.part.service, "parley");
  // The same request with the time left unreversed is 'wrong' by years.
  p.other_order = false;
  ktext confused = tgs_request(application_request(p), "parley", "hosta");
  confused.dat[1] ^= 1;
  EXPECT_EQ(error_code(ask(*r.db, confused)), RDREQ_TIME_SKEW);
}

// Every answer to hostile bytes is nothing or a message that parses.
void expect_harmless(Database &db, const unsigned char *p, std::size_t n,
                     const std::string &what) {
  Answer a = ask(db, p, n);
  if (!a.replied) return;
  krb::KdcReply r;
  ASSERT_EQ(krb::parse_kdc_reply(a.reply.dat,
                                 static_cast<std::size_t>(a.reply.length), r),
            krb::Parse::ok)
      << what;
  EXPECT_EQ(r.type, AUTH_MSG_ERR_REPLY) << what;
}

TEST(KdcHandler, MalformedDatagrams) {
  Realm r("R");
  Credential tgt = login(r);
  ktext good_as = initial_request("alice", "", "R");
  ktext good_tgs = request_with(tgt, "parley", "hosta");

  for (const ktext *req : {&good_as, &good_tgs}) {
    // Truncated at every length: never an answer that is not an error.
    for (int n = 0; n < req->length; ++n)
      expect_harmless(*r.db, req->dat, static_cast<std::size_t>(n),
                      "cut at " + std::to_string(n));
    // Every byte flipped in turn.
    for (int i = 0; i < req->length; ++i) {
      ktext bad = *req;
      bad.dat[i] ^= 0xa5;
      Answer a = ask(*r.db, bad);
      if (a.replied) {
        krb::KdcReply reply;
        EXPECT_EQ(krb::parse_kdc_reply(a.reply.dat, a.reply.length, reply),
                  krb::Parse::ok)
            << "flip " << i;
      }
    }
  }

  // Lengths that lie: the ticket or authenticator length byte of the
  // application request (right after the realm text "R") claims more bytes.
  for (std::size_t at : {std::size_t{5}, std::size_t{6}}) {
    ktext bad = good_tgs;
    bad.dat[at] = 255;
    EXPECT_EQ(error_code(ask(*r.db, bad)), INTKT_PROTOCOL) << at;
  }

  // A wrong version in front of a request type is told so; replies and
  // errors sent to the KDC are never answered (no loops between servers).
  ktext v5 = good_as;
  v5.dat[0] = 5;
  EXPECT_EQ(error_code(ask(*r.db, v5)), KDC_BAD_PROTOCOL_VERSION);
  for (std::uint8_t type_byte : {4, 5, 10, 11, 12, 0, 254}) {
    ktext other = good_as;
    other.dat[1] = type_byte;
    EXPECT_FALSE(ask(*r.db, other).replied) << int(type_byte);
  }
  // Longer than any request: the tail after the wanted service is ignored,
  // but a request past a ktext is refused.
  std::vector<unsigned char> huge(4000, 'a');
  std::memcpy(huge.data(), good_tgs.dat, 6);
  huge[5] = 200;  // ticket length
  expect_harmless(*r.db, huge.data(), huge.size(), "huge");

  std::mt19937 rng(20261222);  // fixed seed: a failure repeats
  std::vector<unsigned char> noise;
  for (int i = 0; i < 2000; ++i) {
    noise.resize(rng() % 300);
    for (auto &b : noise) b = static_cast<unsigned char>(rng());
    if (noise.size() > 1 && i % 2) {
      noise[0] = KRB_PROT_VERSION;
      noise[1] = static_cast<unsigned char>((i % 4 == 1 ? 2 : 6) | 1);
    }
    expect_harmless(*r.db, noise.data(), noise.size(),
                    "noise " + std::to_string(i));
  }

  // And the next good requests are answered as ever.
  Opened o;
  EXPECT_TRUE(open_reply(ask(*r.db, good_tgs), tgt.part.session, o));
  des_cblock key;
  kdc::key_from_password("wonderland", key);
  EXPECT_TRUE(
      open_reply(ask(*r.db, initial_request("alice", "", "R")), key, o));
}

TEST(KdcHandler, NamesInTheLogAreSafe) {
  Realm r("R");
  ktext req = initial_request("ev\nil", "", "R");
  Answer a = ask(*r.db, req);
  EXPECT_EQ(error_code(a), KDC_PRINCIPAL_UNKNOWN);
  EXPECT_STREQ(a.log.client, "ev?il@R");
}

}  // namespace

// Tickets for the admin service come from an initial exchange only, for one
// lifetime unit at most; a ticket-granting ticket cannot buy one.
TEST(KdcHandler, AdminServiceOnlyFromAnInitialExchange) {
  Realm r("R");
  Principal admin = r.add("parley_admin", "kerberos", nullptr);
  des_cblock key;
  kdc::key_from_password("wonderland", key);
  Opened o;
  ASSERT_TRUE(open_reply(
      ask(*r.db,
          initial_request("alice", "", "R", 255, "parley_admin", "kerberos")),
      key, o));
  EXPECT_EQ(o.part.life, 1);
  auth_dat ad{};
  EXPECT_EQ(service_accepts(o.part, "R", admin, "alice", "R", ad), KRB_OK);

  Credential tgt = login(r);
  Answer a = ask(*r.db, request_with(tgt, "parley_admin", "kerberos", 1));
  EXPECT_EQ(error_code(a), KDC_PERMISSION_DENIED);
  EXPECT_NE(std::strstr(a.log.reason, "initial requests only"), nullptr)
      << a.log.reason;
  // Other services are still served.
  EXPECT_TRUE(open_reply(ask(*r.db, request_with(tgt, "parley", "hosta")),
                         tgt.part.session, o));
}

// A group answered together gives each request the answer it gets alone:
// the lock-step sealing must hand every request its own chains, whatever
// mix of kinds and failures the group holds, and the group object serves
// the next group afresh, with its keys looked up one by one or unsealed
// ahead together.
TEST(KdcHandler, GroupAnswersEachRequestAsAlone) {
  Realm r("ALPHA.ORG");
  r.add("parley", "hostb", nullptr);
  Credential tgt = login(r);
  Credential old = forged_tgt(r.tgs.key, "ALPHA.ORG", "ALPHA.ORG",
                              now() - 86400, 12);
  des_cblock alice_key;
  kdc::key_from_password("wonderland", alice_key);
  struct Item {
    ktext req;
    const unsigned char *key;  // opens a good answer; null: an error or none
  };
  std::vector<Item> items = {
      {request_with(tgt, "parley", "hostb"), tgt.part.session},
      {initial_request("alice", "", "ALPHA.ORG"), alice_key},
      {request_with(tgt, "parley", "hosta", 20), tgt.part.session},
      {request_with(tgt, "parley", "hostb", 96, 0, "bob"), nullptr},
      {request_with(old, "parley", "hostb"), nullptr},
      {initial_request("nobody", "", "ALPHA.ORG"), nullptr},
      {request_with(tgt, "parley", "nohost"), nullptr},
  };
  ktext junk{};
  junk.length = 3;  // a reply type: dropped
  junk.dat[0] = KRB_PROT_VERSION;
  junk.dat[1] = AUTH_MSG_KDC_REPLY << 1;
  items.push_back({junk, nullptr});
  // Enough to fill a group, the kinds interleaved.
  while (items.size() < kdc::RequestGroup::kMaxGroup)
    items.push_back(items[items.size() % 8]);

  kdc::RequestGroup group;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<Answer> together(items.size());
    std::vector<kdc::GroupDatagram> datagrams;
    for (std::size_t i = 0; i < items.size(); ++i) {
      datagrams.push_back({items[i].req.dat,
                           static_cast<std::size_t>(items[i].req.length),
                           kClientAddr, &together[i].reply, &together[i].log});
    }
    // The second round inside a read group, as the KDC's loop answers: the
    // keys the requests name are then unsealed ahead, all in one call.
    if (round == 1) {
      ASSERT_EQ(r.db->begin_reads(), kdc::DbStatus::ok);
    }
    group.answer(*r.db, datagrams.data(), datagrams.size(), now());
    if (round == 1) r.db->end_reads();
    for (std::size_t i = 0; i < items.size(); ++i) {
      SCOPED_TRACE(i);
      together[i].replied = datagrams[i].answered;
      const Answer alone = ask(*r.db, items[i].req);
      EXPECT_EQ(together[i].replied, alone.replied);
      EXPECT_EQ(together[i].log.status, alone.log.status);
      EXPECT_STREQ(together[i].log.client, alone.log.client);
      EXPECT_STREQ(together[i].log.service, alone.log.service);
      EXPECT_EQ(error_code(together[i]), error_code(alone));
      if (!items[i].key) {
        EXPECT_NE(together[i].log.status, KRB_OK);
        continue;
      }
      Opened o;
      ASSERT_TRUE(open_reply(together[i], items[i].key, o));
      // The new ticket is sealed under its own service's key.
      const Principal service = r.get(o.part.service, o.part.instance);
      auth_dat ad{};
      EXPECT_EQ(service_accepts(o.part, "ALPHA.ORG", service, "alice",
                                "ALPHA.ORG", ad),
                KRB_OK);
    }
  }
}
