// Reading a file whole and counting a text in another, for tests that look
// at what a program wrote.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace parley::test {

// Every byte of the file at `path`; empty when it cannot be read.
inline std::string file_text(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// How often `needle` stands in `text`, overlaps counted.
inline std::size_t count_of(const std::string &text,
                            const std::string &needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1))
    ++n;
  return n;
}

}  // namespace parley::test
