// parley_admin's subcommands on principals; see admin_principals.h.
#include "admin_principals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "constants.h"
#include "database.h"
#include "json_text.h"
#include "krb.h"
#include "password.h"
#include "platform.h"
#include "posix_io.h"
#include "secret.h"
#include "srvtab.h"
#include "tool_common.h"

namespace parley::tools {

using namespace parley::cli;
namespace {

using admind::Attributes;
using admind::Entry;
using admind::KeyKind;
using admind::NewKey;
using admind::Outcome;
using admind::Status;

// name[.instance], with an optional @realm that must be the realm served.
bool principal_arg(const std::string &text, const char *realm, PrincipalName &p,
                   std::string &error) {
  // A failed parse leaves its reason in error, and the text as typed goes in front of it, so the
  // message names the argument at fault.
  if (!parse_principal(text, p, error)) {
    error = text + ": " + error;
    return false;
  }
  // An empty realm passes, so "alice" and "alice@REALM" name the same principal when REALM is the
  // one served. The comparison is case-sensitive.
  if (p.realm[0] && std::strcmp(p.realm, realm) != 0) {
    error = text + ": not a principal of realm " + realm;
    return false;
  }
  if (!kdc::valid_name(p.name) || !kdc::valid_instance(p.instance)) {
    error = text + ": not a valid principal name";
    return false;
  }
  return true;
}

// "YYYY-MM-DD" (local midnight) or "never".
bool parse_expiry(const std::string &text, std::uint32_t &out) {
  if (text == "never") {
    out = kdc::PrincipalInfo::kNeverExpires;
    return true;
  }
  // Starting from all zeros gives the hour, minute and second that make the date mean midnight, as
  // strptime only fills in the fields its format names.
  std::tm tm{};
  const char *end = strptime(text.c_str(), "%Y-%m-%d", &tm);
  // strptime gives null when the text does not match, and otherwise points behind what it read.
  // Anything left over, as in "2030-01-01x", is refused too.
  if (!end || *end) return false;
  // With -1 mktime works out for itself whether summer time applies on that day; a fixed 0 would
  // put summer dates an hour off local midnight.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  // The lower bound catches both mktime's failure value of -1 and dates before 1970. The upper
  // bound is tested while the value is still a time_t, before the cast narrows it.
  if (t < 0 || t > static_cast<std::time_t>(kdc::PrincipalInfo::kNeverExpires))
    return false;
  out = static_cast<std::uint32_t>(t);
  return true;
}

std::string expiry_text(std::uint32_t t) {
  if (t >= kdc::PrincipalInfo::kNeverExpires) return "never";
  std::time_t tt = t;
  std::tm tm{};
  char buf[32];
  if (!localtime_r(&tt, &tm) ||
      !std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm))
    return "?";
  return buf;
}

// Lifetimes count in units of five minutes: 96 units are 480 minutes, shown as "8h00m", and 141
// units are 705 minutes, shown as "11h45m".
std::string life_text(unsigned units) {
  unsigned minutes = units * 5;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%uh%02um", minutes / 60, minutes % 60);
  return buf;
}

// The attributes the options name. -1 to go on, else the exit status.
int attributes_of(const PrincipalArgs &a, Attributes &out) {
  // A bit in out.set marks each attribute that was named, and a max_life of -1 means the option
  // was not given. cmd_change relies on out.set staying 0 when nothing was named.
  if (a.max_life >= 0) {
    out.set |= Attributes::kMaxLife;
    out.max_life = static_cast<std::uint8_t>(a.max_life);
  }
  if (!a.expires.empty()) {
    if (!parse_expiry(a.expires, out.expiry))
      return admin_fail(a.expires + ": not a date (want YYYY-MM-DD or never)",
                        kExitMisuse);
    // Only a warning: the status admin_fail returns is dropped and the date is still taken, so a
    // principal can be expired on purpose.
    if (out.expiry < static_cast<std::uint32_t>(plat_time()))
      admin_fail("warning: " + a.expires +
                 " is in the past: the principal gets no tickets from now on");
    out.set |= Attributes::kExpiry;
  }
  if (a.service || a.no_service) {
    out.set |= Attributes::kService;
    out.service = a.service;
  }
  return -1;
}

// The new key the options ask for: random, or a password asked twice on a
// terminal. -1 to go on, else the exit status.
int key_of(const PrincipalArgs &a, const std::string &who, Password &pw,
           NewKey &key) {
  // A random key needs no input, so pw stays untouched and nothing is prompted for.
  if (a.random_key) {
    key = {KeyKind::random, ""};
    return -1;
  }
  std::string error;
  if (!read_password("Password for " + who + ": ", a.password_stdin, pw, error,
                     "Verify password: "))
    return admin_fail(error);
  // The password lives in the caller's pw, so the text the key is made from is still there after
  // this function returns.
  key = {KeyKind::password, pw.c_str()};
  return -1;
}

// Opens the key table for appending. A new table is created 0600 without
// following a link; an existing one must be the user's own regular file
// that nobody else can read. -1 to go on, else the exit status.
int open_key_table(const std::string &file, plat::Fd &fd) {
  // O_EXCL makes creation all or nothing: either this call made the file, with mode 0600, or it
  // fails with EEXIST and the existing file has to pass the rule below.
  fd.reset(plat::open_retry(
      file.c_str(),
      O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.valid()) return -1;
  // EEXIST is the one error that leads on to the second open; a missing directory or a denied
  // permission ends here.
  if (errno != EEXIST) return admin_fail(file + ": " + std::strerror(errno));
  // A key is never written where others can read it.
  const plat::SecretFileRule rule{::geteuid(), false, 077};
  // There is no O_CREAT here, as this open is meant for a table that already exists. The mask 077
  // in the rule stands for every permission bit of group and others.
  const plat::SecretFile v =
      plat::open_secret_file(file.c_str(), O_WRONLY | O_APPEND, rule, fd);
  if (v == plat::SecretFile::ok) return -1;
  return admin_fail(file + ": " + plat::file_check_text(v, rule, "key table"));
}

}  // namespace

namespace {
// Shared by all commands through admin_fail, so none of them has to be told which line of a
// session it is running for.
int admin_line = 0;
}  // namespace

void set_admin_line(int line) {
  admin_line = line;
}

// Handing the status back lets a caller report and leave in one statement, as in "return
// admin_fail(...)".
int admin_fail(const std::string &message, int status) {
  if (admin_line > 0)
    std::fprintf(stderr, "parley_admin: line %d: %s\n", admin_line,
                 message.c_str());
  else
    std::fprintf(stderr, "parley_admin: %s\n", message.c_str());
  return status;
}

// The checks run from cheapest to most laborious, and the password prompt comes last before the
// add itself. The early ones only save the user typing; the outcome of ops.add is what decides.
int cmd_add(admind::AdminOps &ops, const PrincipalArgs &a) {
  PrincipalName n;
  std::string error;
  if (!principal_arg(a.name, ops.realm(), n, error)) return admin_fail(error);
  // A longer name would be stored, but its tickets could not be read back.
  if (!krb::fits_ticket_file(n.name) || !krb::fits_ticket_file(n.instance))
    return admin_fail(a.name + ": names and instances have at most " +
                      std::to_string(krb::kMaxNameText) +
                      " characters (what a ticket file holds)");
  Attributes at;
  if (int rc = attributes_of(a, at); rc >= 0) return rc;
  const std::string who = principal_text(n.name, n.instance, ops.realm());
  // Said before a password is typed in vain (when showing is allowed).
  Entry e;
  // Only a successful show stops the command. Any other outcome, a refusal included, goes on and
  // leaves the answer to the calls below.
  if (ops.show(n.name, n.instance, e).ok())
    return admin_fail(who + ": principal already exists");
  // The ACL's answer, before a password is typed for nothing.
  const KeyKind kind = a.random_key ? KeyKind::random : KeyKind::password;
  if (const Outcome m = ops.may(admind::Op::add, n.name, n.instance, kind, at);
      !m.ok())
    return admin_fail(who + ": " + m.reason);
  Password pw;
  NewKey key;
  if (int rc = key_of(a, who, pw, key); rc >= 0) return rc;
  const Outcome o = ops.add(n.name, n.instance, key, at, e);
  if (!o.ok()) return admin_fail(who + ": " + o.reason);
  std::printf("Principal %s added\n", who.c_str());
  return kExitOk;
}

// Changes the key, the attributes or both in one ops.change call, after the same early checks as
// cmd_add.
int cmd_change(admind::AdminOps &ops, const PrincipalArgs &a) {
  PrincipalName n;
  std::string error;
  if (!principal_arg(a.name, ops.realm(), n, error)) return admin_fail(error);
  Attributes at;
  if (int rc = attributes_of(a, at); rc >= 0) return rc;
  const std::string who = principal_text(n.name, n.instance, ops.realm());
  Entry e;
  // Only not_found ends the command here; other failures of show do not prove that the principal
  // is missing.
  if (ops.show(n.name, n.instance, e).status == Status::not_found)
    return admin_fail(who + ": unknown principal");
  // With no option at all the command means a new password. With only a maximum life given, at.set
  // is nonzero, key_change is false and the key kind asked about is none.
  const bool key_change = a.random_key || a.new_password || !at.set;
  const KeyKind kind = !key_change    ? KeyKind::none
                       : a.random_key ? KeyKind::random
                                      : KeyKind::password;
  if (const Outcome m =
          ops.may(admind::Op::change, n.name, n.instance, kind, at);
      !m.ok())
    return admin_fail(who + ": " + m.reason);
  Password pw;
  NewKey key;
  // Without a key change nobody is prompted, and key goes to ops.change as it was constructed.
  if (key_change) {
    if (int rc = key_of(a, who, pw, key); rc >= 0) return rc;
  }
  const Outcome o = ops.change(n.name, n.instance, key, at, e);
  if (!o.ok()) return admin_fail(who + ": " + o.reason);
  std::printf("Principal %s changed%s\n", who.c_str(),
              key_change ? " (new key version)" : "");
  return kExitOk;
}

int cmd_list(admind::AdminOps &ops, bool json) {
  // Printed as the principals come (a realm of millions in the memory of a
  // chunk); the heading goes out with the first.
  bool begun = false;
  const char *sep = "";
  // Runs for every entry and once more after the listing; begun makes all calls but the first do
  // nothing. An empty realm thus still gets its heading, while a listing that fails before its
  // first entry prints none.
  auto begin = [&] {
    if (begun) return;
    begun = true;
    if (json)
      std::printf("{\"realm\": %s, \"principals\": [",
                  json_string(ops.realm()).c_str());
    else
      std::printf("Realm %s\n%-40s %4s %9s  %s\n", ops.realm(), "Principal",
                  "Kvno", "Max life", "Expires");
  };
  const Outcome o = ops.list_each([&](const Entry &p) {
    begin();
    if (json) {
      const std::string expires = p.expiry >= kdc::PrincipalInfo::kNeverExpires
                                      ? "null"
                                      : std::to_string(p.expiry);
      // max_life goes out as the raw count of five-minute units and expires as a number or null,
      // whereas the table below shows both as readable text.
      std::printf(
          "%s\n  {\"name\": %s, \"instance\": %s, \"kvno\": %u, "
          "\"max_life\": %u, \"expires\": %s, \"service\": %s}",
          sep, json_string(p.name).c_str(), json_string(p.instance).c_str(),
          static_cast<unsigned>(p.kvno), static_cast<unsigned>(p.max_life),
          expires.c_str(),
          (p.attributes & kdc::kAttrNotService) ? "false" : "true");
      // Empty before the first object and a comma from then on, so no comma trails the last one.
      sep = ",";
    } else {
      std::printf("%-40s %4u %9s  %s\n",
                  principal_text(p.name, p.instance).c_str(),
                  static_cast<unsigned>(p.kvno), life_text(p.max_life).c_str(),
                  expiry_text(p.expiry).c_str());
    }
  });
  // The flush puts the entries already printed ahead of the error message when both streams go to
  // the same terminal.
  if (!o.ok()) {
    std::fflush(stdout);
    return admin_fail(o.reason);
  }
  // Must be read before begin(), which sets begun. It keeps an empty JSON list as "[]" on one
  // line.
  const bool empty = !begun;
  begin();
  if (json) std::printf("%s]}\n", empty ? "" : "\n");
  return kExitOk;
}

int cmd_show(admind::AdminOps &ops, const std::string &name) {
  PrincipalName n;
  std::string error;
  if (!principal_arg(name, ops.realm(), n, error)) return admin_fail(error);
  const std::string who = principal_text(n.name, n.instance, ops.realm());
  Entry e;
  const Outcome o = ops.show(n.name, n.instance, e);
  if (!o.ok()) return admin_fail(who + ": " + o.reason);
  // The stored attribute bit is a negative, kAttrNotService, so a set bit prints as "no".
  std::printf(
      "Principal: %s\nKey version: %u\nMax life: %s\nExpires: %s\n"
      "Service: %s\n",
      who.c_str(), static_cast<unsigned>(e.kvno), life_text(e.max_life).c_str(),
      expiry_text(e.expiry).c_str(),
      (e.attributes & kdc::kAttrNotService) ? "no" : "yes");
  return kExitOk;
}

int cmd_delete(admind::AdminOps &ops, const std::string &name, bool confirm) {
  PrincipalName n;
  std::string error;
  if (!principal_arg(name, ops.realm(), n, error)) return admin_fail(error);
  const std::string who = principal_text(n.name, n.instance, ops.realm());
  if (confirm) {
    // Asked only when the answer could be yes.
    if (const Outcome m =
            ops.may(admind::Op::remove, n.name, n.instance, KeyKind::none, {});
        !m.ok())
      return admin_fail(who + ": " + m.reason);
    // The question goes to standard error, which leaves standard output to the result line.
    std::fprintf(stderr, "Delete %s and its keys for good? [y/N] ",
                 who.c_str());
    std::fflush(stderr);
    char answer[16] = {};
    // fgets keeps the newline, so the answers are compared with it. End of input, an empty line or
    // "Y" all leave the principal in place.
    if (!std::fgets(answer, sizeof answer, stdin) ||
        (std::strcmp(answer, "y\n") != 0 && std::strcmp(answer, "yes\n") != 0))
      return admin_fail(who + ": not deleted");
  }
  const Outcome o = ops.remove(n.name, n.instance);
  if (!o.ok()) return admin_fail(who + ": " + o.reason);
  std::printf("Principal %s deleted\n", who.c_str());
  return kExitOk;
}

// The record is built completely before the key table is opened, so an unknown principal or an
// oversized name does not leave a new, empty file behind.
int cmd_srvtab(admind::AdminOps &ops, const std::string &name,
               std::string file) {
  PrincipalName n;
  std::string error;
  if (!principal_arg(name, ops.realm(), n, error)) return admin_fail(error);
  const std::string who = principal_text(n.name, n.instance, ops.realm());
  krb::SrvtabRecord rec;
  // Wipes the key on every way out, the early returns included; wipe_record below does the same
  // for the encoded copy.
  krb::WipeOnExit wipe_rec(rec);
  Entry e;
  const Outcome o = ops.extract(n.name, n.instance, e, rec.key);
  if (!o.ok()) return admin_fail(who + ": " + o.reason);
  if (!plat::copy_bounded(rec.service, e.name) ||
      !plat::copy_bounded(rec.instance, e.instance) ||
      !plat::copy_bounded(rec.realm, ops.realm()))
    return admin_fail(who + ": name too long for a key table");
  rec.kvno = e.kvno;
  if (file.empty()) {
    const char *def = krb::default_srvtab_path();
    if (!def) return admin_fail("the key table path is too long (shorten ETC)");
    file = def;
  }
  unsigned char record[krb::kSrvtabRecordMax];
  krb::WipeOnExit wipe_record(record);
  // A length of 0 means that no record could be built, so nothing may be appended.
  const std::size_t len = krb::build_srvtab_record(rec, record, sizeof record);
  if (len == 0) return admin_fail(who + ": name too long for a key table");

  plat::Fd fd;
  if (int rc = open_key_table(file, fd); rc >= 0) return rc;
  const bool wrote =
      plat::append_record(fd.get(), record, len) == plat::Append::ok;
  // The close stands first so that it runs whether or not the append worked. Its result counts as
  // well, because a write error may only show up at close.
  if (fd.close() != 0 || !wrote)
    return admin_fail(file + ": cannot write the key table");
  std::printf("Key of %s (version %u) written to %s\n", who.c_str(),
              static_cast<unsigned>(rec.kvno), file.c_str());
  return kExitOk;
}

}  // namespace parley::tools
