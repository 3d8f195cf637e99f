// Exact-length reads and writes over a stream, and the bounded string reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "krb.h"
#include "support/io_deadline.h"

namespace {

// Checks krb_net_read, krb_net_write and getst on real descriptors, looking at the returned count,
// the bytes and, where callers depend on it, errno. Socket tests share a connected pair that
// closes itself, with a thread playing the peer where both ends must be active at once. The getst
// cases use a pipe filled and closed beforehand, so end of file arrives without a second thread.
struct Pair {
  int fd[2] = {-1, -1};
  Pair() { EXPECT_TRUE(parley::test::socket_pair_with_deadline(fd)); }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  // The -1 keeps the destructor from closing the number again, when it might already belong to
  // another descriptor.
  void close_peer() {
    close(fd[1]);
    fd[1] = -1;
  }
};

TEST(NetRead, CollectsPiecesUntilTheLengthArrives) {
  Pair p;
  std::thread writer([&] {
    for (const char *piece : {"abc", "def", "ghij"}) {
      ASSERT_EQ(write(p.fd[1], piece, std::strlen(piece)),
                static_cast<ssize_t>(std::strlen(piece)));
      // The pause makes it likely that a receive returns only 3 of the 10 bytes, so the read has
      // to go on with the remaining 7.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  char buf[10];
  EXPECT_EQ(krb_net_read(p.fd[0], buf, 10), 10);
  writer.join();
  EXPECT_EQ(std::string(buf, 10), "abcdefghij");
}

TEST(NetRead, PeerClosingEarlyGivesTheShortCount) {
  Pair p;
  ASSERT_EQ(write(p.fd[1], "12345", 5), 5);
  p.close_peer();
  char buf[8];
  EXPECT_EQ(krb_net_read(p.fd[0], buf, 8), 5);
  EXPECT_EQ(krb_net_read(p.fd[0], buf, 0), 0);
}

TEST(NetRead, FailedReceiveIsNegativeAndBadLengthsAreRefused) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  char buf[4];
  // The write end is still open and the pipe is empty, so a plain read would block here; a socket
  // receive fails at once.
  EXPECT_LT(krb_net_read(pipefd[0], buf, 4), 0);  // not a socket
  close(pipefd[0]);
  close(pipefd[1]);
  Pair p;
  EXPECT_LT(krb_net_read(p.fd[0], buf, -1), 0);
  EXPECT_LT(krb_net_write(p.fd[0], buf, -5), 0);
}

// The repeated receive leaves errno as it was: the handshake tells a closed
// peer (errno still 0) from a failed receive by it.
TEST(NetRead, ReceiveInterruptedBySignalIsRepeated) {
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  sigaction(SIGUSR1, &sa, nullptr);  // no SA_RESTART: recv sees EINTR
  for (const bool peer_closes : {false, true}) {
    Pair p;
    const pthread_t reader = pthread_self();
    // The first pause gives the main thread time to block in the receive, and the second lets it
    // block again after the signal, before the data or the close arrives.
    std::thread t([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pthread_kill(reader, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (peer_closes)
        p.close_peer();
      else
        ASSERT_EQ(write(p.fd[1], "ok", 2), 2);
    });
    char buf[2];
    errno = 0;
    EXPECT_EQ(krb_net_read(p.fd[0], buf, 2), peer_closes ? 0 : 2);
    EXPECT_EQ(errno, 0) << peer_closes;
    t.join();
  }
}

TEST(NetWrite, LargeWriteArrivesWhole) {
  Pair p;
  // With a send buffer far below 30000 bytes the write cannot finish in one go and needs the
  // reader running beside it.
  int small = 2048;
  setsockopt(p.fd[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::vector<char> out(30000);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(i * 7);
  std::vector<char> in(out.size());
  std::thread reader(
      [&] { EXPECT_EQ(krb_net_read(p.fd[0], in.data(), 30000), 30000); });
  EXPECT_EQ(krb_net_write(p.fd[1], out.data(), 30000), 30000);
  reader.join();
  EXPECT_EQ(in, out);
}

TEST(NetWrite, ClosedPeerFailsWithoutKillingTheProcess) {
  // The default action of SIGPIPE ends the process, so reaching the checks shows that the write
  // holds the signal back itself.
  std::signal(SIGPIPE, SIG_DFL);
  Pair p;
  close(p.fd[0]);
  p.fd[0] = -1;
  errno = 0;
  EXPECT_LT(krb_net_write(p.fd[1], "hello", 5), 0);
  EXPECT_EQ(errno, EPIPE);
}

// The count includes the terminator when one was read: "parley" gives 7. At end of file it is only
// the bytes received, so "ab" gives 2. With n = 3, "abcdef" also gives 3, but the third byte makes
// way for the terminator.
TEST(Getst, CountsAndBounds) {
  struct Case {
    std::string input;
    int16_t n;
    int16_t result;
    std::string text;
    std::string left;  // what the descriptor still holds
  } cases[] = {
      {std::string("parley\0rest", 11), 20, 7, "parley", "rest"},
      {"abcdef", 3, 3, "ab", "def"},  // the third byte is taken and dropped
      {"", 20, 0, "", ""},
      {"ab", 20, 2, "ab", ""},
      {"abc", 1, 1, "", "bc"},
      {std::string("\0x", 2), 20, 1, "", "x"},
  };
  for (const auto &c : cases) {
    int fd[2];
    ASSERT_EQ(pipe(fd), 0);
    ASSERT_EQ(write(fd[1], c.input.data(), c.input.size()),
              static_cast<ssize_t>(c.input.size()));
    close(fd[1]);
    char s[32];
    std::memset(s, 'X', sizeof s);
    EXPECT_EQ(getst(fd[0], s, c.n), c.result) << c.input;
    EXPECT_EQ(std::string(s), c.text) << c.input;
    char rest[32];
    // Whatever follows the string must still be in the pipe, since the next field is read from the
    // same descriptor.
    const ssize_t k = read(fd[0], rest, sizeof rest);
    EXPECT_EQ(std::string(rest, k > 0 ? static_cast<std::size_t>(k) : 0),
              c.left)
        << c.input;
    close(fd[0]);
  }
}

TEST(Getst, NoRoomReadsNothing) {
  char s[1] = {'X'};
  EXPECT_EQ(getst(0, s, 0), 0);
  EXPECT_EQ(s[0], 'X');
}

}  // namespace
