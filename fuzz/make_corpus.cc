// make_corpus - writes the seed corpus of one fuzz target, made from valid
// messages that the library's own builders produce under the fixed keys and
// clock of fuzz_common.h.
//
//   make_corpus <target> <directory>
#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "channel.h"
#include "constants.h"
#include "fuzz_common.h"
#include "kdc_messages.h"
#include "protocol.h"
#include "wire.h"

using namespace parley::fuzz;

namespace {

// Set once in main before a target runs. The file names carry their own leading slash, so this
// needs none at its end.
std::string out_dir;
// Shared by seed and seed_text, so a target that mixes them would still get distinct names. It
// only grows within a run: the first file is seed-00, the eleventh seed-10.
int written = 0;

// Puts `first` in front of the body as the byte the fuzz targets read as data[0] to pick a form or
// option. Its value must follow the bit layout of the target being seeded. Any write failure ends
// the program, so a run that returns 0 has written every seed.
void seed(std::uint8_t first, std::span<const unsigned char> body) {
  Bytes b{first};
  b.insert(b.end(), body.begin(), body.end());
  char name[32];
  std::snprintf(name, sizeof name, "/seed-%02d", written++);
  if (!write_file(out_dir + name, b)) {
    std::fprintf(stderr, "make_corpus: cannot write %s%s\n", out_dir.c_str(),
                 name);
    std::exit(1);
  }
}
// For targets whose whole input is the file content, such as krb_cnf: no selector byte goes in
// front. The text may hold zero bytes, because the view carries its own length.
void seed_text(std::string_view text) {
  char name[32];
  std::snprintf(name, sizeof name, "/seed-%02d", written++);
  if (!write_file(out_dir + name, text)) std::exit(1);
}

Bytes bytes_of(const ktext &k) {
  return Bytes(k.dat, k.dat + k.length);
}

// A file that cannot be opened gives empty Bytes and no error, so callers write the file
// successfully first.
Bytes read_all(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// krb_mk_req takes its realm setup and credentials from files, so both must be in place before it
// is called. Each call sets the ticket file anew for the request that follows.
bool setup_realm(const std::vector<TicketFileRecord> &creds) {
  return write_file(scratch_path("krb.cnf"),
                    std::string(kRealm) + "\n" + kRealm + " kdc1\n") &&
         write_ticket_file(tkt_string(), creds);
}

// The session key is the same Key::session that proof and kdc_reply_for use, which lets requests,
// proofs and replies made separately belong to one exchange.
TicketFileRecord service_cred() {
  return {kService, kInstance,
          kRealm,   Key::session,
          1,        make_ticket(kService, kInstance, Key::service)};
}
TicketFileRecord tgt_cred() {
  return {"krbtgt",     kRealm, kRealm,
          Key::session, 1,      make_ticket("krbtgt", kRealm, Key::tgs)};
}

// An application request for parley.host made by krb_mk_req.
ktext service_request() {
  ktext req{};
  // The checksum given here is the one the server's proof answers: the seeds that play the server
  // send kChecksum + 1.
  if (!setup_realm({service_cred()}) ||
      krb_mk_req(&req, kService, kInstance, kRealm,
                 static_cast<std::int32_t>(kChecksum)) != KRB_OK) {
    std::fprintf(stderr, "make_corpus: krb_mk_req failed\n");
    std::exit(1);
  }
  return req;
}

// The handshake's proof: the checksum plus one in a private message from the
// server to the client.
Bytes proof(std::uint32_t value, std::uint32_t length = 4) {
  des_cblock session;
  key(Key::session, session);
  des_schedule sched;
  des_key_sched(session, sched);
  // Zeroed and larger than the value, so `length` alone decides what is sent: 0 sends no data, 4
  // just the value, 40 the value and 36 zero bytes. A length above 64 would read past the array.
  unsigned char in[64] = {};
  krb::wire::store_be32(in, value);
  unsigned char out[128];
  // The direction is part of what the reader checks, so these addresses must stay the same way
  // round as in the target that reads the message as the client.
  const sockaddr_in sender = server_addr(), receiver = client_addr();
  const std::int32_t n =
      krb_mk_priv(in, out, length, sched, session, &sender, &receiver);
  return Bytes(out, out + n);
}

void rd_req() {
  ktext req = service_request();
  des_cblock k;
  key(Key::service, k);
  // Bit 0 of the selector picks the sealed form and bit 1 the address check: 0 is the plain
  // request, 2 the same with the client's address checked, 3 both.
  seed(0, bytes_of(req));
  seed(2, bytes_of(req));
  seed(3, sealed_form_of_request(req, k));
  // Byte 1 holds the message type shifted left by one, with the byte order in its lowest bit.
  // Changing it here, after the first three seeds are written, leaves those with the type
  // krb_mk_req gave them.
  req.dat[1] = static_cast<unsigned char>((AUTH_MSG_APPL_REQUEST_MUTUAL << 1) |
                                          krb::wire::host_order_bit());
  seed(1, sealed_form_of_request(req, k));
}

void rd_priv() {
  // No data at all, the size of the real proof, and a longer text. Each goes out as received and
  // in the sealed form.
  for (std::uint32_t len : {0u, 4u, 40u}) {
    Bytes m = proof(kChecksum + 1, len);
    seed(0, m);
    seed(1, sealed_form_of_priv(m));
  }
}

// A KDC reply for service.instance of `realm`, sealed under the fixed
// session key, as received and in the sealed form.
struct ReplySeed {
  Bytes raw, sealed_form;
};

ReplySeed kdc_reply_for(const char *service, const char *instance,
                        const char *realm, const Bytes &ticket) {
  des_cblock session;
  key(Key::session, session);
  krb::ReplySealedPart part;
  // The session key handed out equals the one the reply is sealed under. That makes a second,
  // cross-realm reply readable: the target seals or opens it under the key stored from the first.
  key(Key::session, part.session);
  std::strcpy(part.service, service);
  std::strcpy(part.instance, instance);
  std::strcpy(part.realm, realm);
  part.life = 96;
  part.kvno = 1;
  // The length travels in one byte, so a ticket must be at most 255 bytes. The copy below uses the
  // full size and relies on the same limit.
  part.ticket_length = static_cast<std::uint8_t>(ticket.size());
  std::memcpy(part.ticket, ticket.data(), ticket.size());
  // Matches the clock the targets fix.
  part.kdc_time = kNow;
  ktext sealed{};
  krb::KdcReply r;
  std::strcpy(r.pname, kClient);
  std::strcpy(r.prealm, kRealm);
  r.kvno = 1;
  ktext reply{};
  // The part is sealed first because the reply is built around the finished ciphertext.
  if (krb::seal_reply_part(part, session, &sealed) != KRB_OK ||
      krb::build_kdc_reply(r, sealed, &reply) != KRB_OK)
    std::exit(1);
  ReplySeed out;
  out.raw = bytes_of(reply);
  // The sealed form: the clear bytes before K, then the plaintext.
  const std::uint16_t clear =
      static_cast<std::uint16_t>(reply.length - 2 - sealed.length);
  // The clear count leaves out the two bytes of K as well as the ciphertext, since the target
  // computes K itself after sealing. A reply of 150 bytes with 104 sealed has 150 - 2 - 104 = 44
  // clear bytes.
  out.sealed_form.resize(2);
  std::memcpy(out.sealed_form.data(), &clear, 2);
  out.sealed_form.insert(out.sealed_form.end(), reply.dat, reply.dat + clear);
  Bytes plain = unseal(bytes_of(sealed), session);
  out.sealed_form.insert(out.sealed_form.end(), plain.begin(), plain.end());
  return out;
}

// Two replies in one input: a 16-bit length, the first, the second.
Bytes two_replies(const Bytes &first, const Bytes &second) {
  Bytes out(2);
  const std::uint16_t n = static_cast<std::uint16_t>(first.size());
  // Only the first reply needs a length, as the second is whatever remains. On a little-endian
  // host a first reply of 300 bytes is stored as 2c 01.
  std::memcpy(out.data(), &n, 2);
  out.insert(out.end(), first.begin(), first.end());
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

void kdc_reply() {
  const ReplySeed own =
      kdc_reply_for(kService, kInstance, kRealm,
                    make_ticket(kService, kInstance, Key::service));
  seed(0, own.raw);
  seed(1, own.sealed_form);

  // An error reply has no sealed part, so it is seeded only as received.
  krb::KdcReply e;
  std::strcpy(e.pname, kClient);
  std::strcpy(e.prealm, kRealm);
  e.error_code = KDC_PRINCIPAL_UNKNOWN;
  std::strcpy(e.error_text, krb_err_txt[KDC_PRINCIPAL_UNKNOWN]);
  ktext err{};
  if (krb::build_err_reply(e, &err) != KRB_OK) std::exit(1);
  seed(0, bytes_of(err));

  // The cross-realm fetch: the own realm's KDC gives krbtgt.<other realm>,
  // then the other realm's KDC the service (both under the session key the
  // generator uses for every ticket).
  const ReplySeed cross =
      kdc_reply_for("krbtgt", kOtherRealm, kRealm,
                    make_ticket("krbtgt", kOtherRealm, Key::cross));
  const ReplySeed away =
      kdc_reply_for(kService, kInstance, kOtherRealm,
                    make_ticket(kService, kInstance, Key::service));
  // Bit 1 of the selector asks for the cross-realm fetch and bit 0 for the sealed form, so 2 is
  // two raw replies and 3 two sealed ones.
  seed(2, two_replies(cross.raw, away.raw));
  seed(3, two_replies(cross.sealed_form, away.sealed_form));
  // A failure at the second step, then one at the first. In the latter the second reply is empty.
  seed(2, two_replies(cross.raw, bytes_of(err)));
  seed(2, two_replies(bytes_of(err), {}));
}

void ticket_file() {
  const std::string path = scratch_path("tickets");
  // Writing a real file and reading it back gives the seed the exact layout that the shared writer
  // produces, without repeating that layout here.
  if (!write_ticket_file(path, {tgt_cred(), service_cred()})) std::exit(1);
  Bytes all = read_all(path);
  seed_text(
      std::string_view(reinterpret_cast<const char *>(all.data()), all.size()));
  // The same file with no credentials in it, the smallest form the writer makes.
  if (!write_ticket_file(path, {})) std::exit(1);
  all = read_all(path);
  seed_text(
      std::string_view(reinterpret_cast<const char *>(all.data()), all.size()));
}

void srvtab() {
  Bytes b = srvtab_bytes();
  // One valid table under selectors with no bit set, with bit 0, 1 or 2 alone, and with bits 1 and
  // 2 together.
  for (std::uint8_t sel : {0, 1, 2, 4, 6}) seed(sel, b);
}

void krb_cnf() {
  // LAB.REALM is the fixed realm the target asks about. Its second host comes after another
  // realm's line, so finding it means passing over a line that does not match.
  seed_text("LAB.REALM\nLAB.REALM kdc1\nOTHER.REALM kdc9\nLAB.REALM kdc2\n");
  // Irregular lines: more tokens than needed here, and blank, tab-separated and one-word lines in
  // the next seed.
  seed_text("R1 R2 H\nLAB.REALM kdc1 extra tokens\n");
  seed_text("\n  \t\nLAB.REALM\n\t LAB.REALM\t kdc1.lab.realm\nsingle\n");
}

// A request as the handshake frames it: both versions, the length, the bytes.
Bytes framed_request(const ktext &req) {
  // The header is 8 + 8 + 4 = 20 bytes. The versions are copied as exactly eight bytes each, with
  // no terminator, and the length is big-endian.
  Bytes framed(20);
  std::memcpy(framed.data(), krb::kHandshakeVersion, 8);
  std::memcpy(framed.data() + 8, kVersion, 8);
  krb::wire::store_be32(framed.data() + 16,
                        static_cast<std::uint32_t>(req.length));
  framed.insert(framed.end(), req.dat, req.dat + req.length);
  return framed;
}

// The old, unframed form of `req`: its length in digits (after `zeros`),
// one space, the request.
Bytes old_form(const ktext &req, const std::string &zeros = "") {
  // A 150-byte request begins "150 ", and with nine zeros "000000000150 ", the same number in a
  // longer run of digits.
  const std::string digits = zeros + std::to_string(req.length) + " ";
  Bytes old(digits.begin(), digits.end());
  old.insert(old.end(), req.dat, req.dat + req.length);
  return old;
}

void recvauth() {
  ktext req = service_request();
  const Bytes framed = framed_request(req);
  // Selector 1 asks for mutual authentication and 0 does not. The old form is seeded only without
  // it.
  seed(1, framed);
  seed(0, framed);
  seed(0, old_form(req));
  seed(0, old_form(req, "000000000"));
}

// Where the client stops (first byte, 255: all of it), then the stream.
void request_frame() {
  ktext req = service_request();
  const Bytes framed = framed_request(req);
  // The cut is a fraction of the stream, not a byte count. Of 200 bytes, 255 sends all, 128 sends
  // 200 * 128 / 255 = 100, 20 sends 15 and 4 sends 3.
  for (std::uint8_t cut : {255, 128, 20, 4}) seed(cut, framed);
  // Stops right after the old form's length and space, before any byte of the request.
  const std::string old = std::to_string(req.length) + " ";
  seed(255, Bytes(old.begin(), old.end()));
}

void sendauth() {
  Bytes m = proof(kChecksum + 1);
  // Parentheses make four zero bytes to be filled with the big-endian length. The braces of `form`
  // below instead make a single byte of value 0, which precedes the sealed message.
  Bytes answer(4);
  krb::wire::store_be32(answer.data(), static_cast<std::uint32_t>(m.size()));
  answer.insert(answer.end(), m.begin(), m.end());
  seed(0, answer);
  Bytes form{0};
  Bytes s = sealed_form_of_priv(m);
  form.insert(form.end(), s.begin(), s.end());
  seed(1, form);
  // All ones where the length would stand, with no message after it.
  const unsigned char marker[4] = {0xff, 0xff, 0xff, 0xff};
  seed(0, marker);
}

// First byte: the engine (0 scan, 2 proof, 4 KDC answer; +1 allows the
// old form), then the bytes.
void handshake_bytes() {
  ktext req = service_request();
  const Bytes framed = framed_request(req);
  // The framed request goes in with the old form disallowed and allowed, but the old form only
  // where it is allowed, so each of these scans gets a request its mode accepts.
  seed(0, framed);
  seed(1, framed);
  seed(1, old_form(req));
  seed(2, proof(kChecksum + 1));
  const ReplySeed own =
      kdc_reply_for(kService, kInstance, kRealm,
                    make_ticket(kService, kInstance, Key::service));
  seed(4, own.raw);
}

void kdc_handler() {
  // Serves as the base for the refused requests below, which change only the names and keep its
  // time and life.
  krb::InitialRequest q;
  std::strcpy(q.pname, kClient);
  std::strcpy(q.prealm, kRealm);
  q.time = kNow;
  q.life = 96;
  std::strcpy(q.sname, "krbtgt");
  std::strcpy(q.sinst, kRealm);
  ktext as{};
  if (krb::build_initial_request(q, &as) != KRB_OK) std::exit(1);
  seed(0, bytes_of(as));
  // Selector 2 presents the same request as coming from another address than the client's.
  seed(2, bytes_of(as));
  // The principals the KDC must refuse: expired, null key, a ticket-granting
  // key as client, a user as service.
  const char *refused[][4] = {{"gone", "", "krbtgt", kRealm},
                              {"nullkey", "", "krbtgt", kRealm},
                              {"krbtgt", kRealm, "krbtgt", kRealm},
                              {"krbtgt", kOtherRealm, "krbtgt", kRealm},
                              {kClient, "", kClient, ""},
                              {kClient, "", "old", "svc"}};
  // These build without error because they are well formed; turning them down is the KDC's
  // decision, made from its database.
  for (const auto &n : refused) {
    krb::InitialRequest r = q;
    std::strcpy(r.pname, n[0]);
    std::strcpy(r.pinst, n[1]);
    std::strcpy(r.sname, n[2]);
    std::strcpy(r.sinst, n[3]);
    ktext bad{};
    if (krb::build_initial_request(r, &bad) != KRB_OK) std::exit(1);
    seed(0, bytes_of(bad));
  }

  // A ticket-granting request as get_ad_tkt lays it out.
  ktext req{};
  if (!setup_realm({tgt_cred()}) ||
      krb_mk_req(&req, "krbtgt", kRealm, kRealm, 0) != KRB_OK)
    std::exit(1);
  // Kept before the tail is added, so that other services can be asked for with the same ticket
  // and authenticator.
  const ktext head = req;
  krb::wire::Writer w(req.dat + req.length, sizeof req.dat - req.length);
  w.u32(0);
  w.u8(96);
  w.text(kService);
  w.text(kInstance);
  // The writer counts only what it wrote, so its size is added to the request's own length.
  // Without this the tail would lie outside the message.
  req.length = static_cast<std::int16_t>(req.length + w.size());
  des_cblock k;
  key(Key::tgs, k);
  seed(0, bytes_of(req));
  // The ticket in the request is sealed under the own realm's ticket-granting key, the key the
  // target picks when the realm text is not the trusted realm's.
  seed(1, sealed_form_of_request(req, k));
  // The same for services it must refuse: a user, an expired one.
  for (const auto &svc : {std::pair{kClient, ""}, std::pair{"old", "svc"}}) {
    ktext other = head;
    krb::wire::Writer ow(other.dat + other.length,
                         sizeof other.dat - other.length);
    ow.u32(0);
    ow.u8(200);
    ow.text(svc.first);
    ow.text(svc.second);
    other.length = static_cast<std::int16_t>(other.length + ow.size());
    seed(1, sealed_form_of_request(other, k));
  }

  // The same from the trusted realm, for a cross-realm ticket-granting
  // ticket back to it.
  krb::TicketContents t;
  std::strcpy(t.pname, kClient);
  std::strcpy(t.prealm, kOtherRealm);
  // The seed's selector leaves bit 1 clear, so the target presents the request as coming from this
  // same address.
  t.address = client_addr().sin_addr.s_addr;
  key(Key::session, t.session);
  t.life = 96;
  t.time_sec = kNow;
  std::strcpy(t.sname, "krbtgt");
  std::strcpy(t.sinst, kRealm);
  // Replaces the own realm's key in k: from here on the ticket is sealed and unsealed under the
  // trust key.
  key(Key::cross, k);
  ktext tkt{};
  krb::Authenticator a;
  std::strcpy(a.pname, kClient);
  std::strcpy(a.prealm, kOtherRealm);
  a.time_sec = kNow;
  ktext auth{};
  if (krb::seal_ticket(t, k, &tkt) != KRB_OK ||
      krb::build_authenticator(a, &auth) != KRB_OK)
    std::exit(1);
  // Laid out by hand, beginning at the type byte: type, key version, realm, then ticket and
  // authenticator in plaintext, each behind a one-byte length, and the raw tail. The target does
  // the sealing.
  Bytes form{static_cast<unsigned char>((AUTH_MSG_APPL_REQUEST << 1) |
                                        krb::wire::host_order_bit()),
             1};
  // sizeof takes the terminating zero along. The target compares the text with it to choose the
  // trust key, so without that byte the wrong key would be used.
  form.insert(form.end(), kOtherRealm, kOtherRealm + sizeof kOtherRealm);
  Bytes tplain = unseal(bytes_of(tkt), k);
  form.push_back(static_cast<unsigned char>(tplain.size()));
  form.insert(form.end(), tplain.begin(), tplain.end());
  form.push_back(static_cast<unsigned char>(auth.length));
  form.insert(form.end(), auth.dat, auth.dat + auth.length);
  unsigned char tail[64];
  krb::wire::Writer tw(tail, sizeof tail);
  tw.u32(0);
  tw.u8(96);
  tw.text("krbtgt");
  tw.text(kOtherRealm);
  form.insert(form.end(), tail, tail + tw.size());
  seed(1, form);
}

void etc_files() {
  const std::string svc =
      "# services\nkerberos 750/udp kdc # the KDC\nparley\t7501/tcp\n";
  const std::string hosts =
      "127.0.0.1 LocalHost.Example.Test localhost\n::1 ip6-localhost\n";
  // The count marks where the services text ends and the hosts text begins: 58 bytes here, stored
  // as 3a 00 on a little-endian host.
  const std::uint16_t n = static_cast<std::uint16_t>(svc.size());
  unsigned char count[2];
  std::memcpy(count, &n, 2);
  // The explicit size of 2 matters because one of the count's bytes is zero, which would end a C
  // string.
  std::string all(reinterpret_cast<const char *>(count), 2);
  seed_text(all + svc + hosts);
  // The count now covers everything after it, leaving the hosts text empty.
  seed_text(all + svc);
}

// Requests and replies of the admin protocol, as data and as sealed
// frames from the client to the server.
void admin_protocol() {
  admind::Request q;
  q.op = admind::Op::change_own_password;
  q.seq = 1;
  q.nonce = kChecksum;
  q.key = admind::KeyKind::password;
  std::strcpy(q.password, "a new password");
  admind::Request add;
  add.op = admind::Op::add;
  add.seq = 2;
  std::strcpy(add.name, kService);
  std::strcpy(add.instance, kInstance);
  add.key = admind::KeyKind::random;
  add.attributes.set = 7;
  add.attributes.max_life = 96;
  add.attributes.expiry = kNow;
  add.attributes.service = true;
  admind::SessionKeys client;
  des_cblock session;
  key(Key::session, session);
  client.set_key(session);
  // The client's view of the session, so the frames run from client to server; swapping the two
  // would reverse the direction.
  client.self = client_addr();
  client.peer = server_addr();
  // One request carries a password and the other asks for a random key with attributes set, so
  // both key kinds appear.
  for (const admind::Request *r : {&q, &add}) {
    Bytes b, frame;
    if (!admind::build_request(*r, b)) std::exit(1);
    seed(0, b);
    seed(3, b);
    if (!admind::seal_frame(client, b, frame)) std::exit(1);
    seed(2, frame);
  }
  admind::Reply r;
  r.op = admind::Op::extract;
  r.seq = 2;
  admind::Entry e;
  std::strcpy(e.name, kService);
  std::strcpy(e.instance, kInstance);
  e.kvno = 3;
  r.entries.push_back(e);
  r.has_key = true;
  key(Key::service, r.key);
  std::strcpy(r.realm, kRealm);
  Bytes b;
  if (!admind::build_reply(r, b)) std::exit(1);
  seed(1, b);
  // The opposite of the reply above: a refusal with a reason, no entries and no key.
  admind::Reply refused;
  refused.op = admind::Op::list;
  refused.status = admind::Status::denied;
  admind::set_reason(refused, "not allowed by the ACL");
  if (!admind::build_reply(refused, b)) std::exit(1);
  seed(1, b);
}

}  // namespace

int main(int argc, char **argv) {
  const std::map<std::string, void (*)()> targets = {
      {"rd_req", rd_req},       {"rd_priv", rd_priv},
      {"kdc_reply", kdc_reply}, {"ticket_file", ticket_file},
      {"srvtab", srvtab},       {"krb_cnf", krb_cnf},
      {"recvauth", recvauth},   {"request_frame", request_frame},
      {"sendauth", sendauth},   {"kdc_handler", kdc_handler},
      {"etc_files", etc_files}, {"admin_protocol", admin_protocol},
      {"handshake_bytes", handshake_bytes},
  };
  // The count is tested first, so argv[1] is not looked up when it is missing.
  if (argc != 3 || !targets.count(argv[1])) {
    std::fprintf(stderr, "usage: make_corpus <target> <directory>\ntargets:");
    for (const auto &t : targets) std::fprintf(stderr, " %s", t.first.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  out_dir = argv[2];
  ::mkdir(out_dir.c_str(), 0755);
  // The steps from here on come before the target's function because the builders use the scratch
  // files and the fixed clock; the messages must carry the time the fuzz targets check against.
  krb_debug = 0;
  scratch_dir();
  fix_clock();
  targets.at(argv[1])();
  return 0;
}
