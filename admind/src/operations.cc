// The admin operations over the principal database; see operations.h.
#include "operations.h"

#include <cstring>

#include "secret.h"

namespace admind {
namespace {

Outcome refuse(Status s, std::string reason) {
  return {s, std::move(reason)};
}

std::string who(const char *name, const char *instance) {
  std::string s = name;
  if (instance[0]) s += std::string(".") + instance;
  return s;
}

void apply(const Attributes &a, kdc::PrincipalInfo &p) {
  if (a.set & Attributes::kMaxLife) p.max_life = a.max_life;
  if (a.set & Attributes::kExpiry) p.expiry = a.expiry;
  if (a.set & Attributes::kService) {
    if (a.service)
      p.attributes &= ~kdc::kAttrNotService;
    else
      p.attributes |= kdc::kAttrNotService;
  }
}

bool same_key(const des_cblock a, const des_cblock b) {
  unsigned char diff = 0;
  for (int i = 0; i < 8; ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

}  // namespace

Entry entry_of(const kdc::PrincipalInfo &p) {
  Entry e;
  std::memcpy(e.name, p.name, sizeof e.name);
  std::memcpy(e.instance, p.instance, sizeof e.instance);
  e.kvno = p.kvno;
  e.max_life = p.max_life;
  e.expiry = p.expiry;
  e.attributes = p.attributes;
  return e;
}

Outcome Operations::db_failure(kdc::DbStatus s) const {
  if (s == kdc::DbStatus::not_found)
    return refuse(Status::not_found, "unknown principal");
  if (s == kdc::DbStatus::exists)
    return refuse(Status::exists, "principal already exists");
  if (s == kdc::DbStatus::bad_name)
    return refuse(Status::bad_request, "not a valid principal name");
  return refuse(Status::failed,
                std::string("database: ") + kdc::db_status_text(s));
}

Outcome Operations::check_names(const char *name, const char *instance) const {
  if (!kdc::valid_name(name) || !kdc::valid_instance(instance))
    return refuse(Status::bad_request, "not a valid principal name");
  return {};
}

Outcome Operations::load(const char *name, const char *instance,
                         kdc::Principal &p) {
  if (Outcome o = check_names(name, instance); !o.ok()) return o;
  const kdc::DbStatus s = db_.get(name, instance, p);
  if (s != kdc::DbStatus::ok) return db_failure(s);
  return {};
}

Outcome Operations::new_key(KeyKind kind, const char *password,
                            const char *name, const char *instance,
                            des_cblock key) const {
  if (kind == KeyKind::random) {
    if (kdc::random_key(key) != kdc::DbStatus::ok)
      return refuse(Status::failed, "the random source failed");
    return {};
  }
  if (kind != KeyKind::password)
    return refuse(Status::bad_request, "no new key given");
  const std::string why =
      kdc::password_refusal(password, name, instance, nullptr, rules_);
  if (!why.empty()) return refuse(Status::policy, why);
  kdc::key_from_password(password, key);
  return {};
}

Outcome Operations::change_own_password(const char *name, const char *instance,
                                        const char *password, Entry &out) {
  kdc::Principal p;
  if (Outcome o = load(name, instance, p); !o.ok()) return o;
  des_cblock key;
  krb::WipeOnExit wipe_key(key);
  if (Outcome o = new_key(KeyKind::password, password, name, instance, key);
      !o.ok())
    return o;
  if (same_key(key, p.key))
    return refuse(Status::policy, "the new password is the current one");
  const kdc::DbStatus s = db_.change_key(name, instance, key);
  if (s != kdc::DbStatus::ok) return db_failure(s);
  return show(name, instance, out);
}

Outcome Operations::add(const char *name, const char *instance, KeyKind key,
                        const char *password, const Attributes &a, Entry &out) {
  if (Outcome o = check_names(name, instance); !o.ok()) return o;
  kdc::Principal p;
  if (db_.get(name, instance, p) == kdc::DbStatus::ok)
    return refuse(Status::exists, who(name, instance) + ": already exists");
  p = kdc::Principal{};
  std::memcpy(p.name, name, std::strlen(name) + 1);
  std::memcpy(p.instance, instance, std::strlen(instance) + 1);
  if (key == KeyKind::password) p.attributes |= kdc::kAttrNotService;
  apply(a, p);
  if (Outcome o = new_key(key, password, name, instance, p.key); !o.ok())
    return o;
  const kdc::DbStatus s = db_.add(p);
  if (s != kdc::DbStatus::ok) return db_failure(s);
  out = entry_of(p);
  return {};
}

Outcome Operations::change_key(const char *name, const char *instance,
                               KeyKind key, const char *password, Entry &out) {
  kdc::Principal p;
  if (Outcome o = load(name, instance, p); !o.ok()) return o;
  des_cblock k;
  krb::WipeOnExit wipe_k(k);
  if (Outcome o = new_key(key, password, name, instance, k); !o.ok()) return o;
  const kdc::DbStatus s = db_.change_key(name, instance, k);
  if (s != kdc::DbStatus::ok) return db_failure(s);
  return show(name, instance, out);
}

Outcome Operations::modify(const char *name, const char *instance,
                           const Attributes &a, Entry &out) {
  if (!a.set) return refuse(Status::bad_request, "no attribute to change");
  kdc::Principal p;
  if (Outcome o = load(name, instance, p); !o.ok()) return o;
  apply(a, p);
  const kdc::DbStatus s = db_.change(p);
  if (s != kdc::DbStatus::ok) return db_failure(s);
  out = entry_of(p);
  return {};
}

Outcome Operations::remove(const char *name, const char *instance) {
  if (Outcome o = check_names(name, instance); !o.ok()) return o;
  if (std::strcmp(name, "krbtgt") == 0 &&
      std::strcmp(instance, db_.realm()) == 0)
    return refuse(Status::bad_request,
                  "the realm's own ticket-granting key cannot be deleted");
  const kdc::DbStatus s = db_.remove(name, instance);
  if (s != kdc::DbStatus::ok) return db_failure(s);
  return {};
}

Outcome Operations::list(std::vector<Entry> &out) {
  std::vector<kdc::PrincipalInfo> all;
  const kdc::DbStatus s = db_.list(all);
  if (s != kdc::DbStatus::ok) return db_failure(s);
  out.clear();
  out.reserve(all.size());
  for (const auto &p : all) out.push_back(entry_of(p));
  return {};
}

Outcome Operations::show(const char *name, const char *instance, Entry &out) {
  kdc::Principal p;
  if (Outcome o = load(name, instance, p); !o.ok()) return o;
  out = entry_of(p);
  return {};
}

Outcome Operations::extract(const char *name, const char *instance,
                            kdc::Principal &out) {
  if (Outcome o = load(name, instance, out); !o.ok()) return o;
  static const des_cblock kNull = {};
  if (same_key(out.key, kNull))
    return refuse(Status::bad_request, "principal has a null key");
  return {};
}

}  // namespace admind
