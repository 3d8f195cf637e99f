// parley_kdc as a system service: it tells the service manager it is ready
// only once its port answers, gives up root for the user named, reopens its
// log on SIGHUP (in every worker), and can log to syslog.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "daemon.h"
#include "kdc_fixture.h"
#include "support/process.h"
#include "support/service.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace parley::test {
namespace {

// One datagram out, one answer back within a second, or -1.
int ask_once(std::uint16_t port, const ktext &req) {
  unsigned char answer[1500];
  return exchange(port, req.dat, static_cast<std::size_t>(req.length), answer,
                  sizeof answer, 1, 1s);
}

// krb.cnf names another realm, as on a host that serves one realm and
// belongs to another: the database's realm is served.
TEST(KdcService, ReadyIsSentOnceThePortAnswers) {
  AliceRealm realm("SVC.TEST");
  std::ofstream(realm.dir() / "krb.cnf") << "OTHER.REALM\nOTHER.REALM kdc\n";
  NotifyListener manager(realm.dir() / "notify");
  ASSERT_GE(manager.fd(), 0);
  const std::string port_file = realm.dir() / "kdc.port";
  Process kdc(
      bin("parley_kdc"),
      {"--database", realm.database(), "--stash", realm.stash(), "--address",
       "127.0.0.1", "--port", "0", "--port-file", port_file},
      {.env = {"ETC=" + realm.dir().str(),
               "NOTIFY_SOCKET=" + (realm.dir() / "notify")}});
  ASSERT_EQ(manager.next(), "READY=1\nSTATUS=Serving realm SVC.TEST")
      << kdc.err();
  const std::uint16_t port = wait_for_port_file(port_file, kdc);
  // Ready means ready: the first datagram is answered, without retries.
  EXPECT_GT(ask_once(port, realm.initial_request("nobody")), 0);
  RunResult r = kdc.stop();
  EXPECT_EQ(r.status, 0);
  // The start line names the port the kernel chose, as the port file does.
  EXPECT_NE(r.err.find("realm SVC.TEST on 127.0.0.1 port " +
                       std::to_string(port) + "\n"),
            std::string::npos)
      << r.err;
}

// logrotate moves the log away and sends SIGHUP: every worker then writes
// to a new file at the same path, and nothing more to the old one.
TEST(KdcService, SighupReopensTheLogInEveryWorker) {
  AliceRealm realm("SVC.TEST");
  NotifyListener manager(realm.dir() / "notify");
  const std::string log = realm.dir() / "kdc.log";
  const std::string port_file = realm.dir() / "kdc.port";
  Process kdc(bin("parley_kdc"),
              {"--database", realm.database(), "--stash", realm.stash(),
               "--address", "127.0.0.1", "--port", "0", "--port-file",
               port_file, "--log", log, "--workers", "2"},
              {.env = {"ETC=" + realm.dir().str(),
                       "NOTIFY_SOCKET=" + (realm.dir() / "notify")}});
  ASSERT_EQ(manager.next(), "READY=1\nSTATUS=Serving realm SVC.TEST")
      << kdc.err();
  const std::uint16_t port = wait_for_port_file(port_file, kdc);

  std::filesystem::rename(log, log + ".1");
  kdc.kill(SIGHUP);
  ASSERT_TRUE(wait_for_file_text(log, "SIGHUP: log reopened", 5s, 2))
      << file_text(log) << kdc.err();
  // Each request goes to one of the two workers; both now log here. (An
  // answered request always has its line; refusals only their first few a
  // minute.)
  const ktext req = realm.initial_request();
  for (int i = 0; i < 8; ++i) EXPECT_GT(ask_once(port, req), 0);
  EXPECT_TRUE(wait_for_file_text(log, "AS alice@SVC.TEST", 5s, 8))
      << file_text(log);
  EXPECT_EQ(count_of(file_text(log + ".1"), "AS alice"), 0u);
  EXPECT_NE(file_text(log + ".1").find("realm SVC.TEST"), std::string::npos);
  EXPECT_EQ(kdc.stop().status, 0);
}

TEST(KdcService, UserIsTakenForGoodOnceThePortIsBound) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give it up";
  const uid_t nobody = 65534;
  AliceRealm realm("SVC.TEST");
  // The realm's files and their directory belong to the KDC's user.
  for (const std::string &p :
       {realm.dir().str(), realm.database(), realm.stash()})
    ASSERT_EQ(::chown(p.c_str(), nobody, nobody), 0) << p;
  ::chmod(realm.dir().str().c_str(), 0755);
  NotifyListener manager(realm.dir() / "notify");
  ::chmod((realm.dir() / "notify").c_str(), 0666);
  const std::string port_file = realm.dir() / "kdc.port";
  Process kdc(bin("parley_kdc"),
              {"--database", realm.database(), "--stash", realm.stash(),
               "--address", "127.0.0.1", "--port", "0", "--port-file",
               port_file, "--user", "nobody", "--log", realm.dir() / "kdc.log"},
              {.env = {"ETC=" + realm.dir().str(),
                       "NOTIFY_SOCKET=" + (realm.dir() / "notify")}});
  ASSERT_EQ(manager.next(), "READY=1\nSTATUS=Serving realm SVC.TEST")
      << kdc.err();
  const std::uint16_t port = wait_for_port_file(port_file, kdc);
  EXPECT_EQ(process_ids(kdc.pid()),
            "Uid:\t65534\t65534\t65534\t65534\n"
            "Gid:\t65534\t65534\t65534\t65534\n"
            "Groups:\t65534 \n");
  EXPECT_GT(ask_once(port, realm.initial_request("nobody")), 0);
  struct stat st {};
  ASSERT_EQ(::stat((realm.dir() / "kdc.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody);  // so that a reopen after SIGHUP works
  EXPECT_EQ(kdc.stop().status, 0);
}

// A drop that cannot be made stops the KDC before it serves anything.
TEST(KdcService, RefusesToGoOnWhenTheUserCannotBeTaken) {
  AliceRealm realm("SVC.TEST");
  expect_refused_user_starts(
      bin("parley_kdc"),
      {"--database", realm.database(), "--stash", realm.stash(), "--address",
       "127.0.0.1", "--port", "0"},
      realm.dir() / "x.log", {.env = {"ETC=" + realm.dir().str()}},
      "realm SVC.TEST on");
}

std::vector<std::string> *syslog_lines = nullptr;
void keep_line(const char *line) {
  syslog_lines->push_back(line);
}

// Lines reach syslog whole however the stream cuts them, one message each,
// and a line longer than a message goes in pieces rather than overrunning.
TEST(KdcService, SyslogGetsOneMessagePerLine) {
  std::vector<std::string> lines;
  syslog_lines = &lines;
  {
    kdc::DaemonLog log;
    ASSERT_TRUE(log.open_syslog("test", &keep_line));
    std::FILE *f = log.stream();
    std::fputs("first ", f);
    std::fflush(f);
    std::fputs("line\nsecond line\nthird", f);
    std::fflush(f);
    std::fputs(std::string(5000, 'x').c_str(), f);
    std::fputs("\n", f);
    std::fputs("unfinished", f);
  }  // closing sends what is left
  syslog_lines = nullptr;
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "first line");
  EXPECT_EQ(lines[1], "second line");
  std::string long_line;
  for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
    EXPECT_LE(lines[i].size(), 2048u);
    long_line += lines[i];
  }
  EXPECT_EQ(long_line, "third" + std::string(5000, 'x'));
  EXPECT_EQ(lines.back(), "unfinished");
}

}  // namespace
}  // namespace parley::test
