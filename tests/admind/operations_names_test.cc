// The operations' own checks, where every add and change ends up
// (parley_admin here, or parley_admind for a remote client): the one length
// rule for names (nothing longer than a ticket file reads back is stored),
// and each refusal with its reason.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "database.h"
#include "operations.h"
#include "support/temp_dir.h"

namespace {

TEST(OperationsNames, AddRefusesWhatATicketFileCannotHold) {
  parley::test::TempDir dir;
  std::unique_ptr<kdc::Database> db;
  ASSERT_EQ(
      kdc::Database::create(dir / "r.db", dir / "r.stash", "OPS.TEST", db),
      kdc::DbStatus::ok);
  admind::Operations ops(*db, kdc::PasswordRules{});
  const admind::NewKey random{admind::KeyKind::random, ""};
  const std::string n18(18, 'n'), n19(19, 'n');
  const struct {
    std::string name, instance;
    bool ok;
  } cases[] = {{n18, "", true},
               {n19, "", false},
               {"svc", n18, true},
               {"svc", n19, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name + "." + c.instance);
    admind::Entry e;
    const admind::Outcome o =
        ops.add(c.name.c_str(), c.instance.c_str(), random, {}, e);
    EXPECT_EQ(o.ok(), c.ok) << o.reason;
    kdc::Principal p;
    EXPECT_EQ(
        db->get(c.name.c_str(), c.instance.c_str(), p) == kdc::DbStatus::ok,
        c.ok);
  }
}

// Every refusal of the operations, with its status and its reason, and
// the row it concerns left as it was. Each case sits next to what is just
// allowed, so that a check loosened or moved by one shows too.
TEST(OperationsRefusals, EachSaysWhyAndChangesNothing) {
  parley::test::TempDir dir;
  std::unique_ptr<kdc::Database> db;
  ASSERT_EQ(
      kdc::Database::create(dir / "r.db", dir / "r.stash", "OPS.TEST", db),
      kdc::DbStatus::ok);
  admind::Operations ops(*db, kdc::PasswordRules{});
  using admind::KeyKind;
  using admind::Status;
  const admind::NewKey random{KeyKind::random, ""};
  const admind::NewKey alice_pw{KeyKind::password, "amber-lantern-77"};
  admind::Entry e;
  ASSERT_TRUE(ops.add("alice", "", alice_pw, {}, e).ok());
  ASSERT_TRUE(ops.add("krbtgt", "OTHER.TEST", random, {}, e).ok());
  ASSERT_TRUE(ops.add("krbtgt", "OTHER.TEST.X", random, {}, e).ok());
  ASSERT_TRUE(ops.add("nokey", "", random, {}, e).ok());
  ASSERT_TRUE(db->modify("nokey", "", [](kdc::Principal &p) {
    std::memset(p.key, 0, sizeof p.key);
    return kdc::DbStatus::ok;
  }) == kdc::DbStatus::ok);
  admind::Attributes not_service;
  not_service.set = admind::Attributes::kService;
  not_service.service = false;
  admind::Attributes service = not_service;
  service.service = true;

  des_cblock key;
  const struct {
    const char *what;
    std::function<admind::Outcome()> call;
    Status status;  // ok: allowed
    const char *reason;
  } cases[] = {
      {"the realm's own ticket-granting key deleted",
       [&] { return ops.remove("krbtgt", "OPS.TEST"); }, Status::bad_request,
       "the realm's own ticket-granting key cannot be deleted"},
      {"a trust key deleted",
       [&] { return ops.remove("krbtgt", "OTHER.TEST"); }, Status::ok, ""},
      {"a ticket-granting key made no service",
       [&] { return ops.change("krbtgt", "OTHER.TEST.X", {}, not_service, e); },
       Status::bad_request, "a ticket-granting key is always a service"},
      {"a ticket-granting key kept a service",
       [&] { return ops.change("krbtgt", "OTHER.TEST.X", {}, service, e); },
       Status::ok, ""},
      {"the current password again",
       [&] { return ops.change("alice", "", alice_pw, {}, e); }, Status::policy,
       "the new password is the current one"},
      {"nothing to change", [&] { return ops.change("alice", "", {}, {}, e); },
       Status::bad_request, "nothing to change"},
      {"an add without a key",
       [&] {
         return ops.add("bob", "", {KeyKind::none, ""}, {}, e);
       },
       Status::bad_request, "no new key given"},
      {"an add of one that exists",
       [&] { return ops.add("alice", "", random, {}, e); }, Status::exists,
       "principal already exists"},
      {"a change of one unknown",
       [&] { return ops.change("carol", "", random, {}, e); },
       Status::not_found, "unknown principal"},
      {"a name with a dot",
       [&] { return ops.add("bad.name", "", random, {}, e); },
       Status::bad_request, "not a valid principal name"},
      {"the key of a null key extracted",
       [&] { return ops.extract("nokey", "", e, key); }, Status::bad_request,
       "principal has a null key"},
      {"a key extracted", [&] { return ops.extract("alice", "", e, key); },
       Status::ok, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    kdc::Principal before_alice, after_alice;
    ASSERT_EQ(db->get("alice", "", before_alice), kdc::DbStatus::ok);
    const admind::Outcome o = c.call();
    EXPECT_EQ(o.status, c.status) << o.reason;
    EXPECT_NE(o.reason.find(c.reason), std::string::npos) << o.reason;
    if (c.status == Status::ok) continue;
    ASSERT_EQ(db->get("alice", "", after_alice), kdc::DbStatus::ok);
    EXPECT_EQ(after_alice.kvno, before_alice.kvno);
    EXPECT_EQ(std::memcmp(after_alice.key, before_alice.key, 8), 0);
  }
  kdc::Principal p;
  EXPECT_EQ(db->get("krbtgt", "OPS.TEST", p), kdc::DbStatus::ok);
  EXPECT_EQ(db->get("bob", "", p), kdc::DbStatus::not_found);
  ASSERT_EQ(db->get("krbtgt", "OTHER.TEST.X", p), kdc::DbStatus::ok);
  EXPECT_EQ(p.attributes & kdc::kAttrNotService, 0);
}

}  // namespace
