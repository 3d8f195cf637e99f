// Service and host look-ups: $ETC/services and $ETC/hosts first (when ETC is
// set and the file exists), then the system's databases. IPv4 only.
//
// Results live in this file's static storage until the next call of the same
// look-up, as the classic resolver's do. Every name is copied with its length
// checked; a name that does not fit the storage is not returned at all.
#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace {

// Host names are at most 253 characters; service and protocol names are
// short. Anything longer is refused rather than cut.
constexpr std::size_t kNameCap = 256;
constexpr std::size_t kMaxAddrs = 8;

struct ServiceResult {
  servent ent{};
  char name[kNameCap] = {};
  char proto[kNameCap] = {};
  char *aliases[1] = {nullptr};
} service_result;

struct HostResult {
  hostent ent{};
  char name[kNameCap] = {};
  char *aliases[1] = {nullptr};
  std::array<in_addr_t, kMaxAddrs> addrs{};
  char *addr_list[kMaxAddrs + 1] = {};
} host_result;

bool copy_name(char *dst, std::string_view src) {
  if (src.size() >= kNameCap) return false;
  std::memcpy(dst, src.data(), src.size());
  dst[src.size()] = '\0';
  return true;
}

// The whitespace-separated fields of one line, up to a '#' comment.
std::vector<std::string_view> fields_of(std::string_view line) {
  if (auto hash = line.find('#'); hash != std::string_view::npos)
    line = line.substr(0, hash);
  std::vector<std::string_view> out;
  constexpr std::string_view ws = " \t\r\n\v\f";
  std::size_t pos = 0;
  while ((pos = line.find_first_not_of(ws, pos)) != std::string_view::npos) {
    std::size_t end = line.find_first_of(ws, pos);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// Calls `per_line` with the fields of every line of $ETC/<file>; false when
// ETC is unset or the file cannot be read.
template <class F>
bool scan_etc_file(const char *file, F per_line) {
  // Not in a set-user-ID program: its caller must not choose its hosts.
  const char *etc = ::secure_getenv("ETC");
  if (!etc) return false;
  const std::string path = std::string(etc) + "/" + file;
  FILE *f = std::fopen(path.c_str(), "re");
  if (!f) return false;
  char *line = nullptr;
  std::size_t cap = 0;
  ssize_t n;
  bool done = false;
  while (!done && (n = getline(&line, &cap, f)) >= 0)
    done = per_line(
        fields_of(std::string_view(line, static_cast<std::size_t>(n))));
  std::free(line);
  std::fclose(f);
  return true;
}

bool parse_port(std::string_view text, int &port) {
  if (text.empty() || text.size() > 5) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return false;
  port = v;
  return true;
}

servent *fill_service(std::string_view name, std::string_view proto,
                      int port_network_order) {
  ServiceResult &r = service_result;
  if (!copy_name(r.name, name) || !copy_name(r.proto, proto)) return nullptr;
  r.ent.s_name = r.name;
  r.ent.s_aliases = r.aliases;
  r.ent.s_port = port_network_order;
  r.ent.s_proto = r.proto;
  return &r.ent;
}

hostent *fill_host(std::string_view name, const in_addr_t *addrs,
                   std::size_t count) {
  HostResult &r = host_result;
  if (count == 0 || !copy_name(r.name, name)) return nullptr;
  if (count > kMaxAddrs) count = kMaxAddrs;
  for (std::size_t i = 0; i < count; ++i) {
    r.addrs[i] = addrs[i];
    r.addr_list[i] = reinterpret_cast<char *>(&r.addrs[i]);
  }
  r.addr_list[count] = nullptr;
  r.ent.h_name = r.name;
  r.ent.h_aliases = r.aliases;
  r.ent.h_addrtype = AF_INET;
  r.ent.h_length = 4;
  r.ent.h_addr_list = r.addr_list;
  return &r.ent;
}

}  // namespace

extern "C" servent *plat_getservbyname(const char *name, const char *proto) {
  if (!name) return nullptr;
  const std::string_view want(name);
  servent *found = nullptr;
  scan_etc_file("services", [&](const std::vector<std::string_view> &f) {
    if (f.size() < 2) return false;
    const auto slash = f[1].find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view pproto = f[1].substr(slash + 1);
    int port = 0;
    if (!parse_port(f[1].substr(0, slash), port)) return false;
    if (proto && pproto != proto) return false;
    bool match = f[0] == want;
    for (std::size_t i = 2; i < f.size() && !match; ++i) match = f[i] == want;
    if (!match) return false;
    found = fill_service(f[0], pproto, htons(static_cast<uint16_t>(port)));
    return true;
  });
  if (found) return found;
  const servent *sys = getservbyname(name, proto);
  if (!sys || !sys->s_name || !sys->s_proto) return nullptr;
  return fill_service(sys->s_name, sys->s_proto, sys->s_port);
}

extern "C" hostent *plat_gethostbyname(const char *name) {
  if (!name || !*name) return nullptr;
  hostent *found = nullptr;
  scan_etc_file("hosts", [&](const std::vector<std::string_view> &f) {
    if (f.size() < 2) return false;
    bool match = false;
    for (std::size_t i = 1; i < f.size() && !match; ++i)
      match = f[i].size() == std::strlen(name) &&
              strncasecmp(f[i].data(), name, f[i].size()) == 0;
    if (!match) return false;
    const std::string addr_text(f[0]);
    in_addr a{};
    if (inet_pton(AF_INET, addr_text.c_str(), &a) != 1) return false;
    found = fill_host(f[1], &a.s_addr, 1);
    return found != nullptr;
  });
  if (found) return found;
  const hostent *sys = gethostbyname(name);
  if (!sys || sys->h_addrtype != AF_INET || sys->h_length != 4 ||
      !sys->h_name || !sys->h_addr_list)
    return nullptr;
  std::array<in_addr_t, kMaxAddrs> addrs{};
  std::size_t count = 0;
  for (; count < kMaxAddrs && sys->h_addr_list[count]; ++count)
    std::memcpy(&addrs[count], sys->h_addr_list[count], 4);
  return fill_host(sys->h_name, addrs.data(), count);
}
