// The ticket file: its name, the 512-byte buffered record reader and the
// whole-record appender.
//
// Layout: the principal's name and instance (NUL-terminated), then records of
// service, instance, realm (NUL-terminated), session key (8), lifetime (2),
// key version (2), ticket length (2), ticket, issue date (4); integers are the
// raw bytes of the writer's values (little-endian here).
//
// The file must be its user's own: a symbolic link, a file that is not a
// regular file or one owned by another user is refused. Appenders take an
// exclusive advisory lock and write a record with one write on an append-mode
// descriptor; a short write is cut back off, so readers never meet a torn
// record left by us.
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

namespace {

constexpr int kBufSize = 512;

char krb_ticket_string[krb::kPathSize];
int fd = -1;
unsigned char tfbfr[kBufSize];
int curpos = 0;
int lastpos = 0;

// The next byte of the file through the buffer; false at the end of the
// data (the file has then been closed).
bool next_byte(unsigned char &out) {
  if (curpos >= kBufSize) {
    const ssize_t r = plat::read_retry(fd, tfbfr, kBufSize);
    lastpos = r > 0 ? static_cast<int>(r) : 0;
    curpos = 0;
  }
  if (curpos == lastpos) {
    tf_close();
    return false;
  }
  out = tfbfr[curpos++];
  return true;
}

// A NUL-terminated string of at most n - 1 bytes, NUL included, into s[n]:
// the bytes stored (NUL counted), 0 at the end of the file, -1 when too long
// (the file is then closed).
int tf_gets(char *s, int n) {
  if (fd < 0) {
    if (krb_debug) std::fprintf(stderr, "tf_gets called before tf_init.\n");
    return TF_NOT_INITIALISED;
  }
  for (int i = 0; i < n - 1; ++i) {
    unsigned char c;
    if (!next_byte(c)) return 0;
    s[i] = static_cast<char>(c);
    if (c == 0) return i + 1;
  }
  tf_close();
  return -1;
}

// Exactly n bytes into s: n, or 0 at the end of the file (closed).
int tf_read(void *s, int n) {
  unsigned char *p = static_cast<unsigned char *>(s);
  for (int i = 0; i < n; ++i)
    if (!next_byte(p[i])) return 0;
  return n;
}

bool not_open(const char *who) {
  if (fd >= 0) return false;
  if (krb_debug) std::fprintf(stderr, "%s called before tf_init.\n", who);
  return true;
}

}  // namespace

void krb::state::reset_ticket_file() {
  tf_close();
  krb_ticket_string[0] = '\0';
  curpos = 0;
  lastpos = 0;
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
  curpos = kBufSize;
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
  if (tf_gets(p, NAME_SZ) < 2) return TF_BAD_FORMAT;
  return KRB_OK;
}

extern "C" int16_t tf_get_pinst(char *inst) {
  if (not_open("tf_get_pinst")) return TF_NOT_INITIALISED;
  if (tf_gets(inst, NAME_SZ) < 1) return TF_BAD_FORMAT;
  return KRB_OK;
}

extern "C" int16_t tf_get_cred(credentials *c) {
  if (not_open("tf_get_cred")) return TF_NOT_INITIALISED;
  // Service and realm: end of file ends the list, empty or too long is bad.
  auto name = [](char *field, bool may_be_empty) -> int {
    const int k = tf_gets(field, NAME_SZ);
    if (k == 0) return -1;
    if (k < 0) return TF_BAD_FORMAT;
    if (k == 1 && !may_be_empty) {
      tf_close();
      return TF_BAD_FORMAT;
    }
    return KRB_OK;
  };
  if (int s = name(c->service, false)) return static_cast<int16_t>(s);
  if (int s = name(c->instance, true)) return static_cast<int16_t>(s);
  if (int s = name(c->realm, false)) return static_cast<int16_t>(s);

  auto bad = [] {
    tf_close();
    return static_cast<int16_t>(TF_BAD_FORMAT);
  };
  if (tf_read(c->session, 8) < 1) return bad();
  if (tf_read(&c->lifetime, 2) < 1) return bad();
  if (tf_read(&c->kvno, 2) < 1) return bad();
  if (tf_read(&c->ticket_st.length, 2) < 1) return bad();
  if (c->ticket_st.length > KTEXT_MAX) return bad();
  if (tf_read(c->ticket_st.dat, c->ticket_st.length) < 1) return bad();
  if (tf_read(&c->issue_date, 4) < 1) return bad();
  return KRB_OK;
}

extern "C" void tf_close(void) {
  if (fd >= 0) close(fd);
  fd = -1;
  // The buffer has held session keys.
  krb::wipe(tfbfr, sizeof tfbfr);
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
