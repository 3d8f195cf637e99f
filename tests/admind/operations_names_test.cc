// The one length rule for names, where every add ends up (parley_admin
// here, or parley_admind for a remote client): nothing longer than a ticket
// file reads back is stored.
#include <gtest/gtest.h>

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

}  // namespace
