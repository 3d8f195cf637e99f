// json_text.h - the tools' --json output: texts as JSON strings. Names come
// from files and the network and may hold any byte; every control byte and
// every byte outside ASCII is written as \u00XX, so the output is always
// valid JSON (and plain ASCII), whatever the input.
#pragma once

#include <string>
#include <string_view>

namespace parley::cli {

// `s` as a quoted JSON string.
std::string json_string(std::string_view s);

}  // namespace parley::cli
