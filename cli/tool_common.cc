#include "tool_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "posix_io.h"

namespace parley::cli {

namespace {

// A tool with subcommands: the first word that is neither an option nor
// the value of one must name a subcommand. CLI11 would only say that a
// subcommand is required, or that the word was not expected.
bool is_subcommand(const std::vector<const CLI::App *> &commands,
                   const std::string &word) {
  for (const CLI::App *c : commands)
    if (c->check_name(word)) return true;
  return false;
}

// The program's name as its messages begin: argv[0] without its directory.
std::string tool_name(const char *argv0) {
  const std::string path = argv0 ? argv0 : "";
  return path.substr(path.rfind('/') + 1);
}

// "create-realm, add, ...": the subcommands of `app`, for a message.
std::string command_names(const CLI::App &app) {
  std::string names;
  for (const CLI::App *c :
       app.get_subcommands([](const CLI::App *) { return true; }))
    names += (names.empty() ? "" : ", ") + c->get_name();
  return names;
}

bool known_subcommand(const CLI::App &app, int argc, char **argv) {
  const auto commands =
      app.get_subcommands([](const CLI::App *) { return true; });
  if (commands.empty()) return true;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") return true;
    if (word.size() > 1 && word[0] == '-') {
      // An option with a separate value: the value is skipped.
      if (word.find('=') != std::string::npos) continue;
      const CLI::Option *opt = nullptr;
      try {
        opt = app.get_option_no_throw(word);
      } catch (const CLI::Error &) {
      }
      // An optional value (--remote [HOST]) is the next word only when it
      // is neither an option nor a subcommand, as CLI11 reads it.
      if (opt && opt->get_items_expected_max() > 0 && i + 1 < argc &&
          (opt->get_items_expected_min() > 0 ||
           !(argv[i + 1][0] == '-' || is_subcommand(commands, argv[i + 1]))))
        ++i;
      continue;
    }
    if (is_subcommand(commands, word)) return true;
    std::fprintf(stderr, "%s: unknown command %s (the commands: %s)\n",
                 tool_name(argv[0]).c_str(), word.c_str(),
                 command_names(app).c_str());
    return false;
  }
  return true;
}

}  // namespace

int parse_command_line(CLI::App &app, int argc, char **argv) {
  if (!known_subcommand(app, argc, argv)) return kExitMisuse;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    if (e.get_exit_code() == 0) return app.exit(e) == 0 ? kExitOk : kExitMisuse;
    // The program and the command the error belongs to, then the error:
    // "parley_admin add: principal is required".
    std::string where = tool_name(argc > 0 ? argv[0] : nullptr);
    const CLI::App *at = &app;
    for (;;) {
      const auto parsed = at->get_subcommands();
      if (parsed.empty()) break;
      at = parsed.front();
      where += " " + at->get_name();
    }
    std::string what = e.what();
    if (dynamic_cast<const CLI::RequiredError *>(&e) &&
        what.rfind("A subcommand", 0) == 0)
      what = "a command is required (the commands: " + command_names(*at) + ")";
    std::fprintf(stderr, "%s: %s\nRun %s --help for more information.\n",
                 where.c_str(), what.c_str(), where.c_str());
    return kExitMisuse;
  }
  return -1;
}

namespace {

bool copy_component(std::string_view part, char *out, std::size_t max_chars,
                    const char *what, std::string &error) {
  if (part.size() > max_chars) {
    error = std::string(what) + " longer than " + std::to_string(max_chars) +
            " characters";
    return false;
  }
  if (part.find('\0') != std::string_view::npos) {
    error = std::string(what) + " holds a NUL";
    return false;
  }
  if (!part.empty()) std::memcpy(out, part.data(), part.size());
  out[part.size()] = '\0';
  return true;
}

}  // namespace

bool parse_principal(std::string_view text, PrincipalName &out,
                     std::string &error, std::size_t max_chars) {
  out = PrincipalName{};
  if (max_chars > NAME_SZ - 1) max_chars = NAME_SZ - 1;
  std::string_view realm;
  std::size_t at = text.find('@');
  if (at != std::string_view::npos) {
    realm = text.substr(at + 1);
    text = text.substr(0, at);
    if (realm.empty() || realm.find('@') != std::string_view::npos) {
      error = "malformed principal (want name[.instance][@realm])";
      return false;
    }
  }
  std::string_view name = text, instance;
  std::size_t dot = text.find('.');
  if (dot != std::string_view::npos) {
    name = text.substr(0, dot);
    instance = text.substr(dot + 1);
  }
  if (name.empty()) {
    error = "malformed principal: empty name";
    return false;
  }
  return copy_component(name, out.name, max_chars, "name", error) &&
         copy_component(instance, out.instance, max_chars, "instance", error) &&
         copy_component(realm, out.realm, max_chars, "realm", error);
}

int principal_argument(const char *program, const std::string &text,
                       PrincipalName &out, std::size_t max_chars) {
  std::string error;
  if (!parse_principal(text, out, error, max_chars)) {
    std::fprintf(stderr, "%s: %s: %s\n", program, text.c_str(), error.c_str());
    return kExitMisuse;
  }
  if (!out.realm[0] && krb_get_lrealm(out.realm, 1) != KRB_OK) {
    std::fprintf(stderr, "%s: cannot read the local realm from krb.cnf\n",
                 program);
    return kExitFailure;
  }
  return -1;
}


plat::SecretFile check_own_file(const std::string &path, uid_t uid) {
  struct stat st;
  return plat::check_secret_path(path.c_str(), {uid}, st);
}

std::string own_file_text(plat::SecretFile verdict, uid_t uid,
                          std::string_view what) {
  return plat::file_check_text(verdict, {uid}, what);
}

bool wipe_and_remove(const std::string &path, uid_t uid, std::string &error,
                     bool missing_ok) {
  plat::Fd owned;
  if (const plat::SecretFile v =
          plat::open_secret_file(path.c_str(), O_RDWR, {uid}, owned);
      v != plat::SecretFile::ok) {
    if (v == plat::SecretFile::missing && missing_ok) return true;
    error = path + ": " + own_file_text(v, uid, "file");
    return false;
  }
  const int fd = owned.get();
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) error = path + ": " + std::strerror(errno);
  // A file with another name too is not only a ticket file: someone may have
  // linked a file of the user's to this name. Only the name goes then.
  if (ok && st.st_nlink == 1) {
    static const char zeros[4096] = {};
    off_t left = st.st_size;
    while (ok && left > 0) {
      std::size_t n = left < static_cast<off_t>(sizeof zeros)
                          ? static_cast<std::size_t>(left)
                          : sizeof zeros;
      const ssize_t w = plat::write_retry(fd, zeros, n);
      if (w <= 0) {
        error = path + ": cannot overwrite: " + std::strerror(errno);
        ok = false;
        break;
      }
      left -= w;
    }
    if (ok && ::fsync(fd) != 0) {
      error = path + ": cannot overwrite: " + std::strerror(errno);
      ok = false;
    }
  }
  // Remove the name only while it still is the file just overwritten.
  if (ok) {
    struct stat now;
    if (::lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev ||
        now.st_ino != st.st_ino) {
      error = path + ": replaced while being removed";
      ok = false;
    } else if (::unlink(path.c_str()) != 0) {
      error = path + ": " + std::strerror(errno);
      ok = false;
    }
  }
  return ok;
}

}  // namespace parley::cli
