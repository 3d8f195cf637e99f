/*
 * Turns a typed lifetime into a count of 5-minute units, or into a one-line reason for refusing
 * it. Text made up of digits is taken as the count itself; other text is read as number and unit
 * pairs, summed in seconds and rounded up. The CLI11 validator runs the same parser and puts the
 * count in place of the option's text.
 */
#include "duration.h"

#include <CLI/CLI.hpp>
#include <cstdint>

#include "constants.h"

namespace parley::cli {

namespace {

constexpr std::uint64_t kUnitSeconds = krb::kLifeUnit;

// Digits at the start of `text`, taken off it; false when there are none.
// A value beyond any lifetime is held at kBeyond, so that it is said to be
// too long rather than no number.
constexpr std::uint64_t kBeyond = 1'000'000'000;
bool take_number(std::string_view &text, std::uint64_t &value) {
  std::size_t n = 0;
  value = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
    value = value * 10 + static_cast<unsigned>(text[n] - '0');
    // Capping at each digit keeps the next multiplication by 10 far from overflow, however long
    // the digits run.
    if (value > kBeyond) value = kBeyond;
    ++n;
  }
  text.remove_prefix(n);
  return n > 0;
}

std::string longest_text() {
  return "21h15m (" + std::to_string(kMaxLifeUnits) + " five-minute units)";
}

}  // namespace

bool parse_lifetime(std::string_view text, unsigned &units,
                    std::string &error) {
  const std::string shown(text);
  std::string_view rest = text;
  std::uint64_t value = 0;
  if (text.empty()) {
    error = "an empty lifetime";
    return false;
  }
  if (text.find_first_not_of("0123456789") == std::string_view::npos) {
    // A bare number counts 5-minute units, as it always has.
    if (!take_number(rest, value) || value < 1 || value > kMaxLifeUnits) {
      error = "lifetime " + shown + " is not between 1 and " +
              std::to_string(kMaxLifeUnits) + " five-minute units";
      return false;
    }
    units = static_cast<unsigned>(value);
    return true;
  }
  static constexpr struct {
    char unit;
    std::uint64_t seconds;
  } kUnits[] = {{'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};
  const std::string bad = "lifetime " + shown +
                          " is not a duration (like 90m, 10h, 1d or 1h30m) "
                          "nor a number of 5-minute units";
  rest = text;
  std::uint64_t seconds = 0;
  std::size_t next_unit = 0;
  while (!rest.empty()) {
    // A number with no unit after it is refused here, as in 1h30.
    if (!take_number(rest, value) || rest.empty()) {
      error = bad;
      return false;
    }
    // The search starts after the last unit used, so units must descend and cannot repeat: 30m1h
    // and 1h2h both fail.
    std::size_t u = next_unit;
    while (u < std::size(kUnits) && kUnits[u].unit != rest[0]) ++u;
    if (u == std::size(kUnits)) {
      error = bad;
      return false;
    }
    rest.remove_prefix(1);
    // Cannot wrap: each unit adds at most once, with value held at kBeyond.
    seconds += value * kUnits[u].seconds;
    next_unit = u + 1;
  }
  // Rounds up: 1h31m is 5460 seconds, which gives 19 units, not 18.
  const std::uint64_t whole = (seconds + kUnitSeconds - 1) / kUnitSeconds;
  if (whole == 0) {
    error = "lifetime " + shown + " is zero";
    return false;
  }
  if (whole > kMaxLifeUnits) {
    error =
        "lifetime " + shown + " is longer than the longest, " + longest_text();
    return false;
  }
  units = static_cast<unsigned>(whole);
  return true;
}

CLI::Validator lifetime_units() {
  return CLI::Validator(
      [](std::string &text) -> std::string {
        unsigned units = 0;
        std::string error;
        if (!parse_lifetime(text, units, error)) return error;
        text = std::to_string(units);
        return {};
      },
      "DURATION", "lifetime");
}

}  // namespace parley::cli
