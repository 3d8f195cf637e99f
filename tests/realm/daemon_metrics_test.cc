// The metrics file: the exposition text, the file replaced whole, and
// counters that several processes add to.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "metrics.h"
#include "support/metrics_file.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace {

namespace m = parley::daemon::metrics;
using parley::test::file_text;
using parley::test::TempDir;

TEST(MetricsText, FamiliesLabelsAndHistogramAsPromtoolReadsThem) {
  m::Text t;
  t.family("demo_requests_total", m::Kind::counter,
           "Requests\\answered, by kind\nand outcome");
  t.sample("demo_requests_total", {{"kind", "a\"b\\c\nd"}, {"outcome", "ok"}},
           std::uint64_t{3});
  t.sample("demo_requests_total", {}, std::uint64_t{18446744073709551615u});
  t.family("demo_size_bytes", m::Kind::gauge, "Bytes held");
  t.sample("demo_size_bytes", {}, 0.25);
  t.family("demo_latency_seconds", m::Kind::histogram, "Time to answer");
  const double bounds[] = {0.001, 0.01};
  const std::uint64_t counts[] = {2, 0, 5};
  t.histogram("demo_latency_seconds", {{"kind", "x"}}, bounds, counts, 1.5);
  EXPECT_EQ(t.str(),
            "# HELP demo_requests_total Requests\\\\answered, by kind\\nand "
            "outcome\n"
            "# TYPE demo_requests_total counter\n"
            "demo_requests_total{kind=\"a\\\"b\\\\c\\nd\",outcome=\"ok\"} 3\n"
            "demo_requests_total 18446744073709551615\n"
            "# HELP demo_size_bytes Bytes held\n"
            "# TYPE demo_size_bytes gauge\n"
            "demo_size_bytes 0.25\n"
            "# HELP demo_latency_seconds Time to answer\n"
            "# TYPE demo_latency_seconds histogram\n"
            "demo_latency_seconds_bucket{kind=\"x\",le=\"0.001\"} 2\n"
            "demo_latency_seconds_bucket{kind=\"x\",le=\"0.01\"} 2\n"
            "demo_latency_seconds_bucket{kind=\"x\",le=\"+Inf\"} 7\n"
            "demo_latency_seconds_sum{kind=\"x\"} 1.5\n"
            "demo_latency_seconds_count{kind=\"x\"} 7\n");
  EXPECT_EQ(parley::test::promtool_findings(t.str()), "");
}

TEST(MetricsBuckets, ObservationsLandInTheFirstBucketThatHoldsThem) {
  constexpr std::array<double, 2> bounds = {0.001, 0.01};
  m::Buckets<2> b{};
  b.observe(bounds, 1'000'000);  // exactly on the first bound
  b.observe(bounds, 1'000'001, 2);
  b.observe(bounds, 20'000'000);
  EXPECT_EQ(b.counts[0], 1u);
  EXPECT_EQ(b.counts[1], 2u);
  EXPECT_EQ(b.counts[2], 1u);
  EXPECT_EQ(b.sum_ns, 1'000'000u + 2'000'002u + 20'000'000u);
}

TEST(MetricsFile, ReplacedWholeAndReadableAndALinkIsNotFollowed) {
  TempDir dir;
  const std::string target = dir / "elsewhere", path = dir / "kdc.prom";
  { std::ofstream(target) << "keep me\n"; }
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  std::string error;
  ASSERT_TRUE(m::replace_file(path, "a 1\n", error)) << error;
  ASSERT_TRUE(m::replace_file(path, "a 2\n", error)) << error;
  EXPECT_EQ(file_text(path), "a 2\n");
  EXPECT_EQ(file_text(target), "keep me\n");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Nothing is left beside it.
  std::size_t entries = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir.str())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
}

TEST(MetricsFile, ADirectoryThatCannotBeWrittenIsAnErrorWithThePath) {
  std::string error;
  EXPECT_FALSE(m::replace_file("/nonexistent-dir/kdc.prom", "a 1\n", error));
  EXPECT_NE(error.find("/nonexistent-dir/kdc.prom: "), std::string::npos)
      << error;
}

struct Block {
  std::uint64_t requests;
  std::uint64_t bytes;
};

TEST(MetricsSharedBlocks, EachProcessAddsToItsOwnAndTheSumSeesAll) {
  m::SharedBlocks<Block> blocks;
  ASSERT_TRUE(blocks.map(3));
  m::add(blocks[0].requests, 2);
  for (std::size_t i = 1; i < 3; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int n = 0; n < 1000; ++n) m::add(blocks[i].requests);
      m::set(blocks[i].bytes, 10 * i);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const Block total = blocks.sum();
  EXPECT_EQ(total.requests, 2002u);
  EXPECT_EQ(total.bytes, 30u);
}

}  // namespace
