// The ACL file of parley_admind; see acl.h.
#include "acl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "constants.h"
#include "posix_io.h"
#include "printable.h"
#include "protocol.h"

namespace admind {
namespace {

// Rights are matched exactly and case-sensitively against these words, and the error for an
// unknown one lists them in this order. kRightProtected has no word of its own: the first seven
// together give 127, while "all" gives 255, so spelling out every right is not the same as "all".
constexpr struct {
  const char *word;
  std::uint32_t rights;
} kRightWords[] = {
    {"add", kRightAdd},         {"delete", kRightDelete},
    {"change", kRightChange},   {"modify", kRightModify},
    {"list", kRightList},       {"show", kRightShow},
    {"extract", kRightExtract}, {"all", kRightAll},
};

constexpr std::size_t kMaxAclFile = 1 << 20;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

// A component of a pattern: "*" or a text of 0 to NAME_SZ - 1 printable
// characters without '@'.
bool valid_component(std::string_view s) {
  if (s.size() >= NAME_SZ) return false;
  // A byte above 0x7f is refused whether char is signed or not: as a negative value it falls under
  // the first test, as a positive one under the second.
  for (char c : s)
    if (c <= 0x20 || c >= 0x7f || c == '@') return false;
  return true;
}

// Only a pattern that is "*" as a whole is a wildcard; "al*" is compared literally.
bool matches(const std::string &pattern, const char *value) {
  return pattern == "*" || pattern == value;
}

}  // namespace

bool protected_principal(const char *name, const char *instance) {
  return std::strcmp(name, krb::kTgsName) == 0 ||
         (std::strcmp(name, kServiceName) == 0 &&
          std::strcmp(instance, kServiceInstance) == 0);
}

// On false, `out` keeps the lines read before the bad one, so a caller must not use it. Blank and
// comment lines count in `number`, which keeps the reported line equal to the one an editor shows.
bool Acl::parse(std::string_view text, Acl &out, std::string &error) {
  out.lines_.clear();
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    // Without a final newline `end` is npos: the line is then all the remaining text, and emptying
    // `text` ends the loop.
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{}
                                         : text.substr(end + 1);
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    // Words are separated by blanks or commas.
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (is_space(line[i]) || line[i] == ',')) ++i;
      // For "*.admin add, change" the words are "*.admin", "add" and "change". j equals i only
      // when blanks or commas run to the end of the line, and then no word is added.
      std::size_t j = i;
      while (j < line.size() && !is_space(line[j]) && line[j] != ',') ++j;
      if (j > i) words.push_back(line.substr(i, j - i));
      i = j;
    }
    if (words.empty()) continue;
    const std::string where = "line " + std::to_string(number) + ": ";
    if (words.size() < 2) {
      error = where + "a principal without rights";
      return false;
    }
    Line l;
    std::string_view p = words[0];
    if (const std::size_t at = p.find('@'); at != std::string_view::npos) {
      l.realm = std::string(p.substr(at + 1));
      p = p.substr(0, at);
      if (l.realm.empty() || !valid_component(l.realm)) {
        error = where + "malformed realm in " + std::string(words[0]);
        return false;
      }
    }
    // The first dot divides: a.b.c is name a with instance b.c. A missing instance stays empty and
    // matches only principals whose instance is empty.
    const std::size_t dot = p.find('.');
    std::string_view name = p.substr(0, dot);
    std::string_view instance =
        dot == std::string_view::npos ? std::string_view{} : p.substr(dot + 1);
    if (name.empty() || !valid_component(name) || !valid_component(instance)) {
      error = where + "malformed principal " + std::string(words[0]);
      return false;
    }
    l.name = std::string(name);
    l.instance = std::string(instance);
    for (std::size_t w = 1; w < words.size(); ++w) {
      std::uint32_t r = 0;
      for (const auto &k : kRightWords)
        if (words[w] == k.word) r = k.rights;
      // Zero can stand for "not found" because no entry of the table has empty rights.
      if (!r) {
        std::string known;
        for (const auto &k : kRightWords)
          known += (known.empty() ? "" : ", ") + std::string(k.word);
        error = where + "unknown right \"" +
                krb::printable(std::string(words[w]).c_str()) +
                "\" (the rights: " + known + ")";
        return false;
      }
      l.rights |= r;
    }
    out.lines_.push_back(std::move(l));
  }
  return true;
}

bool Acl::load(const std::string &path, Acl &out, std::string &error) {
  plat::Fd fd;
  const plat::SecretFileRule rule{::geteuid(), true, S_IWGRP | S_IWOTH};
  if (const plat::SecretFile v =
          plat::open_secret_file(path.c_str(), O_RDONLY, rule, fd);
      v != plat::SecretFile::ok) {
    error = path + ": " + plat::file_check_text(v, rule, "ACL");
    return false;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = plat::read_retry(fd.get(), buf, sizeof buf);
    if (n < 0) {
      error = path + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The size is tested after each block is appended, so a file of exactly 1048576 bytes still
    // passes and the text never grows more than one buffer beyond the limit.
    if (text.size() > kMaxAclFile) {
      error = path + ": too large for an ACL";
      return false;
    }
  }
  if (!parse(text, out, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

// Rights are the union over the matching lines, so the order of lines has no effect and no line
// can take a right away. No match gives 0.
std::uint32_t Acl::rights(const char *name, const char *instance,
                          const char *realm, const char *local_realm) const {
  std::uint32_t r = 0;
  for (const Line &l : lines_) {
    const char *want_realm = l.realm.empty() ? local_realm : l.realm.c_str();
    if (matches(l.name, name) && matches(l.instance, instance) &&
        (l.realm == "*" || std::strcmp(want_realm, realm) == 0))
      r |= l.rights;
  }
  return r;
}

}  // namespace admind
