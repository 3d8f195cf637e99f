// The path rule, krb.cnf (local realm and KDC hosts), host instances and the
// local-name mapping.
#include "config.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "constants.h"
#include "krb.h"
#include "platform.h"
#include "posix_io.h"
#include "process_state.h"

namespace {

using krb::kAdminHostWord;
using krb::kDefaultRealm;
using krb::kPathSize;
char retpath[kPathSize];

// Cached local realm of krb_kntoln; read once per process.
char lrealm[REALM_SZ];

constexpr const char kDefaultConfig[] = "/etc/krb.cnf";
// One host name without a domain, which a site maps to its KDC.
constexpr const char kDefaultKdcHost[] = "kerberos";

// krb.cnf lines are read in pieces of at most 511 characters.
constexpr int kLinePiece = 512;

bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

// Reads the next whitespace-delimited token. Returns its full length (0 at
// the end of the file); stores it into out[cap] only when it fits, so a
// caller can refuse a token longer than its field instead of cutting it.
std::size_t read_token(FILE *f, char *out, std::size_t cap) {
  int c;
  while ((c = std::getc(f)) != EOF && is_space(c)) {
  }
  std::size_t len = 0;
  while (c != EOF && !is_space(c)) {
    if (len + 1 < cap) out[len] = static_cast<char>(c);
    ++len;
    c = std::getc(f);
  }
  // The delimiter after the token belongs to the rest of its line.
  if (c != EOF) std::ungetc(c, f);
  if (cap) out[len < cap ? len : 0] = '\0';
  return len;
}

// The first two whitespace-separated tokens of `line` as [begin, end) pairs.
struct Span {
  const char *p = nullptr;
  std::size_t n = 0;
};
int split_tokens(const char *line, Span *slots[], int max) {
  int found = 0;
  const char *p = line;
  while (found < max) {
    while (*p && is_space(static_cast<unsigned char>(*p))) ++p;
    if (!*p) break;
    const char *start = p;
    while (*p && !is_space(static_cast<unsigned char>(*p))) ++p;
    slots[found]->p = start;
    slots[found]->n = static_cast<std::size_t>(p - start);
    ++found;
  }
  return found;
}
int two_tokens(const char *line, Span &first, Span &second) {
  Span *slots[2] = {&first, &second};
  return split_tokens(line, slots, 2);
}

// krb.cnf, opened for reading; closed on every way out.
struct File {
  plat::FilePtr owner;
  FILE *f;
  explicit File(const char *path)
      : owner(path ? std::fopen(path, "re") : nullptr), f(owner.get()) {}
};

}  // namespace

void krb::state::reset_config() {
  retpath[0] = '\0';
  lrealm[0] = '\0';
}

std::string krb::config_path() {
  const char *p = res_path(kDefaultConfig, "ETC");
  return p ? p : "";
}

std::string krb::missing_config_note() {
  const std::string path = config_path();
  if (path.empty()) return " (the path of krb.cnf is too long; shorten ETC)";
  if (::access(path.c_str(), F_OK) == 0) return "";
  return " (no krb.cnf at " + path + "; ETC names the directory that holds it)";
}

extern "C" char *res_path(const char *path, const char *env) {
  if (!path) return nullptr;
  // In a set-user-ID or set-group-ID program (su, with a PAM module of ours
  // in its stack) the caller's environment must not move krb.cnf, the key
  // table or the ticket file: secure_getenv reads nothing there.
  const char *value = env ? ::secure_getenv(env) : nullptr;
  const char *tail = std::strrchr(path, '/');
  std::size_t vlen = 0, tlen = 0;
  if (value && tail) {
    vlen = std::strlen(value);
    tlen = std::strlen(tail);
  } else {
    // Unset variable, or a path with no directory to replace: the path
    // itself.
    value = "";
    tail = path;
    tlen = std::strlen(path);
  }
  if (vlen >= kPathSize || tlen >= kPathSize - vlen) return nullptr;
  std::memcpy(retpath, value, vlen);
  std::memcpy(retpath + vlen, tail, tlen + 1);
  return retpath;
}

extern "C" int16_t krb_get_lrealm(char *r, int n) {
  if (n > 1 || !r) return KRB_GENERIC_FAILURE;
  File cnf(res_path(kDefaultConfig, "ETC"));
  if (!cnf.f) {
    if (n != 1) return KRB_GENERIC_FAILURE;
    std::memcpy(r, kDefaultRealm, sizeof kDefaultRealm);
    return KRB_OK;
  }
  char token[REALM_SZ];
  const std::size_t len = read_token(cnf.f, token, sizeof token);
  // No token, or one longer than a realm field: no usable realm.
  if (len == 0 || len >= REALM_SZ) return KRB_GENERIC_FAILURE;
  std::memcpy(r, token, len + 1);
  return KRB_OK;
}

extern "C" int16_t krb_get_krbhst(char *h, const char *r, int n) {
  if (!h || !r) return KRB_GENERIC_FAILURE;
  File cnf(res_path(kDefaultConfig, "ETC"));
  if (!cnf.f) {
    if (n != 1) return KRB_GENERIC_FAILURE;
    std::memcpy(h, kDefaultKdcHost, sizeof kDefaultKdcHost);
    return KRB_OK;
  }
  // There is no host number 0 or below; without this the loop below would
  // not run and h would be reported as found without being written.
  if (n < 1) return KRB_GENERIC_FAILURE;
  char skip[1];
  if (read_token(cnf.f, skip, sizeof skip) == 0) return KRB_GENERIC_FAILURE;
  const std::size_t rlen = std::strlen(r);
  char line[kLinePiece];
  bool last_fits = false;
  for (int counter = 1; counter <= n;) {
    // The first read returns the rest of the local realm's line.
    if (!std::fgets(line, sizeof line, cnf.f)) return KRB_GENERIC_FAILURE;
    Span realm, host;
    if (two_tokens(line, realm, host) < 2) continue;
    // Every two-token line overwrites h; a host token longer than h holds is
    // an entry that cannot be used, and h keeps its previous value.
    last_fits = host.n < KRB_HOST_SZ;
    if (last_fits) {
      std::memcpy(h, host.p, host.n);
      h[host.n] = '\0';
    }
    if (realm.n == rlen && std::memcmp(realm.p, r, rlen) == 0) ++counter;
  }
  return last_fits ? KRB_OK : KRB_GENERIC_FAILURE;
}

extern "C" char *krb_get_phost(const char *alias) {
  if (!alias) return nullptr;
  hostent *h = plat_gethostbyname(alias);
  if (!h || !h->h_name) return const_cast<char *>(alias);
  char *name = h->h_name;
  if (char *dot = std::strchr(name, '.')) *dot = '\0';
  for (char *p = name; *p; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  return name;
}

extern "C" int16_t krb_kntoln(const auth_dat *ad, char *lname) {
  if (!ad || !lname) return KRB_GENERIC_FAILURE;
  if (lrealm[0] == '\0' && krb_get_lrealm(lrealm, 1) != KRB_OK) {
    lrealm[0] = '\0';
    return KRB_GENERIC_FAILURE;
  }
  if (ad->pinst[0] != '\0') return KRB_GENERIC_FAILURE;
  if (std::strncmp(ad->prealm, lrealm, REALM_SZ) != 0)
    return KRB_GENERIC_FAILURE;
  std::memcpy(lname, ad->pname, NAME_SZ);
  lname[NAME_SZ - 1] = '\0';
  return KRB_OK;
}

std::int16_t krb::get_admin_host(char *h, const char *r) {
  if (!h || !r) return KRB_GENERIC_FAILURE;
  File cnf(res_path(kDefaultConfig, "ETC"));
  if (cnf.f) {
    char skip[1];
    if (read_token(cnf.f, skip, sizeof skip) == 0) return KRB_GENERIC_FAILURE;
    const std::size_t rlen = std::strlen(r);
    char line[kLinePiece];
    while (std::fgets(line, sizeof line, cnf.f)) {
      Span realm, host, word;
      Span *slots[3] = {&realm, &host, &word};
      if (split_tokens(line, slots, 3) < 3) continue;
      if (realm.n != rlen || std::memcmp(realm.p, r, rlen) != 0) continue;
      if (word.n != sizeof kAdminHostWord - 1 ||
          std::memcmp(word.p, kAdminHostWord, word.n) != 0)
        continue;
      if (host.n >= KRB_HOST_SZ) return KRB_GENERIC_FAILURE;
      std::memcpy(h, host.p, host.n);
      h[host.n] = '\0';
      return KRB_OK;
    }
  }
  return krb_get_krbhst(h, r, 1);
}
