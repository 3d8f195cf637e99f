// The daemons' metrics files in tests: what promtool says of a text, and a
// sample's value read back.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

namespace parley::test {

// What `promtool check metrics` prints about `text` (empty when it finds
// nothing to say and exits 0); "promtool: ..." when it cannot be run.
std::string promtool_findings(const std::string &text);

// The value of the sample written exactly as `series` (name and labels as
// the file shows them, e.g. `parley_kdc_requests_total{type="AS"}`), or
// nothing when the file holds no such line.
std::optional<double> sample_value(const std::string &text,
                                   const std::string &series);

// The samples of `text` that do not have the value expected, one line each
// with the file after them; empty when all do.
struct ExpectedSample {
  const char *series;
  double value;
};
std::string unexpected_samples(const std::string &text,
                               std::initializer_list<ExpectedSample> expected);

}  // namespace parley::test
