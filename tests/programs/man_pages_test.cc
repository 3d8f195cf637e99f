// The manual pages in man/: each renders with man(1) without a single
// warning from groff, and the page of a program names every option and
// command that the program's --help lists, so the two cannot drift apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace parley::test {
namespace {

namespace fs = std::filesystem;

// What a --help text lists: option names (short and long) and subcommands.
struct HelpItems {
  std::set<std::string> options, commands;
};

// CLI11 lays --help out in sections ("Options:", "Subcommands:") whose
// entries are indented; an option entry's first word is its names, joined
// by commas ("-r,--realm").
HelpItems help_items(const std::string &help) {
  HelpItems items;
  std::istringstream in(help);
  std::string line, section;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != ' ') {
      section = line;
      continue;
    }
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos || start > 2) continue;  // wrapped text
    const std::string first = line.substr(start, line.find(' ', start) - start);
    if (section == "Options:" && first[0] == '-') {
      std::istringstream names(first);
      std::string name;
      while (std::getline(names, name, ','))
        if (!name.empty()) items.options.insert(name);
    } else if (section == "Subcommands:") {
      items.commands.insert(first);
    }
  }
  return items;
}

// True when `word` appears in `text` as a whole word: not inside a longer
// option or name ("--user" in "--username").
bool has_word(const std::string &text, const std::string &word) {
  auto part = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  };
  for (std::size_t at = text.find(word); at != std::string::npos;
       at = text.find(word, at + 1)) {
    const bool starts = at == 0 || !part(text[at - 1]);
    const std::size_t end = at + word.size();
    if (starts && (end == text.size() || !part(text[end]))) return true;
  }
  return false;
}

std::vector<fs::path> pages() {
  std::vector<fs::path> found;
  for (const auto &e :
       fs::directory_iterator(fs::path(PARLEY_SOURCE_DIR) / "man")) {
    const std::string ext = e.path().extension().string();
    if (ext.size() == 2 && ext[1] >= '1' && ext[1] <= '8')
      found.push_back(e.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

TEST(ManPages, RenderCleanlyAndNameEveryOptionOfTheirProgram) {
  const std::vector<fs::path> all = pages();
  ASSERT_FALSE(all.empty());
  for (const fs::path &page : all) {
    SCOPED_TRACE(page.filename().string());
    // Hyphenation off, so that no option is split over two lines.
    RunResult r =
        run("man", {"--warnings=w", "-l", page.string()},
            {.env = {"LC_ALL=C.UTF-8", "MANWIDTH=80", "MANROFFOPT=-rHY=0",
                     "MANPAGER=cat", "PAGER=cat"}},
            30s);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "groff warns";
    EXPECT_NE(r.out.find("NAME"), std::string::npos) << r.out;

    const std::string program = page.stem().string();
    if (!fs::exists(bin(program))) continue;  // a file's page, or no program
    RunResult help = run(bin(program), {"--help"});
    if (help.status != 0) continue;  // a program without options
    HelpItems top = help_items(help.out);
    for (const std::string &command : top.commands) {
      EXPECT_TRUE(has_word(r.out, command)) << "command " << command;
      RunResult sub = run(bin(program), {command, "--help"});
      EXPECT_EQ(sub.status, 0) << command << ": " << sub.err;
      for (const std::string &o : help_items(sub.out).options)
        top.options.insert(o);
    }
    EXPECT_FALSE(top.options.empty()) << help.out;
    for (const std::string &option : top.options)
      EXPECT_TRUE(has_word(r.out, option)) << "option " << option;
  }
}

}  // namespace
}  // namespace parley::test
