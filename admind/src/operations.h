// operations.h - the admin operations over the database module: what
// parley_admin does to its database, and what parley_admind does for its
// clients. Names are checked here, the password policy is applied here, the
// service flag follows how the key is made unless the caller says
// otherwise, and the realm's own ticket-granting key cannot be deleted. Who
// may ask for what is the ACL's business (acl.h), not this module's.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "admin_ops.h"
#include "database.h"
#include "password_policy.h"

namespace admind {

// The operations over the database module.
class Operations : public AdminOps {
 public:
  Operations(kdc::Database &db, kdc::PasswordRules rules)
      : db_(db), rules_(rules) {}

  const char *realm() const override { return db_.realm(); }
  Outcome add(const char *name, const char *instance, const NewKey &key,
              const Attributes &a, Entry &out) override;
  Outcome change(const char *name, const char *instance, const NewKey &key,
                 const Attributes &a, Entry &out) override;
  Outcome remove(const char *name, const char *instance) override;
  Outcome list_each(const std::function<void(const Entry &)> &each) override;
  // One page of the listing: at most `max` principals after (name,
  // instance) in order, from the first when both are empty.
  Outcome list_page(const char *after_name, const char *after_instance,
                    std::size_t max, std::vector<Entry> &out);
  Outcome show(const char *name, const char *instance, Entry &out) override;
  Outcome extract(const char *name, const char *instance, Entry &out,
                  des_cblock key) override;

  // The principal's own password: change() with a password, held to the
  // policy's rules.
  Outcome change_own_password(const char *name, const char *instance,
                              const char *password, Entry &out);

 private:
  Outcome load(const char *name, const char *instance, kdc::Principal &p);
  Outcome make_key(const NewKey &key, const char *name, const char *instance,
                   des_cblock out) const;

  kdc::Database &db_;
  kdc::PasswordRules rules_;
};

// The listing fields of a principal.
Entry entry_of(const kdc::PrincipalInfo &p);

// Whether a principal may be the service of a ticket (the service flag).
inline bool may_serve(const Entry &e) {
  return !(e.attributes & kdc::kAttrNotService);
}

}  // namespace admind
