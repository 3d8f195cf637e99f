/*
 * Converts service key records between SrvtabRecord and their untagged byte layout, so the writer
 * and both readers must keep the same field order.
 */
#include "srvtab.h"

#include "constants.h"
#include "posix_io.h"
#include "secret.h"
#include "wire.h"

namespace krb {

std::size_t build_srvtab_record(const SrvtabRecord &r, unsigned char *out,
                                std::size_t cap) {
  wire::Writer w(out, cap);
  w.text(r.service, NAME_SZ - 1);
  w.text(r.instance, NAME_SZ - 1);
  w.text(r.realm, NAME_SZ - 1);
  w.u8(r.kvno);
  w.bytes(r.key, sizeof r.key);
  if (w.ok()) return w.size();
  // Fields may already be laid out when a later one fails, so the whole buffer is cleared.
  wipe(out, cap);
  return 0;
}

Parse parse_srvtab_record(const unsigned char *data, std::size_t len,
                          SrvtabRecord &r, std::size_t &used) {
  wire::Reader rd(data, len);
  used = 0;
  if (rd.text(r.service) && rd.text(r.instance) && rd.text(r.realm) &&
      rd.u8(r.kvno) && rd.bytes(r.key, sizeof r.key)) {
    used = rd.consumed();
    return Parse::ok;
  }
  wipe(r.key, sizeof r.key);
  return Parse::malformed;
}

SrvtabRead read_srvtab_record(int fd, SrvtabRecord &r) {
  // getst counts the NUL: an empty service returns 1 and still starts a record, while 0 means
  // nothing was read.
  if (getst(fd, r.service, NAME_SZ) <= 0) return SrvtabRead::end;
  // Input ending in these texts makes the version read below fail, giving truncated.
  getst(fd, r.instance, NAME_SZ);
  getst(fd, r.realm, NAME_SZ);
  if (!plat::read_exact(fd, &r.kvno, 1) ||
      !plat::read_exact(fd, r.key, sizeof r.key)) {
    wipe(r.key, sizeof r.key);
    return SrvtabRead::truncated;
  }
  return SrvtabRead::record;
}

const char *default_srvtab_path() {
  return res_path(kDefaultSrvtab, "ETC");
}

}  // namespace krb
