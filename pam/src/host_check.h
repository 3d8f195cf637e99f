// host_check.h - proving that the KDC which answered is the realm's own.
//
// Anyone who can answer for the KDC can seal an initial reply under a
// password of his choosing. Only the real KDC knows this machine's key, so
// the module asks, with the new ticket-granting ticket, for a ticket to the
// machine's own service principal (service.<host instance>) and opens it as
// the service would, with the key from the machine's srvtab.
#pragma once

#include <cstdint>
#include <string>

#include "krb.h"

namespace parley::pam {

// This machine's service principal.
struct HostPrincipal {
  char service[NAME_SZ] = {};
  char instance[NAME_SZ] = {};  // krb_get_phost of the host's name
  char realm[NAME_SZ] = {};
};

// The principal for `service` on this host; false with a reason when the
// host's name cannot be had or its instance does not fit.
bool this_host(const char *service, const char *realm, HostPrincipal &out,
               std::string &reason);

// True when the machine's srvtab holds a key for `host` that the key
// schedule accepts; otherwise false with a reason naming the file.
bool have_host_key(const HostPrincipal &host, std::string &reason);

enum class HostCheck {
  passed,
  kdc_unavailable,  // no KDC answered the ticket-granting request
  refused,          // the ticket is not the realm's, or the KDC refused
};

// Asks for the ticket with `tgt` and verifies a request built with it
// against the srvtab key. On `passed`, `who` holds the verified client.
HostCheck check_host(const credentials &tgt, const HostPrincipal &host,
                     auth_dat &who, std::string &reason);

}  // namespace parley::pam
