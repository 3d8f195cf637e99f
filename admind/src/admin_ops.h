// admin_ops.h - what can be done to a realm's principals, whoever serves
// it: parley_admin's subcommands call this interface, served from the
// database on this machine (Operations, operations.h) or by parley_admind
// over the network (RemoteOps, admin_client.h). One code path per
// subcommand, whichever serves it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "des.h"
#include "protocol.h"

namespace admind {

struct Outcome {
  Status status = Status::ok;
  std::string reason;  // one line without the principal's name; empty when ok
  bool ok() const { return status == Status::ok; }
};

// A new key: from a password (the policy applies) or a random one.
struct NewKey {
  KeyKind kind = KeyKind::none;
  const char *password = "";
};

class AdminOps {
 public:
  virtual ~AdminOps() = default;
  // The realm whose principals these are.
  virtual const char *realm() const = 0;
  // A new principal. Without an explicit service flag in `a`, it may be a
  // service when its key is random (or it is krbtgt.*), not when its key
  // comes from a password.
  virtual Outcome add(const char *name, const char *instance, const NewKey &key,
                      const Attributes &a, Entry &out) = 0;
  // A new key (then the next key version) and/or the attributes `a` names;
  // a new key without an explicit service flag sets it as add does. A new
  // password must give another key than the current one.
  virtual Outcome change(const char *name, const char *instance,
                         const NewKey &key, const Attributes &a,
                         Entry &out) = 0;
  virtual Outcome remove(const char *name, const char *instance) = 0;
  // Every principal in order, each handed to `each` as it comes: a realm
  // of millions is listed in the memory of one chunk. On a failure part
  // way, the ones before were handed over already.
  virtual Outcome list_each(const std::function<void(const Entry &)> &each) = 0;
  // The same, gathered.
  Outcome list(std::vector<Entry> &out) {
    out.clear();
    return list_each([&](const Entry &e) { out.push_back(e); });
  }
  virtual Outcome show(const char *name, const char *instance, Entry &out) = 0;
  // The principal with its key, for a service key table; a null key is
  // refused.
  virtual Outcome extract(const char *name, const char *instance, Entry &out,
                          des_cblock key) = 0;
  // Whether `op` with this key kind and these attributes would be allowed,
  // asked before a password is typed for it; nothing is done. Whoever holds
  // the database here may do everything.
  virtual Outcome may(Op op, const char *name, const char *instance,
                      KeyKind key, const Attributes &a) {
    (void)op, (void)name, (void)instance, (void)key, (void)a;
    return {};
  }
};

}  // namespace admind
