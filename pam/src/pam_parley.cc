// pam_parley.so: logins with the realm's password through PAM.
//
// auth gets a ticket-granting ticket for user@local realm with the user's
// password and proves the KDC genuine with this machine's srvtab key; setcred
// writes the ticket into the user's ticket file (as the user); account
// refuses an expired principal; close_session and setcred's delete remove
// the ticket file; chauthtok changes the password through parley_admind.
// Each failure leaves one line in the log (libpam's authpriv facility), with
// its reason; a password never reaches the log.
#include <pwd.h>
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "admin_client.h"
#include "as_user.h"
#include "config.h"
#include "constants.h"
#include "host_check.h"
#include "initial_exchange.h"
#include "kdc_transport.h"
#include "krb.h"
#include "new_ticket_file.h"
#include "options.h"
#include "platform.h"
#include "secret.h"
#include "tool_common.h"

namespace parley::pam {
namespace {

constexpr char kHeldTickets[] = "pam_parley_tickets";
constexpr std::uint8_t kLifetime = 96;  // 8 hours, in 5-minute units
// The ticket file reads back texts of at most 18 characters.
constexpr std::size_t kMaxName = NAME_SZ - 2;

// What auth leaves for setcred and account, until pam_end.
struct Held {
  credentials tgt;
};

void drop_held(pam_handle_t *, void *data, int) {
  auto *held = static_cast<Held *>(data);
  krb::wipe_object(*held);
  delete held;
}

struct DropHeld {
  void operator()(Held *held) const { drop_held(nullptr, held, 0); }
};
using HeldPtr = std::unique_ptr<Held, DropHeld>;

// One call of an entry point: its options and the user it is for.
struct Call {
  Call() = default;
  Call(const Call &) = delete;
  Call &operator=(const Call &) = delete;
  // The bound on the KDC exchanges ends with the call.
  ~Call() { krb::set_kdc_exchange_deadline(0); }

  pam_handle_t *pamh = nullptr;
  Options opt;
  std::string user;
  uid_t uid = 0;
  gid_t gid = 0;
  bool silent = false;  // PAM_SILENT: nothing for the user to read
  char realm[NAME_SZ] = {};

  std::string principal() const {
    return cli::principal_text(user.c_str(), "", realm);
  }
};

// The one log line of a failure. pam_syslog adds the facility, authpriv, to
// the level: a facility of ours would be OR-ed into it and name another.
int fail(const Call &c, int code, const std::string &reason) {
  pam_syslog(c.pamh, LOG_NOTICE, "%s", reason.c_str());
  return code;
}

void debug(const Call &c, const std::string &text) {
  if (c.opt.debug) pam_syslog(c.pamh, LOG_DEBUG, "%s", text.c_str());
}

// A local account name that names a principal of the local realm: the
// principal's name, no instance (krb_kntoln's rule read backwards).
bool principal_name_ok(const std::string &user) {
  return !user.empty() && user.size() <= kMaxName &&
         user.find_first_of(".@") == std::string::npos;
}

// Everything an entry point needs before its own work. PAM_SUCCESS to go
// on; otherwise the code to return (a failure is logged already).
int begin(pam_handle_t *pamh, int argc, const char **argv, bool may_ask_user,
          Call &c) {
  // The library's progress lines would land on the application's terminal.
  krb_debug = 0;
  krb_ap_req_debug = 0;
  c.pamh = pamh;
  c.opt = parse_options(argc, argv);
  for (const auto &word : c.opt.rejected)
    pam_syslog(pamh, LOG_WARNING, "option \"%s\" not understood; ignored",
               word.c_str());

  const char *user = nullptr;
  int rc;
  if (may_ask_user) {
    rc = pam_get_user(pamh, &user, nullptr);
    if (rc == PAM_CONV_AGAIN) return PAM_INCOMPLETE;
  } else {
    const void *item = nullptr;
    rc = pam_get_item(pamh, PAM_USER, &item);
    user = static_cast<const char *>(item);
  }
  if (rc != PAM_SUCCESS || !user || !user[0])
    return fail(c, PAM_USER_UNKNOWN, "no user name");
  c.user = user;

  passwd pw{}, *found = nullptr;
  std::vector<char> buf(16384);
  rc = getpwnam_r(user, &pw, buf.data(), buf.size(), &found);
  // A name that is no account may be a password typed at the login prompt:
  // it is not logged. Nor when the look-up fails, which some account
  // databases report for a name they do not hold.
  if (rc != 0)
    return fail(c, PAM_SYSTEM_ERR,
                std::string("cannot read the account (name not logged): ") +
                    std::strerror(rc));
  if (!found)
    return fail(c, PAM_USER_UNKNOWN, "no such account (name not logged)");
  c.uid = pw.pw_uid;
  c.gid = pw.pw_gid;
  if (c.uid < c.opt.minimum_uid) {
    debug(c, c.user + ": uid " + std::to_string(c.uid) +
                 " is below minimum_uid; left to other modules");
    return PAM_IGNORE;
  }
  if (!principal_name_ok(c.user))
    return fail(c, PAM_USER_UNKNOWN,
                c.user +
                    ": not a principal name (at most 18 characters, no "
                    "'.' or '@')");
  if (krb_get_lrealm(c.realm, 1) != KRB_OK)
    return fail(c, PAM_SYSTEM_ERR, "cannot read the local realm from krb.cnf");
  if (std::strlen(c.realm) > kMaxName)
    return fail(c, PAM_SYSTEM_ERR,
                std::string("the local realm ") + c.realm +
                    " is too long for a ticket file (18 characters at most)");
  return PAM_SUCCESS;
}

// The request for user@realm's ticket-granting ticket.
krb::InitialExchange tgt_request(const Call &c) {
  krb::InitialExchange q;
  q.name = c.user.c_str();
  q.instance = "";
  q.realm = c.realm;
  q.service = krb::kTgsName;
  q.service_instance = c.realm;
  q.life = kLifetime;
  return q;
}

// The KDC exchanges for one password, from here on, take at most the
// timeout= seconds together (the prompt before them does not count).
void bound_kdc_exchanges(const Call &c) {
  krb::set_kdc_exchange_deadline(plat_clock_ms() +
                                 std::int64_t{c.opt.timeout} * 1000);
}

// The reason for giving up on the KDCs: their silence, or timeout= cut the
// waits short.
std::string no_answer_text(const Call &c, const std::string &what) {
  if (krb::kdc_exchange_deadline_passed())
    return "no KDC answered " + what +
           " within timeout=" + std::to_string(c.opt.timeout) + " s";
  return "no KDC answers " + what;
}

// A failed initial exchange as PAM reads it; the reason for the log.
int exchange_failure(const Call &c, const krb::InitialResult &r,
                     std::string &reason) {
  using krb::InitialFailure;
  const std::string who = c.principal();
  const std::string text = " (" + cli::status_text(r.status) + ")";
  switch (r.failure) {
    case InitialFailure::no_answer:
      reason = no_answer_text(c, std::string("for realm ") + c.realm) + text +
               krb::missing_config_note();
      return PAM_AUTHINFO_UNAVAIL;
    case InitialFailure::no_kdc:
      reason = std::string("no KDC known for realm ") + c.realm +
               " in krb.cnf, or none resolves" + text +
               krb::missing_config_note();
      return PAM_AUTHINFO_UNAVAIL;
    case InitialFailure::refused:
      if (r.kdc_error == KDC_PRINCIPAL_UNKNOWN) {
        reason = who + ": unknown principal" + text;
        return PAM_USER_UNKNOWN;
      }
      if (r.kdc_error == KDC_PRINCIPAL_EXPIRED) {
        reason = who + ": principal expired" + text;
        return PAM_AUTH_ERR;
      }
      reason = who + ": the KDC refused" + text;
      return PAM_AUTH_ERR;
    case InitialFailure::wrong_password:
    case InitialFailure::weak_key:
      reason = who + ": wrong password";
      return PAM_AUTH_ERR;
    case InitialFailure::clock_skew:
      reason = "the KDC's clock is " + std::to_string(r.clock_distance) +
               " s from ours, more than " + std::to_string(krb::kClockSkew) +
               " s" + text;
      return PAM_AUTH_ERR;
    case InitialFailure::none:
    case InitialFailure::bad_request:
    case InitialFailure::malformed:
    case InitialFailure::not_our_request:
    case InitialFailure::empty_ticket:
      break;
  }
  reason = "the KDC's reply does not answer the request for " + who + text;
  return PAM_AUTH_ERR;
}

// One initial exchange with `password`. PAM_SUCCESS with the ticket, or the
// failure's code and reason; `wrong` tells a wrong or empty password from
// the other failures.
int try_password(const Call &c, const char *password, Held &held,
                 std::string &reason, bool &wrong) {
  wrong = true;
  if (!password || !password[0]) {
    reason = c.principal() + ": empty password";
    return PAM_AUTH_ERR;
  }
  bound_kdc_exchanges(c);
  const krb::InitialResult r =
      krb::initial_exchange(tgt_request(c), password, held.tgt);
  if (r.status == KRB_OK) return PAM_SUCCESS;
  wrong = r.failure == krb::InitialFailure::wrong_password ||
          r.failure == krb::InitialFailure::weak_key;
  return exchange_failure(c, r, reason);
}

// Asks the user through the application's conversation.
int ask_password(const Call &c, const char *prompt, std::string &reason,
                 char *&answer) {
  answer = nullptr;
  const int rc = pam_prompt(c.pamh, PAM_PROMPT_ECHO_OFF, &answer, "%s", prompt);
  if (rc == PAM_CONV_AGAIN) return PAM_INCOMPLETE;
  if (rc != PAM_SUCCESS || !answer) {
    reason = c.user + ": the conversation gave no password";
    return PAM_CONV_ERR;
  }
  return PAM_SUCCESS;
}

void free_answer(char *answer) {
  if (!answer) return;
  krb::wipe(answer, std::strlen(answer));
  std::free(answer);
}

// The password from an earlier module or the conversation, per the options,
// tried with the KDC.
int get_ticket(const Call &c, Held &held, std::string &reason) {
  const void *item = nullptr;
  if (c.opt.use_first_pass || c.opt.try_first_pass)
    pam_get_item(c.pamh, PAM_AUTHTOK, &item);
  const char *stored = static_cast<const char *>(item);
  if (c.opt.use_first_pass && !stored) {
    reason =
        c.user + ": use_first_pass, but no earlier module stored a password";
    return PAM_AUTH_ERR;
  }
  bool wrong = false;
  if (stored) {
    const int rc = try_password(c, stored, held, reason, wrong);
    if (rc == PAM_SUCCESS || c.opt.use_first_pass || !wrong) return rc;
    debug(c, "the stored password failed (" + reason + "); asking");
    reason.clear();
  }
  char *answer = nullptr;
  int rc = ask_password(c, "Password: ", reason, answer);
  if (rc != PAM_SUCCESS) return rc;
  // Later modules with use_first_pass take it from here.
  pam_set_item(c.pamh, PAM_AUTHTOK, answer);
  rc = try_password(c, answer, held, reason, wrong);
  free_answer(answer);
  return rc;
}

// Runs a ticket-file job as the user. PAM_SUCCESS, or `failed` / PAM_SYSTEM_ERR
// with the reason logged (and kept in `reason` when it is given).
int as_user(const Call &c, int failed, const char *what,
            const std::function<bool(std::string &)> &job,
            std::string *reason = nullptr) {
  std::string local;
  std::string &error = reason ? *reason : local;
  switch (run_as_user(c.uid, c.gid, job, error)) {
    case AsUser::done:
      return PAM_SUCCESS;
    case AsUser::job_failed:
      return fail(c, failed, c.user + ": " + what + ": " + error);
    case AsUser::cannot_start:
      break;
  }
  return fail(c, PAM_SYSTEM_ERR, c.user + ": " + what + ": " + error);
}

// The user's ticket file, named as the user's own tools name it.
bool ticket_path(std::string &path, std::string &error) {
  const char *name = tkt_string();
  if (!name) {
    error = "the ticket file's name is too long (shorten TMP)";
    return false;
  }
  path = name;
  return true;
}

// Tells the user, unless the application asked for silence.
void tell(const Call &c, const std::string &text) {
  if (!c.silent) pam_error(c.pamh, "%s", text.c_str());
}

int store_tickets(const Call &c, const Held &held) {
  std::string error;
  const int rc = as_user(
      c, PAM_CRED_ERR, "cannot store the tickets",
      [&held](std::string &e) {
        std::string path;
        return ticket_path(path, e) &&
               cli::write_new_ticket_file(path, held.tgt, e);
      },
      &error);
  if (rc == PAM_SUCCESS) {
    debug(c, c.user + ": tickets stored");
    return rc;
  }
  // The application shows only its own "Failure setting user credentials";
  // the log may be out of the user's sight (no syslog in a container).
  tell(c, "cannot write the ticket file in " + error);
  return rc;
}

int remove_tickets(const Call &c, int failed) {
  const int rc = as_user(
      c, failed, "cannot remove the ticket file", [](std::string &error) {
        std::string path;
        return ticket_path(path, error) &&
               cli::wipe_and_remove(path, ::getuid(), error, true);
      });
  if (rc == PAM_SUCCESS) debug(c, c.user + ": ticket file removed");
  return rc;
}

const Held *held_tickets(const Call &c) {
  const void *data = nullptr;
  if (pam_get_data(c.pamh, kHeldTickets, &data) != PAM_SUCCESS) return nullptr;
  return static_cast<const Held *>(data);
}

int authenticate(Call &c) {
  HostPrincipal host;
  std::string reason;
  if (c.opt.no_host_check) {
    debug(c, "no_host_check: the KDC's answer is believed without proof");
  } else {
    // Before the password is asked for: without the key nothing can be
    // proved, and the module refuses.
    if (!this_host(c.opt.service, c.realm, host, reason) ||
        !have_host_key(host, reason))
      return fail(c, PAM_AUTHINFO_UNAVAIL,
                  reason + "; cannot prove the KDC genuine, so refusing");
  }

  HeldPtr held(new (std::nothrow) Held{});
  if (!held) return fail(c, PAM_BUF_ERR, "out of memory");
  int rc = get_ticket(c, *held, reason);
  if (rc == PAM_INCOMPLETE) return rc;
  if (rc != PAM_SUCCESS) return fail(c, rc, reason);

  auth_dat who{};
  krb::WipeOnExit wipe_who(who);
  if (c.opt.no_host_check) {
    std::memcpy(who.pname, held->tgt.pname, sizeof who.pname);
    std::memcpy(who.pinst, held->tgt.pinst, sizeof who.pinst);
    std::memcpy(who.prealm, held->tgt.realm, sizeof who.prealm);
  } else {
    const HostCheck hc = check_host(held->tgt, host, who, reason);
    if (hc != HostCheck::passed)
      return fail(c,
                  hc == HostCheck::kdc_unavailable ? PAM_AUTHINFO_UNAVAIL
                                                   : PAM_AUTH_ERR,
                  c.principal() + ": host check failed: " + reason);
  }
  char local[NAME_SZ] = {};
  if (krb_kntoln(&who, local) != KRB_OK || c.user != local)
    return fail(c, PAM_AUTH_ERR,
                cli::principal_text(who.pname, who.pinst, who.prealm) +
                    " is not the account " + c.user);

  if (pam_set_data(c.pamh, kHeldTickets, held.get(), drop_held) != PAM_SUCCESS)
    return fail(c, PAM_SYSTEM_ERR, "cannot keep the tickets for setcred");
  held.release();  // libpam's now, until pam_end
  debug(c,
        c.principal() + " authenticated" +
            (c.opt.no_host_check ? " (no host check)" : ", host check passed"));
  return PAM_SUCCESS;
}

// Whether the KDC would issue user@realm a ticket-granting ticket: an
// expired principal gets an error reply, one in force a reply (which the key
// below does not open). After this module's own auth the KDC has just
// issued one.
int account(Call &c) {
  if (held_tickets(c)) {
    debug(c, c.principal() + ": the KDC issued tickets just now");
    return PAM_SUCCESS;
  }
  // No secret: any valid key will do, since only the kind of the KDC's
  // answer is read, never its sealed part.
  static const des_cblock kAnyKey = {0x01, 0x23, 0x45, 0x67,
                                     0x89, 0xab, 0xcd, 0xef};
  credentials unused;
  krb::WipeOnExit wipe_unused(unused);
  bound_kdc_exchanges(c);
  const krb::InitialResult r =
      krb::initial_exchange_with_key(tgt_request(c), kAnyKey, unused);
  if (r.failure == krb::InitialFailure::refused &&
      r.kdc_error == KDC_PRINCIPAL_EXPIRED)
    return fail(c, PAM_ACCT_EXPIRED, c.principal() + ": principal expired");
  if (r.status != KRB_OK && r.failure != krb::InitialFailure::wrong_password) {
    std::string reason;
    const int rc = exchange_failure(c, r, reason);
    return fail(c, rc, reason);
  }
  debug(c, c.principal() + ": account in force");
  return PAM_SUCCESS;
}

int setcred(Call &c, int flags) {
  flags &= ~PAM_SILENT;
  if (flags == 0) flags = PAM_ESTABLISH_CRED;  // as libpam reads no flags
  if (flags & PAM_DELETE_CRED) return remove_tickets(c, PAM_CRED_ERR);
  if (flags & (PAM_ESTABLISH_CRED | PAM_REINITIALIZE_CRED | PAM_REFRESH_CRED)) {
    const Held *held = held_tickets(c);
    if (!held) {
      debug(c,
            c.user + ": no tickets from this module's auth; nothing to store");
      return PAM_IGNORE;
    }
    return store_tickets(c, *held);
  }
  return fail(c, PAM_SYSTEM_ERR,
              "setcred: unknown flags " + std::to_string(flags));
}

// ---- Password change, through the realm's admin server ----------------------

// How long the admin server may take to accept a connection when asked
// whether it answers.
constexpr int kAdminProbeMs = 5000;

// An item an earlier module (or an earlier prompt) stored, or nullptr.
const char *stored_item(const Call &c, int item) {
  const void *value = nullptr;
  if (pam_get_item(c.pamh, item, &value) != PAM_SUCCESS) return nullptr;
  return static_cast<const char *>(value);
}

// Stores `value` as `item` for the modules after this one; `out` then
// points at libpam's copy.
int store_item(const Call &c, int item, const char *value, const char *&out,
               std::string &reason) {
  if (pam_set_item(c.pamh, item, value) != PAM_SUCCESS ||
      !(out = stored_item(c, item))) {
    reason = "cannot keep the password for the next step";
    return PAM_SYSTEM_ERR;
  }
  return PAM_SUCCESS;
}

// The current password: the one an earlier module stored (use_first_pass,
// try_first_pass), else asked for.
int current_password(const Call &c, const char *&out, std::string &reason) {
  out = nullptr;
  if (c.opt.use_first_pass || c.opt.try_first_pass)
    out = stored_item(c, PAM_OLDAUTHTOK);
  if (out) return PAM_SUCCESS;
  if (c.opt.use_first_pass) {
    reason = c.user +
             ": use_first_pass, but no earlier module stored the current "
             "password";
    return PAM_AUTHTOK_RECOVERY_ERR;
  }
  char *answer = nullptr;
  int rc = ask_password(c, "Current password: ", reason, answer);
  if (rc == PAM_SUCCESS)
    rc = store_item(c, PAM_OLDAUTHTOK, answer, out, reason);
  free_answer(answer);
  return rc;
}

// The new password: the one an earlier module stored (use_authtok), else
// asked for twice.
int new_password(const Call &c, const char *&out, std::string &reason) {
  out = nullptr;
  if (c.opt.use_authtok) {
    out = stored_item(c, PAM_AUTHTOK);
    if (out) return PAM_SUCCESS;
    reason = c.user +
             ": use_authtok, but no earlier module stored a new "
             "password";
    return PAM_AUTHTOK_ERR;
  }
  char *first = nullptr, *again = nullptr;
  int rc = ask_password(c, "New password: ", reason, first);
  if (rc == PAM_SUCCESS)
    rc = ask_password(c, "Retype new password: ", reason, again);
  if (rc == PAM_SUCCESS && std::strcmp(first, again) != 0) {
    reason = c.user + ": the new passwords differ";
    tell(c, "The passwords differ.");
    rc = PAM_AUTHTOK_ERR;
  } else if (rc == PAM_SUCCESS && !first[0]) {
    reason = c.user + ": empty new password";
    rc = PAM_AUTHTOK_ERR;
  }
  if (rc == PAM_SUCCESS) rc = store_item(c, PAM_AUTHTOK, first, out, reason);
  free_answer(first);
  free_answer(again);
  return rc;
}

// What a failed change means to the PAM stack.
int change_failure(const Call &c, const admind::ClientResult &r) {
  using admind::ClientError;
  switch (r.error) {
    case ClientError::wrong_password:
      return PAM_AUTH_ERR;
    case ClientError::unknown_principal:
      return PAM_USER_UNKNOWN;
    case ClientError::kdc_unreachable:
    case ClientError::server_unreachable:
      return PAM_AUTHINFO_UNAVAIL;
    case ClientError::refused:
      // The server's reasons (the password policy's above all) are meant
      // for the user.
      tell(c, r.reason);
      return r.status == admind::Status::denied ? PAM_PERM_DENIED
                                                : PAM_AUTHTOK_ERR;
    default:
      return PAM_AUTHTOK_ERR;
  }
}

int change_password(Call &c, int flags) {
  if (flags & PAM_PRELIM_CHECK) {
    std::string why;
    if (!admind::admin_server_answers(c.realm, {}, kAdminProbeMs, &why))
      return fail(c, PAM_TRY_AGAIN,
                  std::string("the admin server of ") + c.realm +
                      " does not answer: " + why);
    debug(c, std::string("the admin server of ") + c.realm + " answers");
    return PAM_SUCCESS;
  }
  if (!(flags & PAM_UPDATE_AUTHTOK))
    return fail(c, PAM_SYSTEM_ERR,
                "chauthtok: unknown flags " + std::to_string(flags));
  // The realm's passwords do not age: nothing is due for change.
  if (flags & PAM_CHANGE_EXPIRED_AUTHTOK) {
    debug(c, c.user + ": the realm's password has not expired");
    return PAM_IGNORE;
  }

  std::string reason;
  const char *old_pw = nullptr, *new_pw = nullptr;
  int rc = current_password(c, old_pw, reason);
  if (rc == PAM_SUCCESS) rc = new_password(c, new_pw, reason);
  if (rc == PAM_INCOMPLETE) return rc;
  if (rc != PAM_SUCCESS) return fail(c, rc, reason);

  int kvno = 0;
  const admind::ClientResult r =
      admind::change_own_password(c.principal(), old_pw, new_pw, {}, &kvno);
  if (!r.ok())
    return fail(c, change_failure(c, r),
                c.principal() + ": password not changed: " + r.reason);
  debug(c, c.principal() + ": password changed (key version " +
               std::to_string(kvno) + ")");
  return PAM_SUCCESS;
}

}  // namespace
}  // namespace parley::pam

using namespace parley::pam;

extern "C" {

PAM_EXTERN int pam_sm_authenticate(pam_handle_t *pamh, int, int argc,
                                   const char **argv) {
  Call c;
  if (int rc = begin(pamh, argc, argv, true, c); rc != PAM_SUCCESS) return rc;
  return authenticate(c);
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t *pamh, int flags, int argc,
                              const char **argv) {
  Call c;
  if (int rc = begin(pamh, argc, argv, false, c); rc != PAM_SUCCESS) return rc;
  return setcred(c, flags);
}

PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t *pamh, int, int argc,
                                const char **argv) {
  Call c;
  if (int rc = begin(pamh, argc, argv, false, c); rc != PAM_SUCCESS) return rc;
  return account(c);
}

PAM_EXTERN int pam_sm_open_session(pam_handle_t *pamh, int, int argc,
                                   const char **argv) {
  Call c;
  if (int rc = begin(pamh, argc, argv, false, c); rc != PAM_SUCCESS) return rc;
  return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_close_session(pam_handle_t *pamh, int, int argc,
                                    const char **argv) {
  Call c;
  if (int rc = begin(pamh, argc, argv, false, c); rc != PAM_SUCCESS) return rc;
  return remove_tickets(c, PAM_SESSION_ERR);
}

PAM_EXTERN int pam_sm_chauthtok(pam_handle_t *pamh, int flags, int argc,
                                const char **argv) {
  Call c;
  if (int rc = begin(pamh, argc, argv, true, c); rc != PAM_SUCCESS) return rc;
  c.silent = (flags & PAM_SILENT) != 0;
  return change_password(c, flags & ~PAM_SILENT);
}

}  // extern "C"
