// The admin operations over the principal database; see operations.h.
#include "operations.h"

#include <cstring>
#include <string>

#include "constants.h"
#include "secret.h"

namespace admind {
namespace {

Outcome refuse(Status s, std::string reason) {
  return {s, std::move(reason)};
}

// Gives the three expected failures a status of their own, which a client can act on; other
// database failures become failed, with the database's own text as the reason.
Outcome db_failure(kdc::DbStatus s) {
  switch (s) {
    case kdc::DbStatus::not_found:
      return refuse(Status::not_found, "unknown principal");
    case kdc::DbStatus::exists:
      return refuse(Status::exists, "principal already exists");
    case kdc::DbStatus::bad_name:
      return refuse(Status::bad_request, "not a valid principal name");
    default:
      return refuse(Status::failed,
                    std::string("database: ") + kdc::db_status_text(s));
  }
}

Outcome check_names(const char *name, const char *instance) {
  if (!kdc::valid_name(name) || !kdc::valid_instance(instance))
    return refuse(Status::bad_request, "not a valid principal name");
  return {};
}

// krbtgt.* are the realm's own and the trust keys: always services.
bool ticket_granting(const char *name) {
  return std::strcmp(name, krb::kTgsName) == 0;
}

// The stored bit is a negative: set, it means the principal may not be a service. Allowing
// therefore clears it, and the other attribute bits stay as they are.
void set_service(kdc::PrincipalInfo &p, bool may) {
  if (may)
    p.attributes &= ~kdc::kAttrNotService;
  else
    p.attributes |= kdc::kAttrNotService;
}

// Copies a field when its bit in `set` is on. A max_life of 0 without kMaxLife is thus no request
// for 0: a new principal keeps its default and an existing one its stored value.
void apply_times(const Attributes &a, kdc::PrincipalInfo &p) {
  if (a.set & Attributes::kMaxLife) p.max_life = a.max_life;
  if (a.set & Attributes::kExpiry) p.expiry = a.expiry;
}

// Gathers the differences of all eight bytes before testing, so the loop takes the same number of
// steps wherever the keys first differ.
bool same_key(const des_cblock a, const des_cblock b) {
  unsigned char diff = 0;
  for (int i = 0; i < 8; ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

}  // namespace

// Takes the base type, so it serves the rows of a listing and a full principal alike.
Entry entry_of(const kdc::PrincipalInfo &p) {
  Entry e;
  kdc::copy_principal_fields(p, e);
  return e;
}

// The common start of change, show and extract: the names are checked before the database is
// asked, and `p` comes back with its key.
Outcome Operations::load(const char *name, const char *instance,
                         kdc::Principal &p) {
  if (Outcome o = check_names(name, instance); !o.ok()) return o;
  const kdc::DbStatus s = db_.get(name, instance, p);
  if (s != kdc::DbStatus::ok) return db_failure(s);
  return {};
}

// KeyKind::none is refused here, so add must be given a key, while change calls this when one was
// asked for. The policy judges the password's text before the key is derived, as eight key bytes
// no longer tell how long it was.
Outcome Operations::make_key(const NewKey &key, const char *name,
                             const char *instance, des_cblock out) const {
  if (key.kind == KeyKind::random) {
    if (kdc::random_key(out) != kdc::DbStatus::ok)
      return refuse(Status::failed, "the random source failed");
    return {};
  }
  if (key.kind != KeyKind::password)
    return refuse(Status::bad_request, "no new key given");
  const std::string why =
      kdc::password_refusal(key.password, name, instance, nullptr, rules_);
  if (!why.empty()) return refuse(Status::policy, why);
  kdc::key_from_password(key.password, out);
  return {};
}

Outcome Operations::add(const char *name, const char *instance,
                        const NewKey &key, const Attributes &a, Entry &out) {
  if (Outcome o = check_names(name, instance); !o.ok()) return o;
  // Stored, a longer name would give tickets no ticket file reads back.
  if (!krb::fits_ticket_file(name) || !krb::fits_ticket_file(instance))
    return refuse(Status::bad_request,
                  "names and instances have at most " +
                      std::to_string(krb::kMaxNameText) +
                      " characters (what a ticket file holds)");
  // Looked up before a key is made, so a taken name is reported as such even when the password
  // would fail the policy. The status of db_.add below is still mapped, for a writer that gets in
  // between.
  kdc::Principal p;
  if (db_.get(name, instance, p) == kdc::DbStatus::ok)
    return refuse(Status::exists, "principal already exists");
  // Back to the defaults, since `p` was handed to the lookup above.
  p = kdc::Principal{};
  std::memcpy(p.name, name, std::strlen(name) + 1);
  std::memcpy(p.instance, instance, std::strlen(instance) + 1);
  apply_times(a, p);
  // An explicit flag wins. Without one, a random key makes a service and a password does not,
  // except that krbtgt with a password still becomes one.
  set_service(p, (a.set & Attributes::kService)
                     ? a.service
                     : key.kind == KeyKind::random || ticket_granting(name));
  if (Outcome o = make_key(key, name, instance, p.key); !o.ok()) return o;
  const kdc::DbStatus s = db_.add(p);
  if (s != kdc::DbStatus::ok) return db_failure(s);
  out = entry_of(p);
  return {};
}

// Loading first proves that the principal exists and gives the current key to compare with. The
// new key is made before the write begins, so a refusal by the policy never opens a transaction;
// the closure then only applies values already settled.
Outcome Operations::change(const char *name, const char *instance,
                           const NewKey &key, const Attributes &a, Entry &out) {
  kdc::Principal p;
  if (Outcome o = load(name, instance, p); !o.ok()) return o;
  const bool key_change = key.kind != KeyKind::none;
  if (!key_change && !a.set)
    return refuse(Status::bad_request, "nothing to change");
  // Covers the explicit request to clear the flag. A password change that names no flag keeps it
  // on for krbtgt through ticket_granting in the closure below.
  if ((a.set & Attributes::kService) && !a.service && ticket_granting(name))
    return refuse(Status::bad_request,
                  "a ticket-granting key is always a service");
  // The guard wipes the plain key on every return from here on, the refusals included.
  des_cblock k;
  krb::WipeOnExit wipe_k(k);
  if (key_change) {
    if (Outcome o = make_key(key, name, instance, k); !o.ok()) return o;
    // The keys are compared, not the texts, so another text that derives the same key also counts
    // as the current password.
    if (key.kind == KeyKind::password && same_key(k, p.key))
      return refuse(Status::policy, "the new password is the current one");
  }
  // The row is changed as it is when the write begins, in one write
  // transaction: concurrent changes never undo each other or hand one key
  // version out twice.
  const kdc::DbStatus s = db_.modify(name, instance, [&](kdc::Principal &row) {
    apply_times(a, row);
    // Whether it may be a service follows how its key is made, unless said.
    if (a.set & Attributes::kService)
      set_service(row, a.service);
    else if (key_change)
      set_service(row, key.kind == KeyKind::random || ticket_granting(name));
    if (key_change) {
      // Key and version change together, and the version follows the row's, not that of `p`: two
      // changes that both loaded version 3 would otherwise store different keys under the same
      // next version.
      std::memcpy(row.key, k, sizeof row.key);
      row.kvno = kdc::next_kvno(row.kvno);
    }
    return kdc::DbStatus::ok;
  });
  if (s != kdc::DbStatus::ok) return db_failure(s);
  // Read back, because `p` dates from before the write.
  return show(name, instance, out);
}

Outcome Operations::change_own_password(const char *name, const char *instance,
                                        const char *password, Entry &out) {
  // No attribute is named, so lifetime and expiry stay, while the service flag follows the rule
  // for password keys in change().
  return change(name, instance, {KeyKind::password, password}, {}, out);
}

Outcome Operations::remove(const char *name, const char *instance) {
  if (Outcome o = check_names(name, instance); !o.ok()) return o;
  // Protects the one instance that equals the realm's name. In realm A, krbtgt.A is refused, but
  // krbtgt.B, a trust key, can be removed.
  if (ticket_granting(name) && std::strcmp(instance, db_.realm()) == 0)
    return refuse(Status::bad_request,
                  "the realm's own ticket-granting key cannot be deleted");
  const kdc::DbStatus s = db_.remove(name, instance);
  if (s != kdc::DbStatus::ok) return db_failure(s);
  return {};
}

Outcome Operations::list_each(const std::function<void(const Entry &)> &each) {
  // Page by page, as parley_admind sends them.
  std::vector<Entry> page;
  // Both empty asks for the first page; afterwards they hold the last principal handed over, which
  // the next page starts after.
  char name[NAME_SZ] = {}, instance[NAME_SZ] = {};
  for (;;) {
    Outcome o = list_page(name, instance, 1024, page);
    // The end is an empty page, not a short one: 2500 principals take four calls, giving 1024,
    // 1024, 452 and 0.
    if (!o.ok() || page.empty()) return o;
    for (const Entry &e : page) each(e);
    // Copied out of the page, since the next call refills it.
    std::memcpy(name, page.back().name, NAME_SZ);
    std::memcpy(instance, page.back().instance, NAME_SZ);
  }
}

Outcome Operations::list_page(const char *after_name,
                              const char *after_instance, std::size_t max,
                              std::vector<Entry> &out) {
  std::vector<kdc::PrincipalInfo> page;
  const kdc::DbStatus s = db_.list_page(after_name, after_instance, max, page);
  if (s != kdc::DbStatus::ok) return db_failure(s);
  // Emptied once the query has succeeded, so on a failure `out` keeps what it held.
  out.clear();
  out.reserve(page.size());
  for (const auto &p : page) out.push_back(entry_of(p));
  return {};
}

Outcome Operations::show(const char *name, const char *instance, Entry &out) {
  kdc::Principal p;
  if (Outcome o = load(name, instance, p); !o.ok()) return o;
  out = entry_of(p);
  return {};
}

Outcome Operations::extract(const char *name, const char *instance, Entry &out,
                            des_cblock key) {
  kdc::Principal p;
  if (Outcome o = load(name, instance, p); !o.ok()) return o;
  static const des_cblock kNull = {};
  if (same_key(p.key, kNull))
    return refuse(Status::bad_request, "principal has a null key");
  // Both outputs are written after the last check, so a refusal leaves the caller's entry and key
  // buffer untouched.
  out = entry_of(p);
  std::memcpy(key, p.key, sizeof p.key);
  return {};
}

}  // namespace admind
