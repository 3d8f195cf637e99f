// The verifier keeps the key of an unchanged service key table between
// requests for any instance ("*"). A table that changes in any way (its
// bytes rewritten in place with the same size and times, a new file put in
// its place, the file removed) must be read again: a request is never
// verified with a key other than the one the table now holds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kdc_messages.h"
#include "krb.h"
#include "platform.h"
#include "support/env_fixture.h"
#include "wire.h"

namespace {

using parley::test::EnvFixture;

constexpr char kRealm[] = "LAB.REALM";
const des_cblock kKeyA = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1};
const des_cblock kKeyB = {0x0e, 0x32, 0x92, 0x32, 0xea, 0x6d, 0x0d, 0x73};
const des_cblock kSession = {0x58, 0x3e, 0x2c, 0xab, 0x4c, 0x1f, 0x7a, 0x52};

std::string srvtab_bytes(const des_cblock key) {
  std::string b;
  for (const char *t : {"parley", "hosta", kRealm}) b.append(t, strlen(t) + 1);
  b.push_back(1);  // key version
  b.append(reinterpret_cast<const char *>(key), 8);
  return b;
}

// Puts the table's modification time well in the past, so that it counts
// as settled.
void age(const std::string &path) {
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 60;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// An application request from alice at 127.0.0.1 with a ticket sealed
// under `service_key`.
ktext request(const des_cblock service_key) {
  krb::TicketContents t;
  std::strcpy(t.pname, "alice");
  std::strcpy(t.prealm, kRealm);
  t.flags = krb::wire::host_order_bit();
  t.address = htonl(INADDR_LOOPBACK);
  std::memcpy(t.session, kSession, 8);
  t.life = 96;
  t.time_sec = static_cast<std::uint32_t>(plat_time());
  std::strcpy(t.sname, "parley");
  std::strcpy(t.sinst, "hosta");
  ktext tkt{};
  EXPECT_EQ(krb::seal_ticket(t, service_key, &tkt), KRB_OK);

  krb::Authenticator a;
  std::strcpy(a.pname, "alice");
  std::strcpy(a.prealm, kRealm);
  a.checksum = 42;
  a.time_sec = t.time_sec;
  ktext auth{};
  EXPECT_EQ(krb::build_authenticator(a, &auth), KRB_OK);
  des_schedule ks;
  des_key_sched(kSession, ks);
  des_pcbc_encrypt(auth.dat, auth.dat, auth.length, ks, kSession, 1);

  ktext req{};
  krb::wire::Writer w(req.dat, sizeof req.dat);
  w.u8(KRB_PROT_VERSION);
  w.u8(static_cast<std::uint8_t>(AUTH_MSG_APPL_REQUEST_MUTUAL << 1 |
                                 krb::wire::host_order_bit()));
  w.u8(1);  // key version
  w.text(kRealm, NAME_SZ - 1);
  w.u8(static_cast<std::uint8_t>(tkt.length));
  w.u8(static_cast<std::uint8_t>(auth.length));
  w.bytes(tkt.dat, static_cast<std::size_t>(tkt.length));
  w.bytes(auth.dat, static_cast<std::size_t>(auth.length));
  EXPECT_TRUE(w.ok());
  req.length = static_cast<std::int16_t>(w.size());
  return req;
}

int verify(const ktext &req, const std::string &srvtab) {
  char instance[NAME_SZ] = "*";
  auth_dat ad{};
  const int st = krb_rd_req(&req, "parley", instance, htonl(INADDR_LOOPBACK),
                            &ad, srvtab.c_str());
  if (st == KRB_OK) {
    EXPECT_STREQ(instance, "hosta");
    EXPECT_EQ(ad.checksum, 42u);
  }
  return st;
}

enum class Change { kRewriteInPlace, kReplaceFile, kRemove };

class ServiceKeyCache : public ::testing::TestWithParam<Change> {};

TEST_P(ServiceKeyCache, AChangedTableIsReadAgain) {
  EnvFixture env;
  const std::string srvtab = env.write_file("srvtab", srvtab_bytes(kKeyA));
  age(srvtab);
  const ktext with_a = request(kKeyA);
  const ktext with_b = request(kKeyB);

  // Twice: the second one is served from the kept key.
  ASSERT_EQ(verify(with_a, srvtab), KRB_OK);
  ASSERT_EQ(verify(with_a, srvtab), KRB_OK);

  struct stat before;
  ASSERT_EQ(stat(srvtab.c_str(), &before), 0);
  switch (GetParam()) {
    case Change::kRewriteInPlace: {
      // Same inode, same size, and the old modification time put back.
      const std::string b = srvtab_bytes(kKeyB);
      const int fd = open(srvtab.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(pwrite(fd, b.data(), b.size(), 0),
                static_cast<ssize_t>(b.size()));
      const timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(futimens(fd, times), 0);
      close(fd);
      break;
    }
    case Change::kReplaceFile: {
      const std::string fresh =
          env.write_file("srvtab.new", srvtab_bytes(kKeyB));
      age(fresh);
      ASSERT_EQ(rename(fresh.c_str(), srvtab.c_str()), 0);
      break;
    }
    case Change::kRemove:
      ASSERT_EQ(unlink(srvtab.c_str()), 0);
      break;
  }

  if (GetParam() == Change::kRemove) {
    EXPECT_EQ(verify(with_a, srvtab), RDREQ_UNDECODABLE);
  } else {
    EXPECT_NE(verify(with_a, srvtab), KRB_OK);
    EXPECT_EQ(verify(with_b, srvtab), KRB_OK);
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, ServiceKeyCache,
                         ::testing::Values(Change::kRewriteInPlace,
                                           Change::kReplaceFile,
                                           Change::kRemove));

}  // namespace
