// The ticket file: its name, the parsers of its fields (ticket_file.h),
// their shell over a buffered reader of the open file, and the whole-record
// appender.
//
// The file must be its user's own: a symbolic link, a file that is not a
// regular file or one owned by another user is refused. Appenders take an
// exclusive advisory lock and write a record with one write on an append-mode
// descriptor; a short write is cut back off, so readers never meet a torn
// record left by us.
#include "ticket_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "constants.h"
#include "krb.h"
#include "posix_io.h"
#include "process_state.h"
#include "secret.h"
#include "wire.h"

namespace krb {

TfParse parse_tf_text(std::span<const unsigned char> bytes, bool final,
                      char (&out)[NAME_SZ], std::size_t &used) {
  const std::size_t looked = std::min(bytes.size(), std::size_t{NAME_SZ - 1});
  const void *nul = looked ? std::memchr(bytes.data(), 0, looked) : nullptr;
  if (!nul) {
    if (looked == NAME_SZ - 1) return TfParse::bad;
    return final ? TfParse::end : TfParse::need_more;
  }
  used = static_cast<std::size_t>(static_cast<const unsigned char *>(nul) -
                                  bytes.data()) +
         1;
  std::memcpy(out, bytes.data(), used);
  return TfParse::ok;
}

TfParse parse_tf_record(std::span<const unsigned char> bytes, bool final,
                        credentials &c, std::size_t &used) {
  std::size_t at = 0;
  // Service and realm: the bytes ending ends the list; empty is bad.
  for (auto [field, may_be_empty] :
       {std::pair{&c.service, false}, {&c.instance, true}, {&c.realm, false}}) {
    std::size_t n = 0;
    const TfParse r = parse_tf_text(bytes.subspan(at), final, *field, n);
    if (r != TfParse::ok) return r;
    if (n == 1 && !may_be_empty) return TfParse::bad;
    at += n;
  }
  // The fixed fields and the ticket: the bytes ending inside them is damage.
  wire::Reader rd(bytes.data() + at, bytes.size() - at);
  rd.bytes(c.session, 8);
  rd.bytes(&c.lifetime, 2);
  rd.bytes(&c.kvno, 2);
  rd.bytes(&c.ticket_st.length, 2);
  if (rd.ok() &&
      (c.ticket_st.length < 1 || c.ticket_st.length > KTEXT_MAX)) {
    wipe(c.session, sizeof c.session);
    return TfParse::bad;
  }
  if (rd.ok()) rd.bytes(c.ticket_st.dat, static_cast<std::size_t>(c.ticket_st.length));
  rd.bytes(&c.issue_date, 4);
  if (!rd.ok()) {
    wipe(c.session, sizeof c.session);
    return final ? TfParse::bad : TfParse::need_more;
  }
  used = at + rd.consumed();
  return TfParse::ok;
}

}  // namespace krb

namespace {

// Room for two of the longest records, so that one always fits behind
// what is left of the last.
constexpr std::size_t kBufSize = 2 * krb::kTfRecordMax;

char krb_ticket_string[krb::kPathSize];
int fd = -1;
unsigned char tfbfr[kBufSize];
std::size_t curpos = 0;  // the next byte to parse
std::size_t lastpos = 0;  // the end of the bytes read
bool at_eof = false;     // nothing more comes from the file

// Moves the unparsed bytes to the front and reads more behind them; at the
// end of the file (or on a read error) sets at_eof.
void refill() {
  std::memmove(tfbfr, tfbfr + curpos, lastpos - curpos);
  lastpos -= curpos;
  curpos = 0;
  const ssize_t r = plat::read_retry(fd, tfbfr + lastpos, kBufSize - lastpos);
  if (r > 0)
    lastpos += static_cast<std::size_t>(r);
  else
    at_eof = true;
}

// Runs `parse` on the buffered bytes, reading more while it asks for them;
// advances past what an ok took.
template <class Parse>
krb::TfParse next(Parse parse) {
  for (;;) {
    std::size_t used = 0;
    const krb::TfParse r =
        parse(std::span<const unsigned char>(tfbfr + curpos, lastpos - curpos),
              at_eof, used);
    if (r == krb::TfParse::need_more) {
      // Every field fits in the buffer: a full buffer cannot need more.
      if (lastpos - curpos == kBufSize) return krb::TfParse::bad;
      refill();
      continue;
    }
    if (r == krb::TfParse::ok) curpos += used;
    return r;
  }
}

bool not_open(const char *who) {
  if (fd >= 0) return false;
  if (krb_debug) std::fprintf(stderr, "%s called before tf_init.\n", who);
  return true;
}

// A header text; n receives its bytes with the NUL. The file is closed when
// it ends or the text is too long, as the list's reader closes it.
bool header_text(char *out, std::size_t &n) {
  char text[NAME_SZ];
  const krb::TfParse r =
      next([&](std::span<const unsigned char> b, bool final, std::size_t &u) {
        return krb::parse_tf_text(b, final, text, u);
      });
  if (r != krb::TfParse::ok) {
    tf_close();
    return false;
  }
  n = std::strlen(text) + 1;
  std::memcpy(out, text, n);
  return true;
}

}  // namespace

void krb::state::reset_ticket_file() {
  tf_close();
  krb_ticket_string[0] = '\0';
}

extern "C" char *tkt_string(void) {
  char name[32];
  std::snprintf(name, sizeof name, "/tmp/tkt%u",
                static_cast<unsigned>(getuid()));
  const char *path = res_path(name, "TMP");
  if (!path) return nullptr;
  std::memcpy(krb_ticket_string, path, std::strlen(path) + 1);
  return krb_ticket_string;
}

extern "C" void krb_set_tkt_string(const char *val) {
  // A name that does not fit is refused (left empty), never cut to another.
  if (!plat::copy_bounded(krb_ticket_string, val)) krb_ticket_string[0] = '\0';
}

extern "C" int16_t tf_init(const char *tf_name, int rw) {
  if (rw != TF_MODE_READ && rw != TF_MODE_WRITE) {
    if (krb_debug) std::fprintf(stderr, "tf_init: illegal parameter\n");
    return TF_ACCESS;
  }
  tf_close();
  // A name that could not be built cannot be opened.
  if (!tf_name) return TF_ACCESS;
  plat::Fd f;
  switch (plat::open_secret_file(
      tf_name, rw == TF_MODE_READ ? O_RDONLY : O_RDWR | O_APPEND, {getuid()},
      f)) {
    case plat::SecretFile::ok:
      fd = f.release();
      return KRB_OK;
    case plat::SecretFile::missing:
      return TF_NO_FILE;
    default:
      return TF_ACCESS;
  }
}

extern "C" int16_t tf_get_pname(char *p) {
  if (not_open("tf_get_pname")) return TF_NOT_INITIALISED;
  std::size_t n = 0;
  if (!header_text(p, n) || n < 2) return TF_BAD_FORMAT;
  return KRB_OK;
}

extern "C" int16_t tf_get_pinst(char *inst) {
  if (not_open("tf_get_pinst")) return TF_NOT_INITIALISED;
  std::size_t n = 0;
  if (!header_text(inst, n)) return TF_BAD_FORMAT;
  return KRB_OK;
}

extern "C" int16_t tf_get_cred(credentials *c) {
  if (not_open("tf_get_cred")) return TF_NOT_INITIALISED;
  switch (next([&](std::span<const unsigned char> b, bool final,
                   std::size_t &u) {
    return krb::parse_tf_record(b, final, *c, u);
  })) {
    case krb::TfParse::ok:
      return KRB_OK;
    case krb::TfParse::end:
      tf_close();
      return -1;
    default:
      tf_close();
      return TF_BAD_FORMAT;
  }
}

extern "C" void tf_close(void) {
  if (fd >= 0) close(fd);
  fd = -1;
  // The buffer has held session keys.
  krb::wipe(tfbfr, sizeof tfbfr);
  curpos = 0;
  lastpos = 0;
  at_eof = false;
}

extern "C" int16_t tf_save_cred(const char *service, const char *instance,
                                const char *realm, const des_cblock session,
                                int16_t lifetime, int16_t kvno,
                                const ktext *ticket, int32_t issue_date) {
  if (not_open("tf_save_cred")) return TF_NOT_INITIALISED;
  if (!service || !instance || !realm || !session || !ticket ||
      ticket->length < 0 || ticket->length > KTEXT_MAX)
    return KRB_GENERIC_FAILURE;

  // The whole record is built first so that it goes out in one write.
  unsigned char record[3 * NAME_SZ + 8 + 2 + 2 + 2 + KTEXT_MAX + 4];
  krb::WipeOnExit wipe_record(record);
  krb::wire::Writer w(record, sizeof record);
  const auto len16 = static_cast<std::uint16_t>(ticket->length);
  w.text(service, NAME_SZ - 1);
  w.text(instance, NAME_SZ - 1);
  w.text(realm, NAME_SZ - 1);
  w.bytes(session, 8);
  w.bytes(&lifetime, 2);
  w.bytes(&kvno, 2);
  w.bytes(&len16, 2);
  w.bytes(ticket->dat, static_cast<std::size_t>(ticket->length));
  w.bytes(&issue_date, 4);
  if (!w.ok()) return KRB_GENERIC_FAILURE;

  switch (plat::append_record(fd, record, w.size())) {
    case plat::Append::ok:
      return KRB_OK;
    case plat::Append::lock_failed:
      return TF_LOCKED;
    default:
      return KRB_GENERIC_FAILURE;
  }
}
