/*
 * Turns the module's argument words into an Options value, starting from the defaults. Each word
 * is split at its first equals sign and matched with a flag or a named value; a word that matches
 * nothing, or whose value fails its check, is collected for the caller to log.
 */
#include "options.h"

#include <cstring>
#include <string_view>

namespace parley::pam {

namespace {

bool parse_uid(std::string_view text, uid_t &out) {
  if (text.empty() || text.size() > 10) return false;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  // The all-ones uid means "no id" in the Unix calls, so with a 32-bit uid_t the highest value
  // accepted is 4294967294.
  if (v > static_cast<unsigned long>(static_cast<uid_t>(-1) - 1)) return false;
  out = static_cast<uid_t>(v);
  return true;
}

bool parse_seconds(std::string_view text, int &out) {
  // Three digits cannot overflow an int; 0 and 601 pass this test but fail the range check below.
  if (text.empty() || text.size() > 3) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > Options::kMaxTimeout) return false;
  out = v;
  return true;
}

}  // namespace

Options parse_options(int argc, const char **argv) {
  Options o;
  for (int i = 0; i < argc; ++i) {
    if (!argv || !argv[i]) continue;
    const std::string_view arg = argv[i];
    const auto eq = arg.find('=');
    const std::string_view key = arg.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : arg.substr(eq + 1);
    // Tells "debug" from "debug=": both have an empty value, but the second is no flag and is
    // rejected.
    const bool flag = eq == std::string_view::npos;
    if (flag && key == "debug") {
      o.debug = true;
    } else if (flag && key == "use_first_pass") {
      o.use_first_pass = true;
    } else if (flag && key == "try_first_pass") {
      o.try_first_pass = true;
    } else if (flag && key == "use_authtok") {
      o.use_authtok = true;
    } else if (flag && key == "no_host_check") {
      o.no_host_check = true;
    } else if (!flag && key == "service" && !value.empty() &&
               value.size() < NAME_SZ &&
               value.find_first_of(".@") == std::string_view::npos) {
      std::memcpy(o.service, value.data(), value.size());
      // Without this NUL, "service=ab" over the default "host" would read as "abst".
      o.service[value.size()] = '\0';
    } else if (!flag && key == "minimum_uid" &&
               parse_uid(value, o.minimum_uid)) {
    } else if (!flag && key == "timeout" && parse_seconds(value, o.timeout)) {
    } else {
      o.rejected.emplace_back(arg);
    }
  }
  return o;
}

}  // namespace parley::pam
