// parley_kdc --metrics: the file a node exporter reads holds what the KDC
// was sent, every worker's share summed, in a form promtool accepts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kdc_fixture.h"
#include "support/metrics_file.h"
#include "support/text.h"

namespace {

using parley::test::file_text;
using parley::test::promtool_findings;
using parley::test::sample_value;

// One socket to the KDC for the whole exchange: its datagrams reach one
// worker in the order sent, so the last answer comes after every earlier
// datagram was taken.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd_, reinterpret_cast<const sockaddr *>(&a), sizeof a);
    const timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Client() { ::close(fd_); }
  void send_only(const void *data, std::size_t n) { ::send(fd_, data, n, 0); }
  // Sends and waits for the answer; its second byte (the message type), or
  // -1 without one.
  int ask(const ktext &req) {
    send_only(req.dat, static_cast<std::size_t>(req.length));
    unsigned char answer[2048];
    const ssize_t n = ::recv(fd_, answer, sizeof answer, 0);
    return n >= 2 ? answer[1] >> 1 : -1;
  }

 private:
  int fd_ = -1;
};

TEST(KdcMetrics, TheFileHoldsWhatWasSentSummedOverTheWorkers) {
  for (const char *workers : {"1", "3"}) {
    SCOPED_TRACE(std::string("--workers ") + workers);
    parley::test::TempDir out;
    const std::string file = out / "kdc.prom";
    parley::test::AliceKdc kdc({"--workers", workers, "--metrics", file});
    ASSERT_TRUE(kdc.ok());
    {
      Client c(kdc.port());
      const unsigned char junk[] = {4};
      c.send_only(junk, sizeof junk);
      c.send_only(junk, sizeof junk);
      ASSERT_EQ(c.ask(kdc.initial_request("alice", 1000)), AUTH_MSG_KDC_REPLY);
    }
    // Each further request from a socket of its own: the kernel spreads
    // their source ports over the workers, whose shares the file must sum.
    for (int i = 1; i < 5; ++i)
      ASSERT_EQ(Client(kdc.port()).ask(kdc.initial_request("alice", 1000 + i)),
                AUTH_MSG_KDC_REPLY);
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(Client(kdc.port()).ask(kdc.initial_request("nobody", 2000 + i)),
                AUTH_MSG_ERR_REPLY);
    const auto r = kdc.process().stop();
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = file_text(file);
    EXPECT_EQ(promtool_findings(text), "");
    EXPECT_EQ(
        parley::test::unexpected_samples(
            text,
            {{R"(parley_kdc_requests_total{type="AS",outcome="ok",status="0"})",
              5},
             {R"(parley_kdc_requests_total{type="AS",outcome="error",status="8"})",
              3},
             {R"(parley_kdc_requests_total{type="other",outcome="dropped",status="63"})",
              2},
             {"parley_kdc_request_duration_seconds_count", 10},
             {R"(parley_kdc_request_duration_seconds_bucket{le="+Inf"})", 10},
             {"parley_kdc_processes", std::stod(workers)},
             // An SQLite file: no cache, no server.
             {"parley_kdc_cache_rows", 0},
             {"parley_kdc_database_reconnects_total", 0}}),
        "");
  }
}

// A node exporter reads the file while the KDC runs: it is rewritten every
// ten seconds, not only at the end.
TEST(KdcMetrics, TheFileIsRewrittenWhileTheKdcServes) {
  parley::test::TempDir out;
  const std::string file = out / "kdc.prom";
  parley::test::AliceKdc kdc({"--metrics", file});
  ASSERT_TRUE(kdc.ok());
  ASSERT_EQ(Client(kdc.port()).ask(kdc.initial_request()), AUTH_MSG_KDC_REPLY);
  const std::string ok =
      R"(parley_kdc_requests_total{type="AS",outcome="ok",status="0"})";
  std::optional<double> seen;
  for (int i = 0; i < 300 && seen != 1.0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen = sample_value(file_text(file), ok);
  }
  EXPECT_EQ(seen, 1.0) << file_text(file);
  EXPECT_TRUE(kdc.process().running());
}

}  // namespace

namespace {

// A file that cannot be written is said once; the KDC serves all the same.
TEST(KdcMetrics, AFileThatCannotBeWrittenIsLoggedOnceAndTheKdcServes) {
  parley::test::AliceKdc kdc({"--metrics", "/nonexistent-dir/kdc.prom"});
  ASSERT_TRUE(kdc.ok());
  {
    Client c(kdc.port());
    EXPECT_EQ(c.ask(kdc.initial_request()), AUTH_MSG_KDC_REPLY);
  }
  const auto r = kdc.process().stop();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(parley::test::count_of(
                r.err, "parley_kdc: metrics: /nonexistent-dir/kdc.prom: "),
            1u)
      << r.err;
}

}  // namespace
