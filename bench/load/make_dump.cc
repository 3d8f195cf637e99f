// Writes the dump of a large realm for the scale figures: every row of a
// small realm (its ticket-granting key, the admin server's key, an
// administrator) and `count` more principals, each a copy of the template
// principal's row under a name of its own (<prefix>000000, <prefix>000001,
// ..., the names kdc_load --spread asks for), so that
// a realm of millions is made in seconds instead of by adding each one.
//
//   make_dump --database DB --stash STASH --template NAME --count N
//             --out FILE [--prefix user]
//
// The copies share the template's sealed key; each is a principal the KDC
// answers for. Names sort after the small realm's rows, so the dump is in
// the order a dump is written in.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "database.h"
#include "db_backend.h"
#include "dump_stream.h"
#include "load_common.h"

int main(int argc, char **argv) {
  const std::string database = load::option(argc, argv, "--database", "");
  const std::string stash = load::option(argc, argv, "--stash", "");
  const std::string name = load::option(argc, argv, "--template", "");
  const std::string out_path = load::option(argc, argv, "--out", "");
  const std::string prefix = load::option(argc, argv, "--prefix", "user");
  const long count = load::option_long(argc, argv, "--count", 0);
  if (database.empty() || stash.empty() || name.empty() || out_path.empty() ||
      count < 0 || count > 99999999 || prefix.size() > 10) {
    std::fprintf(stderr,
                 "usage: make_dump --database DB --stash STASH --template "
                 "NAME --count N --out FILE [--prefix P]\n");
    return 2;
  }
  std::unique_ptr<kdc::Database> db;
  std::string detail;
  if (kdc::Database::open(database, stash, db, &detail) != kdc::DbStatus::ok) {
    std::fprintf(stderr, "make_dump: %s\n", detail.c_str());
    return 1;
  }
  des_cblock master = {};
  const int fd = ::open(stash.c_str(), O_RDONLY | O_CLOEXEC);
  const bool read = fd >= 0 && ::read(fd, master, 8) == 8;
  if (fd >= 0) ::close(fd);
  if (!read) {
    std::fprintf(stderr, "make_dump: cannot read %s\n", stash.c_str());
    return 1;
  }
  kdc::DumpWriter out(master);
  kdc::MetaRow meta;
  kdc::SealedRow model;
  bool found = false, begun = false;
  kdc::DbStatus s = db->snapshot(meta, [&](const kdc::SealedRow &row) {
    if (name == row.name && row.instance[0] == '\0') {
      model = row;
      found = true;
    }
    if (!begun) {
      begun = true;
      const kdc::DbStatus b = out.begin(out_path, meta);
      if (b != kdc::DbStatus::ok) return b;
    }
    return out.row(row);
  });
  if (s == kdc::DbStatus::ok && !found) {
    std::fprintf(stderr, "make_dump: no principal %s\n", name.c_str());
    return 1;
  }
  for (long i = 0; s == kdc::DbStatus::ok && i < count; ++i) {
    kdc::SealedRow row = model;
    std::snprintf(row.name, sizeof row.name, "%s%06ld", prefix.c_str(), i);
    s = out.row(row);
  }
  if (s == kdc::DbStatus::ok) s = out.finish();
  if (s != kdc::DbStatus::ok) {
    std::fprintf(stderr, "make_dump: %s %s\n", kdc::db_status_text(s),
                 out.error().c_str());
    return 1;
  }
  std::printf("%llu principals in %s\n",
              static_cast<unsigned long long>(out.rows()), out_path.c_str());
  return 0;
}
