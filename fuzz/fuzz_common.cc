// What the fuzz targets and the corpus generator share; see fuzz_common.h.
#include "fuzz_common.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "kdc_messages.h"
#include "platform.h"
#include "replay_cache.h"
#include "secret.h"
#include "srvtab.h"

namespace parley::fuzz {

// The seeds go through the parity fix on each call, so what callers get has odd parity whatever
// the low bits in the table are.
void key(Key which, des_cblock out) {
  static constexpr unsigned char kSeeds[][8] = {
      {0x5b, 0x13, 0x79, 0x31, 0x8a, 0x46, 0xc2, 0xe5},  // service
      {0x26, 0xb5, 0x0e, 0x97, 0x4c, 0xd3, 0x68, 0xf1},  // session
      {0x73, 0x2a, 0xe6, 0x1c, 0xb9, 0x54, 0x0d, 0x8f},  // tgs
      {0x3e, 0xc8, 0x51, 0xa4, 0x17, 0x6b, 0xf2, 0x9d},  // cross
      {0x49, 0x86, 0x2f, 0xd0, 0x75, 0x1a, 0xbc, 0x63},  // user
  };
  // The enumerator's value is the row number: the rows must stay in the order of Key's
  // enumerators, and a new enumerator needs a row here.
  std::memcpy(out, kSeeds[static_cast<int>(which)], 8);
  des_fixup_key_parity(out);
}

namespace {

// Takes the port in host order and the address as dotted decimal, since inet_pton looks up no
// names.
sockaddr_in make_addr(const char *ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Runs at exit. The error_code overload keeps a file system error from throwing out of the exit
// handler, and remove_all deletes the kerberos.log symlink itself, not the device it points to.
void remove_scratch() {
  std::error_code ec;
  std::filesystem::remove_all(scratch_dir(), ec);
}

}  // namespace

sockaddr_in client_addr() {
  return make_addr("127.0.0.1", 2000);
}
sockaddr_in server_addr() {
  return make_addr("127.0.0.2", 1000);
}

// Shifts the clock by an offset taken from the real time at this call. The casts keep the
// subtraction signed: at a real time of 1700000500 the offset is -500.
void fix_clock() {
  plat_set_clock_offset(static_cast<std::int64_t>(kNow) -
                        static_cast<std::int64_t>(std::time(nullptr)));
}

// The first call does all the work inside the static initialiser; later calls return the same
// string. The environment is changed there too, so this must run before the library looks for its
// files.
const std::string &scratch_dir() {
  static const std::string dir = [] {
    const char *base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base && *base ? base : "/tmp") + "/parley-fuzz.XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so from here on tmpl holds the real directory name.
    if (!::mkdtemp(tmpl.data())) std::abort();
    // The library's path rule joins the variable and the file name.
    ::setenv("ETC", tmpl.c_str(), 1);
    ::setenv("TMP", tmpl.c_str(), 1);
    ::setenv("KERBEROS", tmpl.c_str(), 1);
    // The request tracer's lines go nowhere, however many inputs write them.
    if (::symlink("/dev/null", (tmpl + "/kerberos.log").c_str()) != 0)
      std::abort();
    set_logfile("/var/log/kerberos.log");
    return tmpl;
  }();
  // Registered after dir is constructed, on purpose: exit handlers and static destructors run in
  // reverse order, so remove_scratch still finds the string alive.
  static const bool registered = [] {
    std::atexit(remove_scratch);
    return true;
  }();
  (void)registered;
  return dir;
}

// Creates the scratch directory if nothing has asked for it yet, so callers need no earlier set-up
// call.
std::string scratch_path(std::string_view name) {
  return scratch_dir() + "/" + std::string(name);
}

// O_NOFOLLOW makes the open fail when the last path component is a symlink, as kerberos.log in the
// scratch directory is. Empty input leaves an empty file and counts as success.
bool write_file(const std::string &path, std::span<const unsigned char> bytes) {
  int fd = ::open(path.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write is retried; any other failure ends the loop with done short of the
    // size, which the return value reports. The partial file stays behind.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == bytes.size();
}

bool write_file(const std::string &path, std::string_view text) {
  return write_file(
      path,
      std::span<const unsigned char>(
          reinterpret_cast<const unsigned char *>(text.data()), text.size()));
}

// Replaces descriptor 1 itself, so output through stdio and direct writes are both redirected. If
// /dev/null cannot be opened, standard output stays as it was.
void silence_stdout() {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
}

namespace {

// Shared by seal and unseal, which differ only in the direction flag. The size is rounded up to
// whole blocks: 13 bytes give (13 + 7) / 8 * 8 = 16, and empty input stays empty.
Bytes pcbc(std::span<const unsigned char> in, const des_cblock k,
           bool encrypt) {
  Bytes out((in.size() + 7) / 8 * 8, 0);
  if (!in.empty()) std::memcpy(out.data(), in.data(), in.size());
  des_schedule sched;
  krb::WipeOnExit wipe_sched(sched);
  // One buffer serves as both key and initialisation vector, so the fallback below replaces the
  // two together. Sealing and unsealing take the same fallback, hence they still match for a
  // refused key.
  des_cblock iv;
  std::memcpy(iv, k, 8);
  if (des_key_sched(iv, sched) != 0) {
    key(Key::session, iv);
    des_key_sched(iv, sched);
  }
  if (!out.empty())
    des_pcbc_encrypt(out.data(), out.data(),
                     static_cast<std::int32_t>(out.size()), sched, iv,
                     encrypt ? 1 : 0);
  return out;
}

// The session key a ticket's plaintext carries, or the fixed one.
void session_of(std::span<const unsigned char> ticket_plain, des_cblock out) {
  krb::TicketContents t;
  bool swap = false;
  if (krb::parse_ticket(ticket_plain.data(), ticket_plain.size(), t, swap) ==
      krb::Parse::ok)
    std::memcpy(out, t.session, 8);
  else
    key(Key::session, out);
}

// The span covers exactly what skip_text consumed and points into the reader's buffer, so it must
// not outlive that buffer. On failure out is left alone.
bool take_text(krb::wire::Reader &in, std::span<const unsigned char> &out) {
  const unsigned char *start = in.position();
  const std::size_t before = in.consumed();
  if (!in.skip_text()) return false;
  out = {start, in.consumed() - before};
  return true;
}

}  // namespace

Bytes seal(std::span<const unsigned char> plain, const des_cblock k) {
  return pcbc(plain, k, true);
}

// The original length is not recorded, so padding comes back as data: 13 bytes sealed and then
// unsealed return as 16.
Bytes unseal(std::span<const unsigned char> sealed, const des_cblock k) {
  return pcbc(sealed, k, false);
}

// The header, client name and empty instance, is written first and truncates any old file; the
// library's appender then adds the records after it.
bool write_ticket_file(const std::string &path,
                       const std::vector<TicketFileRecord> &creds) {
  unsigned char header[2 * NAME_SZ];
  krb::wire::Writer w(header, sizeof header);
  w.text(kClient);
  w.text("");
  if (!w.ok() ||
      !write_file(path, std::span<const unsigned char>(header, w.size())))
    return false;
  if (tf_init(path.c_str(), TF_MODE_WRITE) != KRB_OK) return false;
  bool ok = true;
  for (const TicketFileRecord &c : creds) {
    ktext t{};
    // The ticket must fit in t.dat. One from make_ticket does, having been copied out of a ktext.
    t.length = static_cast<std::int16_t>(c.ticket.size());
    std::memcpy(t.dat, c.ticket.data(), c.ticket.size());
    des_cblock session;
    key(c.session, session);
    // After a failed save the && skips the remaining saves, yet the loop still ends normally and
    // tf_close is reached. The 96 and kNow repeat the life and time that make_ticket seals.
    ok = ok && tf_save_cred(c.service.c_str(), c.instance.c_str(),
                            c.realm.c_str(), session, 96, c.kvno, &t,
                            static_cast<std::int32_t>(kNow)) == KRB_OK;
  }
  tf_close();
  return ok;
}

// The ticket carries the fixed session key, the one session_of falls back to as well. Names longer
// than NAME_SZ - 1 are cut, and a failed seal gives an empty result.
Bytes make_ticket(const char *sname, const char *sinst, Key k) {
  krb::TicketContents t;
  std::strcpy(t.pname, kClient);
  std::strcpy(t.prealm, kRealm);
  t.address = client_addr().sin_addr.s_addr;
  key(Key::session, t.session);
  t.life = 96;
  t.time_sec = kNow;
  std::strncpy(t.sname, sname, NAME_SZ - 1);
  std::strncpy(t.sinst, sinst, NAME_SZ - 1);
  des_cblock kk;
  key(k, kk);
  ktext out{};
  if (krb::seal_ticket(t, kk, &out) != KRB_OK) return {};
  return Bytes(out.dat, out.dat + out.length);
}

// The input puts each length directly before its piece, while the request built here has both
// lengths ahead of both pieces. When this returns false, out.length has not been set, so out must
// not be used.
bool build_sealed_request(krb::wire::Reader &in, const des_cblock ticket_key,
                          ktext &out) {
  std::uint8_t type = 0, kvno = 0, tlen = 0, alen = 0;
  std::span<const unsigned char> realm, tplain, aplain, tail;
  if (!in.u8(type) || !in.u8(kvno) || !take_text(in, realm) || !in.u8(tlen) ||
      !in.view(tlen, tplain) || !in.u8(alen) || !in.view(alen, aplain))
    return false;
  in.view(in.remaining(), tail);

  // Plaintext of 249 to 255 bytes pads to 256 and is then cut to 255, which leaves a last block
  // that is incomplete.
  Bytes tsealed = seal(tplain, ticket_key);
  // The length travels in one byte.
  if (tsealed.size() > 255) tsealed.resize(255);
  des_cblock session;
  // Reads the plaintext, not the sealed ticket, so the authenticator's key is the one a receiver
  // finds after opening the ticket.
  session_of(tplain, session);
  Bytes asealed = seal(aplain, session);
  if (asealed.size() > 255) asealed.resize(255);

  krb::wire::Writer w(out.dat, sizeof out.dat);
  w.u8(KRB_PROT_VERSION);
  w.u8(type);
  w.u8(kvno);
  w.bytes(realm.data(), realm.size());
  w.u8(static_cast<std::uint8_t>(tsealed.size()));
  w.u8(static_cast<std::uint8_t>(asealed.size()));
  w.bytes(tsealed.data(), tsealed.size());
  w.bytes(asealed.data(), asealed.size());
  if (!w.ok()) return false;
  // The fixed part must fit whole, but the tail is merely cut to the space left in dat.
  const std::size_t room = sizeof out.dat - w.size();
  w.bytes(tail.data(), tail.size() < room ? tail.size() : room);
  out.length = static_cast<std::int16_t>(w.size());
  out.mbz = 0;
  return true;
}

// Gives an empty result if the request ends early. request.length must not be negative, as it is
// converted to an unsigned size.
Bytes sealed_form_of_request(const ktext &request, const des_cblock ticket_key,
                             std::span<const unsigned char> tail) {
  krb::wire::Reader rd(request.dat, static_cast<std::size_t>(request.length));
  std::uint8_t version = 0, type = 0, kvno = 0, tlen = 0, alen = 0;
  std::span<const unsigned char> realm, tsealed, asealed;
  if (!rd.u8(version) || !rd.u8(type) || !rd.u8(kvno) ||
      !take_text(rd, realm) || !rd.u8(tlen) || !rd.u8(alen) ||
      !rd.view(tlen, tsealed) || !rd.view(alen, asealed))
    return {};
  Bytes tplain = unseal(tsealed, ticket_key);
  des_cblock session;
  session_of(tplain, session);
  Bytes aplain = unseal(asealed, session);
  // The version byte is dropped because build_sealed_request writes KRB_PROT_VERSION itself. The
  // lengths below are those of the unsealed blocks: a 16-byte sealed ticket is stored as 16 and
  // seals to 16 again, without new padding.
  Bytes out{type, kvno};
  out.insert(out.end(), realm.begin(), realm.end());
  out.push_back(static_cast<unsigned char>(tplain.size()));
  out.insert(out.end(), tplain.begin(), tplain.end());
  out.push_back(static_cast<unsigned char>(aplain.size()));
  out.insert(out.end(), aplain.begin(), aplain.end());
  // What follows the application request in the original (a ticket-granting
  // request's tail), then the caller's.
  std::span<const unsigned char> rest;
  rd.view(rd.remaining(), rest);
  out.insert(out.end(), rest.begin(), rest.end());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

Bytes build_sealed_priv(krb::wire::Reader &in) {
  std::uint8_t version = 0, type = 0, adjust = 0;
  if (!in.u8(version) || !in.u8(type) || !in.u8(adjust)) return {};
  std::span<const unsigned char> plain;
  in.view(in.remaining(), plain);
  des_cblock session;
  key(Key::session, session);
  Bytes sealed = seal(plain, session);
  // The adjustment lets c_length disagree with the real size: 16 sealed bytes with adjust 0xff
  // (-1) announce 15. The sum is unsigned and wraps, so 8 bytes with -16 announce 0xfffffff8.
  std::uint32_t clen =
      static_cast<std::uint32_t>(sealed.size()) +
      static_cast<std::uint32_t>(static_cast<std::int8_t>(adjust));
  // c_length in the order the type byte announces.
  if ((type & 1u) != krb::wire::host_order_bit())
    clen = krb::wire::bswap32(clen);
  // The four zeros hold the place of c_length, copied in at offset 2 just below.
  Bytes out{version, type, 0, 0, 0, 0};
  std::memcpy(out.data() + 2, &clen, 4);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

// Skips the six bytes of version, type and c_length. The adjustment is stored as 0, so a rebuild
// announces the sealed part's actual size.
Bytes sealed_form_of_priv(std::span<const unsigned char> message) {
  if (message.size() < 6) return {};
  des_cblock session;
  key(Key::session, session);
  Bytes plain = unseal(message.subspan(6), session);
  Bytes out{message[0], message[1], 0};
  out.insert(out.end(), plain.begin(), plain.end());
  return out;
}

Bytes srvtab_bytes() {
  Bytes out;
  auto add = [&out](const char *instance, std::uint8_t kvno, Key which) {
    krb::SrvtabRecord r;
    std::strcpy(r.service, kService);
    std::strcpy(r.instance, instance);
    std::strcpy(r.realm, kRealm);
    r.kvno = kvno;
    key(which, r.key);
    unsigned char buf[krb::kSrvtabRecordMax];
    const std::size_t n = krb::build_srvtab_record(r, buf, sizeof buf);
    out.insert(out.end(), buf, buf + n);
  };
  // The record for the other instance comes first, so a reader going through the table in order
  // has to step over it to reach the service key.
  add("other", 2, Key::cross);
  add(kInstance, 1, Key::service);
  return out;
}

// The return value reports only the key table write; failing to make the scratch directory aborts
// instead.
bool init_server_side() {
  silence_stdout();
  scratch_dir();
  fix_clock();
  const Bytes b = srvtab_bytes();
  return write_file(scratch_path("srvtab"), std::span<const unsigned char>(b));
}

std::int16_t recvauth_on_stream(std::span<const unsigned char> stream,
                                std::int32_t options, bool more_may_come) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
  // The default socket buffer holds far more than the fuzzer's inputs.
  std::size_t done = 0;
  // The whole stream is written before anything reads it, on one thread, so it has to fit in the
  // socket buffer or this write would block for good.
  while (done < stream.size()) {
    const ssize_t n = write(sv[1], stream.data() + done, stream.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  if (more_may_come) {
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  } else {
    // Closes just the writing direction: sv[1] stays open, so an answer written by krb_recvauth
    // still has a peer.
    shutdown(sv[1], SHUT_WR);
  }
  ktext ticket;
  // The wildcard needs a writable array of full size, because the library puts the actual instance
  // in its place.
  char instance[NAME_SZ] = "*";
  const sockaddr_in faddr = client_addr(), laddr = server_addr();
  auth_dat kdata;
  des_schedule sched;
  char version[9];
  const std::int16_t st =
      krb_recvauth(options, sv[0], &ticket, kService, instance, &faddr, &laddr,
                   &kdata, "", sched, version);
  close(sv[0]);
  close(sv[1]);
  // A repeat clears the cache as well, since the entry it collided with would otherwise affect
  // later inputs.
  if (st == KRB_OK || st == RDREQ_REPEAT) krb::state::reset_replay_cache();
  return st;
}

}  // namespace parley::fuzz
