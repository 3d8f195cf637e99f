// The path rule, krb.cnf look-ups, host instances and local names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "krb.h"
#include "support/env_fixture.h"

namespace {

using parley::test::EnvFixture;

TEST(ResPath, DirectoryReplacedAtTheLastSlashOrRefused) {
  unsetenv("PARLEY_TEST_DIR");
  EXPECT_STREQ(res_path("/etc/krb.cnf", "PARLEY_TEST_DIR"), "/etc/krb.cnf");
  struct Case {
    std::string value;
    std::optional<std::string> want;  // nullopt: refused
  } cases[] = {
      {"/e/conf", "/e/conf/krb.cnf"},
      {"/e/conf/", "/e/conf//krb.cnf"},  // no separator added or removed
      {"", "/krb.cnf"},
      {std::string(71, 'd'), std::string(71, 'd') + "/krb.cnf"},  // 79 chars
      {std::string(72, 'd'), std::nullopt},  // 80 characters do not fit
  };
  for (const auto &c : cases) {
    setenv("PARLEY_TEST_DIR", c.value.c_str(), 1);
    const char *got = res_path("/etc/krb.cnf", "PARLEY_TEST_DIR");
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << c.value.size();
    } else {
      ASSERT_NE(got, nullptr) << c.value.size();
      EXPECT_EQ(std::string(got), *c.want);
    }
  }
  unsetenv("PARLEY_TEST_DIR");
}

TEST(Krbcnf, MissingFileGivesTheBuiltInDefaults) {
  EnvFixture env;  // ETC points at a directory without krb.cnf
  char r[REALM_SZ] = {};
  char h[KRB_HOST_SZ] = {};
  EXPECT_EQ(krb_get_lrealm(r, 1), KRB_OK);
  EXPECT_STREQ(r, "YOUR_KRB.RE.ALM");
  EXPECT_EQ(krb_get_krbhst(h, "ANY.REALM", 1), KRB_OK);
  EXPECT_STREQ(h, "kerberos");
  EXPECT_EQ(krb_get_lrealm(r, 2), KRB_GENERIC_FAILURE);
  EXPECT_EQ(krb_get_krbhst(h, "ANY.REALM", 2), KRB_GENERIC_FAILURE);
}

TEST(Krbcnf, LocalRealm) {
  struct Case {
    std::string cnf;
    int n;
    int status;
    const char *realm;
  } cases[] = {
      {"LAB.REALM\nLAB.REALM kdc1\n", 1, KRB_OK, "LAB.REALM"},
      {"\n \t\n  LAB.REALM OTHER kdc\n", 1, KRB_OK, "LAB.REALM"},
      {"LAB.REALM\r\n", 1, KRB_OK, "LAB.REALM"},
      {"LAB.REALM\n", 2, KRB_GENERIC_FAILURE, nullptr},
      {"", 1, KRB_GENERIC_FAILURE, nullptr},
      {"\n  \n\t\n", 1, KRB_GENERIC_FAILURE, nullptr},
      {std::string(19, 'R') + "\n", 1, KRB_OK, "RRRRRRRRRRRRRRRRRRR"},
      // A realm longer than its field is refused, not cut to another realm.
      {std::string(20, 'R') + "\n", 1, KRB_GENERIC_FAILURE, nullptr},
  };
  for (const auto &c : cases) {
    EnvFixture env;
    env.write_krb_cnf(c.cnf);
    char r[REALM_SZ] = "untouched";
    EXPECT_EQ(krb_get_lrealm(r, c.n), c.status) << c.cnf;
    if (c.realm) {
      EXPECT_STREQ(r, c.realm) << c.cnf;
    }
  }
}

TEST(Krbcnf, KdcHosts) {
  const std::string example =
      "LAB.REALM\nLAB.REALM kdc1\nOTHER.REALM kdc9\nLAB.REALM kdc2\n";
  // A line longer than 511 characters is read as two lines: the second
  // piece here is an entry of its own.
  const std::string long_line =
      "LAB.REALM\nA" + std::string(510, ' ') + "LAB.REALM kdc7\n";
  struct Case {
    std::string cnf;
    const char *realm;
    int n;
    const char *host;  // nullptr: failure
  } cases[] = {
      {example, "LAB.REALM", 1, "kdc1"},
      {example, "LAB.REALM", 2, "kdc2"},
      {example, "LAB.REALM", 3, nullptr},
      {example, "lab.realm", 1, nullptr},  // realms compare case-sensitively
      // ... and whole: a realm that begins or ends like another is not it.
      {"LAB\nLAB.REALM kdc1\nLAB kdc2\n", "LAB", 1, "kdc2"},
      {example, "LAB.REALMS", 1, nullptr},
      {example, "OTHER.REALM", 1, "kdc9"},
      {example, "LAB.REALM", 0, nullptr},  // there is no host number 0
      {example, "LAB.REALM", -1, nullptr},
      // The rest of the local realm's line is read as an entry line.
      {"R1 R2 H\n", "R2", 1, "H"},
      {"R1 H\n", "R1", 1, nullptr},
      {"LAB.REALM\n  \tLAB.REALM   kdc1 extra words\n", "LAB.REALM", 1, "kdc1"},
      {"LAB.REALM\nLAB.REALM\nkdc1\nLAB.REALM kdc2\n", "LAB.REALM", 1, "kdc2"},
      {"LAB.REALM\r\nLAB.REALM kdc1\r\n", "LAB.REALM", 1, "kdc1"},
      {"\n\n\n", "LAB.REALM", 1, nullptr},
      {long_line, "LAB.REALM", 1, "kdc7"},
      {"LAB.REALM\nLAB.REALM " + std::string(99, 'h') + "\n", "LAB.REALM", 1,
       "99h"},
      // A host longer than the field is an entry that cannot be used; the
      // numbering of the later entries is kept.
      {"LAB.REALM\nLAB.REALM " + std::string(100, 'h') + "\nLAB.REALM kdc2\n",
       "LAB.REALM", 1, nullptr},
      {"LAB.REALM\nLAB.REALM " + std::string(100, 'h') + "\nLAB.REALM kdc2\n",
       "LAB.REALM", 2, "kdc2"},
  };
  for (const auto &c : cases) {
    EnvFixture env;
    env.write_krb_cnf(c.cnf);
    char h[KRB_HOST_SZ];
    const int16_t status = krb_get_krbhst(h, c.realm, c.n);
    if (!c.host) {
      EXPECT_EQ(status, KRB_GENERIC_FAILURE) << c.cnf << " #" << c.n;
      continue;
    }
    ASSERT_EQ(status, KRB_OK) << c.cnf << " #" << c.n;
    if (std::strcmp(c.host, "99h") == 0)
      EXPECT_EQ(std::string(h), std::string(99, 'h'));
    else
      EXPECT_STREQ(h, c.host) << c.cnf;
  }
}

// Any file gives a status, and a host that fits its field or nothing.
TEST(Krbcnf, RandomFilesGiveAStatus) {
  EnvFixture env;
  std::mt19937 rng(1234);
  const char alphabet[] = "AB. \t\n\r\0x";
  for (int k = 0; k < 200; ++k) {
    std::string cnf(rng() % 2000, ' ');
    for (char &c : cnf)
      c = rng() % 16 ? alphabet[rng() % (sizeof alphabet - 1)]
                     : static_cast<char>(rng());
    env.write_krb_cnf(cnf);
    char r[REALM_SZ];
    char h[KRB_HOST_SZ + 1];
    h[KRB_HOST_SZ] = 'G';  // guard
    const int16_t lr = krb_get_lrealm(r, 1);
    EXPECT_TRUE(lr == KRB_OK || lr == KRB_GENERIC_FAILURE);
    if (lr == KRB_OK) {
      EXPECT_LT(std::strlen(r), std::size_t{REALM_SZ});
    }
    for (int n = 1; n <= 3; ++n) {
      const int16_t s = krb_get_krbhst(h, "A", n);
      EXPECT_TRUE(s == KRB_OK || s == KRB_GENERIC_FAILURE);
      if (s == KRB_OK) {
        EXPECT_LT(std::strlen(h), std::size_t{KRB_HOST_SZ});
      }
    }
    EXPECT_EQ(h[KRB_HOST_SZ], 'G');
  }
}

TEST(HostInstance, OfficialNameCutAtTheFirstDotAndLowerCased) {
  EnvFixture env;
  env.write_hosts("127.0.0.1 ALPHA.Lab.Realm a1\n127.0.0.2 Beta b\n");
  EXPECT_STREQ(krb_get_phost("a1"), "alpha");
  EXPECT_STREQ(krb_get_phost("B"), "beta");
  const char *unknown = "No.Such-Host.invalid";
  EXPECT_EQ(krb_get_phost(unknown), unknown);
  EXPECT_STREQ(krb_get_phost(unknown), "No.Such-Host.invalid");
}

TEST(LocalName, OnlyLocalRealmWithoutInstanceAndTheRealmIsCached) {
  EnvFixture env;
  env.write_krb_cnf("LAB.REALM\n");
  auth_dat ad{};
  std::strcpy(ad.pname, "alice");
  std::strcpy(ad.prealm, "LAB.REALM");
  char lname[NAME_SZ] = {};
  EXPECT_EQ(krb_kntoln(&ad, lname), KRB_OK);
  EXPECT_STREQ(lname, "alice");

  std::strcpy(ad.pinst, "admin");
  EXPECT_EQ(krb_kntoln(&ad, lname), KRB_GENERIC_FAILURE);
  ad.pinst[0] = '\0';
  // Only the local realm itself: not one that begins or ends like it.
  for (const char *other : {"OTHER.REALM", "LAB.REALMX", "LAB.REAL", ""}) {
    std::strcpy(ad.prealm, other);
    EXPECT_EQ(krb_kntoln(&ad, lname), KRB_GENERIC_FAILURE) << other;
  }
  std::strcpy(ad.prealm, "OTHER.REALM");

  // The local realm was read once; a changed file is not seen.
  env.write_krb_cnf("OTHER.REALM\n");
  EXPECT_EQ(krb_kntoln(&ad, lname), KRB_GENERIC_FAILURE);
  std::strcpy(ad.prealm, "LAB.REALM");
  EXPECT_EQ(krb_kntoln(&ad, lname), KRB_OK);
}

TEST(LocalName, UnreadableRealmIsNotCached) {
  EnvFixture env;
  env.write_krb_cnf("\n");
  auth_dat ad{};
  std::strcpy(ad.pname, "alice");
  std::strcpy(ad.prealm, "LAB.REALM");
  char lname[NAME_SZ];
  EXPECT_EQ(krb_kntoln(&ad, lname), KRB_GENERIC_FAILURE);
  env.write_krb_cnf("LAB.REALM\n");
  EXPECT_EQ(krb_kntoln(&ad, lname), KRB_OK);
}

}  // namespace
