// Makes a large realm for the scale figures: copies a realm's database into
// a new one with `--count` more principals (user000000, user000001, ...),
// every one of them a copy of the row of `--like` (a random-key service, so
// each may be asked for as a client or as a service). The keys stay sealed
// under the realm's master key; the new database (an SQLite file or a
// PostgreSQL database) is filled in one transaction, as a load fills it.
//
//   realm_rows --database DB --stash STASH --into NEWDB --count N
//              [--like parley.localhost] [--prefix user]
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "database.h"
#include "db_backend.h"
#include "load_common.h"

int main(int argc, char **argv) {
  const std::string database = load::option(argc, argv, "--database", "");
  const std::string stash = load::option(argc, argv, "--stash", "");
  const std::string into = load::option(argc, argv, "--into", "");
  const long count = load::option_long(argc, argv, "--count", 0);
  const std::string like =
      load::option(argc, argv, "--like", "parley.localhost");
  const std::string prefix = load::option(argc, argv, "--prefix", "user");
  if (database.empty() || stash.empty() || into.empty() || count <= 0 ||
      count > 99'999'999 || prefix.size() > 10) {
    std::fprintf(stderr,
                 "usage: realm_rows --database DB --stash STASH --into NEWDB "
                 "--count N [--like NAME.INSTANCE] [--prefix P]\n");
    return 2;
  }
  std::unique_ptr<kdc::Database> db;
  std::string detail;
  kdc::DbStatus s = kdc::Database::open(database, stash, db, &detail);
  if (s != kdc::DbStatus::ok) {
    std::fprintf(stderr, "realm_rows: %s (%s)\n", kdc::db_status_text(s),
                 detail.c_str());
    return 1;
  }
  kdc::MetaRow meta;
  std::vector<kdc::SealedRow> rows;
  s = db->snapshot(meta, [&](const kdc::SealedRow &r) {
    rows.push_back(r);
    return kdc::DbStatus::ok;
  });
  if (s != kdc::DbStatus::ok) {
    std::fprintf(stderr, "realm_rows: %s\n", kdc::db_status_text(s));
    return 1;
  }
  const kdc::SealedRow *model = nullptr;
  for (const kdc::SealedRow &r : rows)
    if (like == std::string(r.name) + "." + r.instance) model = &r;
  if (!model) {
    std::fprintf(stderr, "realm_rows: no principal %s\n", like.c_str());
    return 1;
  }
  const kdc::SealedRow copy = *model;
  // The new database's rows go in as a load puts them: schema, realm
  // record and rows in one write transaction.
  std::unique_ptr<kdc::Backend> out;
  std::string error;
  s = kdc::open_backend(into, true, false, out, error);
  if (s == kdc::DbStatus::ok) s = out->begin(kdc::Txn::write);
  if (s == kdc::DbStatus::ok) s = out->create_schema(meta);
  if (s == kdc::DbStatus::ok) s = out->load_begin();
  for (std::size_t i = 0; s == kdc::DbStatus::ok && i < rows.size(); ++i)
    s = out->load_row(rows[i]);
  for (long i = 0; s == kdc::DbStatus::ok && i < count; ++i) {
    kdc::SealedRow r = copy;
    std::snprintf(r.name, sizeof r.name, "%s%06ld", prefix.c_str(), i);
    r.instance[0] = '\0';
    s = out->load_row(r);
  }
  if (s == kdc::DbStatus::ok) s = out->load_end();
  if (s == kdc::DbStatus::ok) s = out->commit();
  if (s != kdc::DbStatus::ok) {
    std::fprintf(stderr, "realm_rows: %s (%s)\n", kdc::db_status_text(s),
                 (out ? out->error() : error).c_str());
    if (out) out->discard();
    return 1;
  }
  std::printf("%zu principals\n",
              rows.size() + static_cast<std::size_t>(count));
  return 0;
}
