// config.h - krb.cnf look-ups beyond the public ones. Internal to the
// project.
#pragma once

#include <cstdint>
#include <string>

namespace krb {

// The host of realm `r`'s admin server into h[KRB_HOST_SZ]: the host of
// the realm's first krb.cnf entry whose third word is "admin" (such as
// "LAB.REALM kdc1.lab.realm admin"), otherwise the realm's first KDC host.
// KRB_OK, or KRB_GENERIC_FAILURE when the realm has no host (or the admin
// entry's host is longer than the buffer).
std::int16_t get_admin_host(char *h, const char *r);

// The path krb.cnf is read from: /etc/krb.cnf, or krb.cnf in the directory
// that ETC names. Empty when that path is too long for the path rule.
std::string config_path();

// For a message about the realm or its KDCs: "" when krb.cnf is there,
// else " (no krb.cnf at PATH; ETC names the directory that holds it)",
// since the built-in defaults then stood in for it.
std::string missing_config_note();

}  // namespace krb
