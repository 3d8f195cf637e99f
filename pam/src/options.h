// options.h - the module's arguments from its line in /etc/pam.d.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "krb.h"

namespace parley::pam {

struct Options {
  bool debug = false;              // more lines in the log (never a password)
  bool use_first_pass = false;     // only the password an earlier module stored
  bool try_first_pass = false;     // that one first, then ask
  bool use_authtok = false;        // chauthtok: the new password stored earlier
  bool no_host_check = false;      // unsafe: believe the KDC without proof
  char service[NAME_SZ] = "host";  // this machine's service principal's name
  uid_t minimum_uid = 0;  // accounts below it are left to other modules
  // Seconds the KDC exchanges for one password may take together, however
  // many KDCs krb.cnf lists and however silent they are.
  int timeout = kDefaultTimeout;
  static constexpr int kDefaultTimeout = 10;
  static constexpr int kMaxTimeout = 600;
  // Arguments not understood, or with a bad value, for one warning each.
  std::vector<std::string> rejected;
};

// Reads argv as PAM hands it over: flags and NAME=VALUE words. An unknown
// word, a service name that is empty or too long, a minimum_uid that is not
// a whole number, or a timeout that is not a whole number of seconds from 1
// to Options::kMaxTimeout is rejected (noted, not applied).
Options parse_options(int argc, const char **argv);

}  // namespace parley::pam
