// duration.h - ticket lifetimes as users write them: a duration (90m, 10h,
// 1d, 1h30m; units d, h, m, s, largest first) rounded up to whole 5-minute
// units, or a bare number of those units as before.
#pragma once

#include <string>
#include <string_view>

namespace CLI {
class Validator;
}

namespace parley::cli {

// The longest lifetime a ticket can carry: 255 units, 21h15m.
inline constexpr unsigned kMaxLifeUnits = 255;

// `text` in 5-minute units, 1 to kMaxLifeUnits. False with a one-line
// reason for text that is no duration, a zero one, or one above 21h15m.
bool parse_lifetime(std::string_view text, unsigned &units, std::string &error);

// For an option that takes a lifetime: the text is replaced by its number
// of units before CLI11 stores it, and a bad one is a usage error.
CLI::Validator lifetime_units();

}  // namespace parley::cli
