// operations.h - what parley_admind does to the principal database, one
// function per request, each a single change through the database module.
// Names are checked here, the password policy is applied here, and the
// realm's own ticket-granting key cannot be deleted. Who may ask for what is
// the ACL's business (acl.h), not this module's.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "database.h"
#include "password_policy.h"
#include "protocol.h"

namespace admind {

struct Outcome {
  Status status = Status::ok;
  std::string reason;  // one line; empty when ok
  bool ok() const { return status == Status::ok; }
};

class Operations {
 public:
  Operations(kdc::Database &db, kdc::PasswordRules rules)
      : db_(db), rules_(rules) {}

  const char *realm() const { return db_.realm(); }

  // The principal's own password: the policy's rules, and never the key it
  // has now. `out` receives the principal after the change.
  Outcome change_own_password(const char *name, const char *instance,
                              const char *password, Entry &out);
  // A new principal with a password (policy applied) or a random key.
  // Without an explicit service flag, a password principal may not be a
  // service and a random-key one may.
  Outcome add(const char *name, const char *instance, KeyKind key,
              const char *password, const Attributes &a, Entry &out);
  // A new key (password or random) and the next key version.
  Outcome change_key(const char *name, const char *instance, KeyKind key,
                     const char *password, Entry &out);
  // Sets the attributes that `a` names.
  Outcome modify(const char *name, const char *instance, const Attributes &a,
                 Entry &out);
  Outcome remove(const char *name, const char *instance);
  Outcome list(std::vector<Entry> &out);
  Outcome show(const char *name, const char *instance, Entry &out);
  // The principal with its key, for a service key table; a null key is
  // refused.
  Outcome extract(const char *name, const char *instance, kdc::Principal &out);

 private:
  Outcome check_names(const char *name, const char *instance) const;
  Outcome load(const char *name, const char *instance, kdc::Principal &p);
  Outcome db_failure(kdc::DbStatus s) const;
  Outcome new_key(KeyKind kind, const char *password, const char *name,
                  const char *instance, des_cblock key) const;

  kdc::Database &db_;
  kdc::PasswordRules rules_;
};

// The listing fields of a principal.
Entry entry_of(const kdc::PrincipalInfo &p);

}  // namespace admind
