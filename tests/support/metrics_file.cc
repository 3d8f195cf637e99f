/*
 * Runs promtool over a metrics text and looks up single samples in it, giving back what is wrong
 * as text that a test can print; an empty text means nothing to report.
 */
#include "support/metrics_file.h"

#include <cstdlib>
#include <sstream>

#include "support/process.h"

namespace parley::test {

std::string promtool_findings(const std::string &text) {
  const RunResult r =
      run("promtool", {"check", "metrics"}, {.stdin_text = text}, 30s);
  if (r.status == 127) return "promtool: cannot run it: " + r.err;
  if (r.status == 0 && r.out.empty() && r.err.empty()) return "";
  return "promtool exit " + std::to_string(r.status) + ": " + r.out + r.err;
}

std::optional<double> sample_value(const std::string &text,
                                   const std::string &series) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The space after the series keeps a_total from matching a_total_x, and the length test
    // demands at least one character behind that space.
    if (line.size() > series.size() + 1 &&
        line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ')
      return std::strtod(line.c_str() + series.size() + 1, nullptr);
  }
  return std::nullopt;
}

std::string unexpected_samples(const std::string &text,
                               std::initializer_list<ExpectedSample> expected) {
  std::string out;
  for (const ExpectedSample &e : expected) {
    const std::optional<double> v = sample_value(text, e.series);
    // A missing sample is an empty optional, which equals no number.
    if (v == e.value) continue;
    out += std::string(e.series) + ": " +
           (v ? std::to_string(*v) : std::string("missing")) + ", not " +
           std::to_string(e.value) + "\n";
  }
  return out.empty() ? out : out + text;
}

}  // namespace parley::test
