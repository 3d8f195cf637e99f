/*
 * Tests whether the KDC behind a ticket-granting ticket shares a key with this machine. The host
 * name gives a principal, whose srvtab key is then read and run through the DES schedule; neither
 * step needs a password or a ticket. The last step spends the ticket-granting ticket on a service
 * ticket, builds a request from it and opens that request locally. HostPrincipal carries the names
 * from step to step, and a failing step leaves its cause in the reason string.
 */
#include "host_check.h"

#include <limits.h>
#include <unistd.h>

#include <cstring>

#include "kdc_transport.h"
#include "request.h"
#include "secret.h"
#include "srvtab.h"
#include "ticket_granting.h"
#include "tool_common.h"

namespace parley::pam {

namespace {

std::string principal(const HostPrincipal &h) {
  return cli::principal_text(h.service, h.instance, h.realm);
}

}  // namespace

bool this_host(const char *service, const char *realm, HostPrincipal &out,
               std::string &reason) {
  // The zeroed buffer and the size less one keep the name terminated even when gethostname
  // truncates it.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) {
    reason = "cannot read this host's name";
    return false;
  }
  const char *inst = krb_get_phost(name);
  // Each name must be shorter than NAME_SZ, which leaves room for the NUL that the strcpy calls
  // below write.
  if (!inst || std::strlen(inst) >= NAME_SZ ||
      std::strlen(service) >= NAME_SZ || std::strlen(realm) >= NAME_SZ) {
    reason = std::string("this host's instance (from ") + name +
             ") does not fit a principal";
    return false;
  }
  out = HostPrincipal{};
  std::strcpy(out.service, service);
  std::strcpy(out.instance, inst);
  std::strcpy(out.realm, realm);
  return true;
}

bool have_host_key(const HostPrincipal &host, std::string &reason) {
  const char *path = krb::default_srvtab_path();
  if (!path) {
    reason = "the srvtab's path is too long (shorten ETC)";
    return false;
  }
  char instance[NAME_SZ];
  std::memcpy(instance, host.instance, sizeof instance);
  char key[8];
  krb::WipeOnExit wipe_key(key);
  des_schedule sched;
  krb::WipeOnExit wipe_sched(sched);
  if (read_service_key(host.service, instance, host.realm, 0, path, key) !=
      KRB_OK) {
    reason = std::string("no key for ") + principal(host) + " in " + path;
    return false;
  }
  // A key can be found and still be rejected here, for instance a weak one. authenticate learns of
  // it before it prompts for a password.
  if (des_key_sched(reinterpret_cast<unsigned char *>(key), sched) != 0) {
    reason = std::string("the key for ") + principal(host) + " in " + path +
             " is not a usable DES key";
    return false;
  }
  return true;
}

HostCheck check_host(const credentials &tgt, const HostPrincipal &host,
                     auth_dat &who, std::string &reason) {
  credentials ticket;
  krb::WipeOnExit wipe_ticket(ticket);
  // A short ticket: it is used once, here.
  std::int16_t st = krb::get_service_ticket(
      tgt, host.realm, host.service, host.instance, host.realm, 1, ticket);
  // These two statuses alone count as silence: authenticate turns them into PAM_AUTHINFO_UNAVAIL,
  // and a refusal into PAM_AUTH_ERR.
  if (st == SENDKDC_RETRY_EXCEEDED || st == SENDKDC_CANT_SEND) {
    reason = "no KDC answers the request for " + principal(host) + " (" +
             cli::status_text(st) + ")" +
             (krb::kdc_exchange_deadline_passed() ? " within timeout=" : "");
    return HostCheck::kdc_unavailable;
  }
  if (st != KRB_OK) {
    reason = "cannot get a ticket for " + principal(host) + ": " +
             cli::status_text(st);
    return HostCheck::refused;
  }

  ktext authent{};
  krb::WipeOnExit wipe_authent(authent);
  st = krb::build_request(ticket, host.realm, host.realm, 0, &authent);
  if (st != KRB_OK) {
    reason = "cannot build a request for " + principal(host) + ": " +
             cli::status_text(st);
    return HostCheck::refused;
  }
  char instance[NAME_SZ];
  std::memcpy(instance, host.instance, sizeof instance);
  who = auth_dat{};
  st = krb_rd_req(&authent, host.service, instance, 0, &who, "");
  if (st != KRB_OK) {
    reason = "the ticket for " + principal(host) +
             " does not open with this host's srvtab key, so the KDC is not "
             "the realm's (" +
             cli::status_text(st) + ")";
    // A failed open may leave some fields filled in, so they are cleared before the caller gets
    // control back.
    krb::wipe_object(who);
    return HostCheck::refused;
  }
  return HostCheck::passed;
}

}  // namespace parley::pam
