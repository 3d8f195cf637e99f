// The ticket file: names, the buffered record reader, owner checks and
// whole-record appends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include "krb.h"
#include "support/env_fixture.h"

namespace {

using parley::test::EnvFixture;
using parley::test::TicketFileBytes;

// Checks the ticket file code from both sides: files built byte by byte with TicketFileBytes are
// read back, and records written by tf_save_cred or save_credentials are compared with the
// expected layout or counted. Reading has a fixed order: tf_init, tf_get_pname, tf_get_pinst, then
// tf_get_cred until it stops returning KRB_OK. The open file is state shared by the tf_ calls, so
// a test that may leave it open calls tf_close. The append tests fork, because locks and file size
// limits need a second process to show their effect.
const unsigned char kKey[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// The letters repeat every 23 bytes, which divides no power of two, so a piece lost or doubled at
// a buffer edge shifts the pattern and shows. Different seeds tell neighbouring records apart.
std::string ticket_of(std::size_t n, char seed = 'a') {
  std::string t(n, '\0');
  for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<char>(seed + i % 23);
  return t;
}

// A prefix and a number, e.g. "svc3". Built by appending: GCC 12 at -O3
// warns falsely on `"literal" + std::to_string(n)`.
std::string numbered(const char *prefix, int n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

// A missing file gives -1, which keeps it apart from an empty one.
off_t size_of(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(TicketName, RealUserIdMovedByTmpAndRefusedWhenTooLong) {
  unsetenv("TMP");
  const std::string uid = std::to_string(getuid());
  EXPECT_EQ(std::string(tkt_string()), "/tmp/tkt" + uid);
  setenv("TMP", "/var/tickets", 1);
  EXPECT_EQ(std::string(tkt_string()), "/var/tickets/tkt" + uid);
  // The directory is joined as it stands, so its own trailing slash yields a double one.
  setenv("TMP", "/var/tickets/", 1);
  EXPECT_EQ(std::string(tkt_string()), "/var/tickets//tkt" + uid);
  // 79 letters plus "/tkt" and the user id are too long for a name, and the answer is a null
  // pointer, not a shortened path that could point to another file.
  setenv("TMP", std::string(79, 'd').c_str(), 1);
  EXPECT_EQ(tkt_string(), nullptr);
  // A set name does not reach the next look-up: the name is rebuilt.
  krb_set_tkt_string("/elsewhere/tkt");
  unsetenv("TMP");
  EXPECT_EQ(std::string(tkt_string()), "/tmp/tkt" + uid);
}

TEST(TicketFile, HeaderOnly) {
  EnvFixture env;
  env.write_ticket_file(TicketFileBytes().header("alice", "").str());
  ASSERT_EQ(tf_init(env.ticket_file().c_str(), TF_MODE_READ), KRB_OK);
  char p[NAME_SZ], i[NAME_SZ];
  EXPECT_EQ(tf_get_pname(p), KRB_OK);
  EXPECT_STREQ(p, "alice");
  EXPECT_EQ(tf_get_pinst(i), KRB_OK);
  EXPECT_STREQ(i, "");
  credentials c{};
  // The -1 is the normal end of the list, not an error. Reaching it also closes the file, so a
  // reader that has come this far needs no tf_close.
  EXPECT_EQ(tf_get_cred(&c), -1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tf_get_cred(&c), TF_NOT_INITIALISED);  // the file was closed
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tf_get_cred called before tf_init.\n");
}

TEST(TicketFile, CallsBeforeInitAndBadOpens) {
  EnvFixture env;
  tf_close();  // harmless when nothing is open
  char s[NAME_SZ];
  credentials c{};
  ktext t{};
  testing::internal::CaptureStderr();
  EXPECT_EQ(tf_get_pname(s), TF_NOT_INITIALISED);
  EXPECT_EQ(tf_get_pinst(s), TF_NOT_INITIALISED);
  EXPECT_EQ(tf_get_cred(&c), TF_NOT_INITIALISED);
  EXPECT_EQ(tf_save_cred("a", "b", "c", kKey, 1, 1, &t, 0), TF_NOT_INITIALISED);
  EXPECT_EQ(tf_init(env.ticket_file().c_str(), 2), TF_ACCESS);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tf_get_pname called before tf_init.\n"
            "tf_get_pinst called before tf_init.\n"
            "tf_get_cred called before tf_init.\n"
            "tf_save_cred called before tf_init.\n"
            "tf_init: illegal parameter\n");
  // Only the message depends on krb_debug; the status is the same with or without it.
  krb_debug = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(tf_get_pname(s), TF_NOT_INITIALISED);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  krb_debug = 1;

  EXPECT_EQ(tf_init(env.ticket_file().c_str(), TF_MODE_READ), TF_NO_FILE);
  EXPECT_EQ(tf_init(env.ticket_file().c_str(), TF_MODE_WRITE), TF_NO_FILE);
  EXPECT_EQ(size_of(env.ticket_file()), -1);  // write mode creates nothing
  EXPECT_EQ(tf_init(nullptr, TF_MODE_READ), TF_ACCESS);
}

// Each refusal is tried in both modes, and the plain file must open in both, so what is refused is
// the kind of file and not the directory or the mode. The link is refused even though its target
// would be accepted. A FIFO without a peer would hold up an ordinary open.
TEST(TicketFile, RefusesLinksOtherFilesAndOtherOwners) {
  EnvFixture env;
  const std::string real =
      env.write_file("real", TicketFileBytes().header("alice", "").str());
  const std::string link = env.path("link");
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  const std::string fifo = env.path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (int rw : {TF_MODE_READ, TF_MODE_WRITE}) {
    EXPECT_EQ(tf_init(link.c_str(), rw), TF_ACCESS);
    EXPECT_EQ(tf_init(env.dir().c_str(), rw), TF_ACCESS);
    EXPECT_EQ(tf_init(fifo.c_str(), rw), TF_ACCESS);  // and does not block
    // A look-up that fails for another reason than a missing file (here a
    // path through a regular file, ENOTDIR) is no "no ticket file".
    EXPECT_EQ(tf_init((real + "/tkt").c_str(), rw), TF_ACCESS);
    ASSERT_EQ(tf_init(real.c_str(), rw), KRB_OK);
    tf_close();
  }
  // Another user's file: only root can make one here.
  if (getuid() == 0) {
    ASSERT_EQ(chown(real.c_str(), 4242, 4242), 0);
    EXPECT_EQ(tf_init(real.c_str(), TF_MODE_READ), TF_ACCESS);
    EXPECT_EQ(tf_init(real.c_str(), TF_MODE_WRITE), TF_ACCESS);
  }
}

// Names may have 18 characters, not 19. A principal name that is too long closes the file, so the
// instance call then finds nothing open. An empty principal name is a format error too but leaves
// the file open, while an empty instance is valid.
TEST(TicketFile, NameLengthLimits) {
  struct Case {
    std::string pname, pinst;
    int pname_status, pinst_status;
  } cases[] = {
      {std::string(18, 'p'), std::string(18, 'i'), KRB_OK, KRB_OK},
      {std::string(19, 'p'), "", TF_BAD_FORMAT, TF_NOT_INITIALISED},
      {"alice", std::string(19, 'i'), KRB_OK, TF_BAD_FORMAT},
      {"", "", TF_BAD_FORMAT, KRB_OK},  // the file stays open after this one
  };
  for (const auto &c : cases) {
    EnvFixture env;
    env.write_ticket_file(TicketFileBytes().header(c.pname, c.pinst).str());
    ASSERT_EQ(tf_init(env.ticket_file().c_str(), TF_MODE_READ), KRB_OK);
    char p[NAME_SZ], i[NAME_SZ];
    testing::internal::CaptureStderr();
    EXPECT_EQ(tf_get_pname(p), c.pname_status) << c.pname;
    EXPECT_EQ(tf_get_pinst(i), c.pinst_status) << c.pname;
    testing::internal::GetCapturedStderr();
    tf_close();
  }
}

// Every record size around the buffer boundary, and records larger than the
// buffer, read back field for field.
TEST(TicketFile, RecordsStraddlingTheBufferBoundary) {
  // The header takes 12 bytes and the first record 34 before its ticket and 4 after it. Its end
  // therefore moves from byte 490 (440 + 50) to byte 568 (518 + 50) in steps of three, and all
  // later records move along with it.
  for (std::size_t first = 440; first <= 520; first += 3) {
    EnvFixture env;
    TicketFileBytes b;
    b.header("alice", "admin");
    // After the varying length come the largest ticket accepted, the smallest, two lengths around
    // 512 and a short one, so a reader that loses its place in one record fails on the next.
    const std::size_t lengths[] = {first, 1250, 1, 511, 512, 7};
    for (std::size_t k = 0; k < std::size(lengths); ++k)
      b.record(numbered("svc", k), k % 2 ? "" : "inst", "LAB.REALM", kKey,
               static_cast<int16_t>(k + 90), static_cast<int16_t>(k),
               ticket_of(lengths[k], static_cast<char>('a' + k)),
               static_cast<int32_t>(700000000 + k));
    env.write_ticket_file(b.str());
    ASSERT_EQ(tf_init(env.ticket_file().c_str(), TF_MODE_READ), KRB_OK);
    char p[NAME_SZ], i[NAME_SZ];
    ASSERT_EQ(tf_get_pname(p), KRB_OK);
    ASSERT_EQ(tf_get_pinst(i), KRB_OK);
    EXPECT_STREQ(i, "admin");
    for (std::size_t k = 0; k < std::size(lengths); ++k) {
      credentials c{};
      ASSERT_EQ(tf_get_cred(&c), KRB_OK) << first << " record " << k;
      EXPECT_EQ(std::string(c.service), numbered("svc", k));
      EXPECT_STREQ(c.instance, k % 2 ? "" : "inst");
      EXPECT_STREQ(c.realm, "LAB.REALM");
      EXPECT_EQ(0, std::memcmp(c.session, kKey, 8));
      EXPECT_EQ(c.lifetime, static_cast<int16_t>(k + 90));
      EXPECT_EQ(c.kvno, static_cast<int16_t>(k));
      ASSERT_EQ(c.ticket_st.length, static_cast<int16_t>(lengths[k]));
      EXPECT_EQ(
          std::string(reinterpret_cast<char *>(c.ticket_st.dat), lengths[k]),
          ticket_of(lengths[k], static_cast<char>('a' + k)));
      EXPECT_EQ(c.issue_date, static_cast<int32_t>(700000000 + k));
    }
    credentials c{};
    EXPECT_EQ(tf_get_cred(&c), -1);
  }
}

TEST(TicketFile, MalformedRecords) {
  // A valid record comes first in every case. The fault is then met in the middle of the list, and
  // the first tf_get_cred must still succeed.
  const std::string good = TicketFileBytes()
                               .header("alice", "")
                               .record("krbtgt", "LAB.REALM", "LAB.REALM", kKey,
                                       96, 1, ticket_of(40), 1)
                               .str();
  // The stated length and the number of ticket bytes are separate, so a record can claim more than
  // it holds. The length goes out low byte first: 1250 is 0x04e2, written e2 04, and 0x8001 reads
  // as -32767 in 16 bits.
  auto with_len = [&](uint16_t len, std::size_t bytes) {
    TicketFileBytes b;
    b.raw(good)
        .raw(std::string("svc\0\0LAB.REALM\0", 15))
        .raw(std::string(reinterpret_cast<const char *>(kKey), 8));
    b.raw(std::string("\x01\x00\x01\x00", 4));
    b.raw(std::string{static_cast<char>(len & 0xff),
                      static_cast<char>(len >> 8)});
    b.raw(ticket_of(bytes)).raw(std::string(4, '\0'));
    return b.str();
  };
  struct Case {
    const char *what;
    std::string bytes;
    // End of list and format error both close the file, so in every case but the valid one a third
    // call must find it closed.
    int second;  // status of the second tf_get_cred
  } cases[] = {
      {"length 1250", with_len(1250, 1250), KRB_OK},
      {"length 1251", with_len(1251, 1251), TF_BAD_FORMAT},
      {"length 0", with_len(0, 0), TF_BAD_FORMAT},
      {"negative length", with_len(0x8001, 10), TF_BAD_FORMAT},
      {"ends inside the ticket", good + with_len(100, 50).substr(good.size()),
       TF_BAD_FORMAT},
      {"ends inside the key", good + std::string("svc\0\0R\0abc", 10),
       TF_BAD_FORMAT},
      {"empty service", good + std::string("\0i\0R\0", 5), TF_BAD_FORMAT},
      {"empty realm", good + std::string("s\0i\0\0", 5), TF_BAD_FORMAT},
      {"long service", good + std::string(19, 's') + '\0', TF_BAD_FORMAT},
      {"long instance", good + "s" + '\0' + std::string(19, 'i') + '\0',
       TF_BAD_FORMAT},
      // The list ends where the file ends between the record's names.
      {"ends after the service", good + std::string("svc\0", 4), -1},
  };
  for (const auto &c : cases) {
    EnvFixture env;
    env.write_ticket_file(c.bytes);
    ASSERT_EQ(tf_init(env.ticket_file().c_str(), TF_MODE_READ), KRB_OK);
    char p[NAME_SZ], i[NAME_SZ];
    ASSERT_EQ(tf_get_pname(p), KRB_OK);
    ASSERT_EQ(tf_get_pinst(i), KRB_OK);
    credentials cred{};
    ASSERT_EQ(tf_get_cred(&cred), KRB_OK) << c.what;
    EXPECT_EQ(tf_get_cred(&cred), c.second) << c.what;
    if (c.second != KRB_OK) {
      testing::internal::CaptureStderr();
      EXPECT_EQ(tf_get_cred(&cred), TF_NOT_INITIALISED) << c.what << " closed";
      testing::internal::GetCapturedStderr();
    }
    tf_close();
  }
}

TEST(TicketFile, SavedRecordReadsBackByteForByte) {
  EnvFixture env;
  const std::string header = TicketFileBytes().header("bob", "root").str();
  env.write_ticket_file(header);
  // The values are picked to reveal mistakes in width and order: 300 bytes need both bytes of the
  // length, 258 is 0x0102 with two different bytes, and the lifetime and date are negative, so
  // their signs must survive.
  ktext t{};
  t.length = 300;
  for (int k = 0; k < 300; ++k) t.dat[k] = static_cast<unsigned char>(k * 3);
  ASSERT_EQ(tf_init(env.ticket_file().c_str(), TF_MODE_WRITE), KRB_OK);
  EXPECT_EQ(tf_save_cred("parley", "host1", "LAB.REALM", kKey, -2, 258, &t,
                         -123456789),
            KRB_OK);
  tf_close();
  // The exact bytes of the layout.
  const std::string want =
      header + TicketFileBytes()
                   .record("parley", "host1", "LAB.REALM", kKey, -2, 258,
                           std::string(reinterpret_cast<char *>(t.dat), 300),
                           -123456789)
                   .str();
  EXPECT_EQ(size_of(env.ticket_file()), static_cast<off_t>(want.size()));
  int fd = open(env.ticket_file().c_str(), O_RDONLY);
  // One byte more than expected is asked for, so a file with anything after the record gives a
  // different count.
  std::string got(want.size() + 1, '\0');
  EXPECT_EQ(read(fd, got.data(), got.size()),
            static_cast<ssize_t>(want.size()));
  close(fd);
  got.resize(want.size());
  EXPECT_EQ(got, want);
}

TEST(TicketFile, SaveRefusalsWriteNothing) {
  EnvFixture env;
  const std::string header = TicketFileBytes().header("bob", "").str();
  env.write_ticket_file(header);
  ktext t{};
  t.length = 10;
  ASSERT_EQ(tf_init(env.ticket_file().c_str(), TF_MODE_READ), KRB_OK);
  // The file is open, only in the wrong mode, so the status is the general failure and not
  // TF_NOT_INITIALISED.
  EXPECT_EQ(tf_save_cred("s", "i", "R", kKey, 1, 1, &t, 0),
            KRB_GENERIC_FAILURE);
  tf_close();
  ASSERT_EQ(tf_init(env.ticket_file().c_str(), TF_MODE_WRITE), KRB_OK);
  // A refusal leaves the file open: had the first one closed it, the next two would return
  // TF_NOT_INITIALISED. The length goes back to 10 before the last call so that the 20-letter
  // service is the only thing wrong there.
  t.length = KTEXT_MAX + 1;
  EXPECT_EQ(tf_save_cred("s", "i", "R", kKey, 1, 1, &t, 0),
            KRB_GENERIC_FAILURE);
  t.length = -1;
  EXPECT_EQ(tf_save_cred("s", "i", "R", kKey, 1, 1, &t, 0),
            KRB_GENERIC_FAILURE);
  t.length = 10;
  EXPECT_EQ(
      tf_save_cred(std::string(20, 's').c_str(), "i", "R", kKey, 1, 1, &t, 0),
      KRB_GENERIC_FAILURE);
  tf_close();
  EXPECT_EQ(size_of(env.ticket_file()), static_cast<off_t>(header.size()));

  // Written without complaint, read back as a format error.
  ASSERT_EQ(tf_init(env.ticket_file().c_str(), TF_MODE_WRITE), KRB_OK);
  t.length = 0;
  EXPECT_EQ(tf_save_cred("s", "i", "R", kKey, 1, 1, &t, 0), KRB_OK);
  tf_close();
  ASSERT_EQ(tf_init(env.ticket_file().c_str(), TF_MODE_READ), KRB_OK);
  char p[NAME_SZ];
  credentials c{};
  ASSERT_EQ(tf_get_pname(p), KRB_OK);
  ASSERT_EQ(tf_get_pinst(p), KRB_OK);
  EXPECT_EQ(tf_get_cred(&c), TF_BAD_FORMAT);
}

// Any bytes at all read as records or as a format error, never past the
// buffers (the sanitizers watch).
TEST(TicketFile, RandomFilesGiveAStatus) {
  EnvFixture env;
  // The fixed seed makes each run try the same 300 files, so a failure can be repeated.
  std::mt19937 rng(4242);
  const std::string good =
      TicketFileBytes()
          .header("alice", "")
          .record("parley", "h", "R", kKey, 1, 1, ticket_of(600), 0)
          .str();
  for (int k = 0; k < 300; ++k) {
    std::string bytes;
    // Odd rounds damage up to four bytes of a valid file and cut it at a random point, which gets
    // deep into a record before anything is wrong. Even rounds use noise.
    if (k % 2) {
      bytes = good;
      for (int flips = 0; flips < 4; ++flips)
        bytes[rng() % bytes.size()] = static_cast<char>(rng());
      bytes.resize(rng() % (bytes.size() + 1));
    } else {
      bytes.resize(rng() % 1500);
      // Three bytes in four are below 8, so about one in eleven is zero. With evenly spread bytes
      // it would be one in 256, and nearly every file would fail at once on a name that is too
      // long.
      for (char &c : bytes)
        c = static_cast<char>(rng() % 4 ? rng() % 8 : rng());
    }
    env.write_ticket_file(bytes);
    credentials c{};
    const int16_t s = krb_get_cred("parley", "h", "R", &c);
    EXPECT_TRUE(s == KRB_OK || s == CRED_NOT_FOUND || s == TF_BAD_FORMAT) << s;
    if (s == KRB_OK) {
      EXPECT_GT(c.ticket_st.length, 0);
      EXPECT_LE(c.ticket_st.length, KTEXT_MAX);
    }
  }
}

// Reads the whole file; returns the number of records, or -1 at the first
// record that does not read back.
int count_records(const std::string &path, std::set<std::string> *names) {
  // A file that does not open or has a bad header counts as -1 too, so a caller comparing with a
  // number of records cannot mistake it for an empty list.
  if (tf_init(path.c_str(), TF_MODE_READ) != KRB_OK) return -1;
  char p[NAME_SZ];
  if (tf_get_pname(p) != KRB_OK || tf_get_pinst(p) != KRB_OK) return -1;
  int n = 0;
  credentials c{};
  int16_t s;
  while ((s = tf_get_cred(&c)) == KRB_OK) {
    ++n;
    // Service and instance together name a record. A set drops repeats, so comparing its size with
    // the count reveals a record that appears twice.
    if (names) names->insert(std::string(c.service) + "/" + c.instance);
  }
  // Only -1 from tf_get_cred means that the list ended properly. On a format error the records
  // already counted are discarded.
  return s == -1 ? n : -1;
}

// Six processes add 150 records each. A count of 900 shows that none was lost or torn, and 900
// different names show that none was written twice.
TEST(TicketFileAppend, ConcurrentAppendersLeaveEveryRecordReadable) {
  EnvFixture env;
  env.write_ticket_file(TicketFileBytes().header("alice", "").str());
  constexpr int kProcs = 6, kEach = 150;
  for (int p = 0; p < kProcs; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ktext t{};
      int bad = 0;
      for (int k = 0; k < kEach; ++k) {
        // Sizes differ so that torn or interleaved writes could not line up.
        t.length = static_cast<int16_t>(1 + (p * 97 + k * 31) % 1250);
        std::memset(t.dat, 'a' + p, static_cast<std::size_t>(t.length));
        const std::string svc = numbered("p", p);
        const std::string inst = numbered("r", k);
        if (save_credentials(svc.c_str(), inst.c_str(), "LAB.REALM", kKey, 1, 1,
                             &t, k) != KRB_OK)
          ++bad;
      }
      // The child leaves through _exit so that it neither runs the rest of the test nor the
      // fixture's destructor. A failed expectation in the child would not reach the parent, so the
      // result travels in the exit status.
      _exit(bad == 0 ? 0 : 1);
    }
  }
  for (int p = 0; p < kProcs; ++p) {
    int st = 0;
    ASSERT_GT(wait(&st), 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  std::set<std::string> names;
  EXPECT_EQ(count_records(env.ticket_file(), &names), kProcs * kEach);
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kProcs * kEach));
}

// Whether process `pid` waits for a file lock, as /proc/locks lists its
// waiters ("-> FLOCK ..."); waits for that (up to 10 s) or for the process
// to end, whichever comes first.
bool waits_for_lock(pid_t pid) {
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) at -O3 about
  // " " + to_string(...).
  std::string me = " ";
  // The spaces on both sides keep process 12 from matching 123.
  me += std::to_string(pid);
  me += ' ';
  for (int i = 0; i < 2000; ++i) {
    // The file is opened anew each round, since one pass shows the locks only as they were then.
    // 2000 rounds of 5 ms make the 10 seconds.
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
      if (line.find("-> FLOCK") != std::string::npos &&
          line.find(me) != std::string::npos)
        return true;
    int st = 0;
    // This call also reaps the child, so a later waitpid for it returns -1.
    if (waitpid(pid, &st, WNOHANG) == pid) return false;  // ended unblocked
    usleep(5000);
  }
  return false;
}

// Another process holds the file's lock (a concurrent appender, or one
// about to cut its short write back): the append waits for it and writes
// nothing before, so no cut-back can take a finished record with it.
TEST(TicketFileAppend, AppendWaitsForTheLockAnotherProcessHolds) {
  EnvFixture env;
  env.write_ticket_file(TicketFileBytes().header("alice", "").str());
  const off_t before = size_of(env.ticket_file());
  const int holder = open(env.ticket_file().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // The lock is taken before the fork, so the child has no moment in which it could append first.
  // It belongs to this open of the file, and the child's append, opening the file for itself,
  // conflicts with it.
  ASSERT_EQ(flock(holder, LOCK_EX), 0);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ktext t{};
    t.length = 30;
    _exit(save_credentials("svc", "", "LAB.REALM", kKey, 1, 1, &t, 0) == KRB_OK
              ? 0
              : 1);
  }
  const bool waited = waits_for_lock(pid);
  EXPECT_TRUE(waited) << "the append did not wait for the lock";
  EXPECT_EQ(size_of(env.ticket_file()), before) << "written under our lock";
  // The explicit unlock is needed: the child inherited a copy of this descriptor, and a close in
  // the parent alone would leave the lock held by that copy while the child waits for it.
  ASSERT_EQ(flock(holder, LOCK_UN), 0);
  close(holder);
  int st = 0;
  const pid_t reaped = waitpid(pid, &st, 0);  // -1 when it ended unblocked
  if (waited) {
    ASSERT_EQ(reaped, pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  std::set<std::string> names;
  EXPECT_EQ(count_records(env.ticket_file(), &names), 1);
  EXPECT_EQ(names.count("svc/"), 1u);
}

TEST(TicketFileAppend, FailedAppendIsCutBackOff) {
  EnvFixture env;
  TicketFileBytes b;
  b.header("alice", "");
  for (int k = 0; k < 3; ++k)
    b.record(numbered("s", k), "", "LAB.REALM", kKey, 1, 1, ticket_of(100), k);
  env.write_ticket_file(b.str());
  const off_t before = size_of(env.ticket_file());

  // The limit is set in a child because a lowered hard limit cannot be raised again without
  // privilege, and the parent still has to append afterwards.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Passing the size limit normally ends the process with SIGXFSZ. When the signal is ignored,
    // the write reports an error and the append gets to clean up.
    std::signal(SIGXFSZ, SIG_IGN);
    // Room for part of the next record only.
    rlimit lim{static_cast<rlim_t>(before + 40),
               static_cast<rlim_t>(before + 40)};
    setrlimit(RLIMIT_FSIZE, &lim);
    ktext t{};
    // The record needs 15 bytes of names, 14 of fixed fields, 500 of ticket and 4 of date, 533 in
    // all, of which only 40 fit.
    t.length = 500;
    const int16_t s =
        save_credentials("big", "", "LAB.REALM", kKey, 1, 1, &t, 0);
    _exit(s == KRB_GENERIC_FAILURE ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // An unchanged size shows that the 40 bytes are gone again. Left in place, they would be read as
  // the start of a record and swallow the one appended next, which is why another append and a
  // full count follow.
  EXPECT_EQ(size_of(env.ticket_file()), before);
  EXPECT_EQ(count_records(env.ticket_file(), nullptr), 3);

  ktext t{};
  t.length = 20;
  EXPECT_EQ(save_credentials("after", "", "LAB.REALM", kKey, 1, 1, &t, 0),
            KRB_OK);
  std::set<std::string> names;
  EXPECT_EQ(count_records(env.ticket_file(), &names), 4);
  EXPECT_EQ(names.count("after/"), 1u);
}

}  // namespace
