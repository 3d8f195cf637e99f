// The one filter for outside bytes in the programs' output, and the one
// principal-name formatter: the two rules for spaces, and names cut to the
// buffer, never past it.
#include "printable.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using krb::Shown;

// The two rules differ only for the space: "a b" stays whole as text and becomes "a?b" as a field.
// Replacement goes byte by byte, so a two-byte UTF-8 letter gives two question marks.
TEST(Printable, OneFilterTwoRulesForSpaces) {
  const struct {
    const char *in;
    const char *text;
    const char *field;
  } cases[] = {
      {"alice", "alice", "alice"},
      {"a b", "a b", "a?b"},
      {"line\nbreak\r", "line?break?", "line?break?"},
      {"\x1b[2J", "?[2J", "?[2J"},
      {"del\x7f", "del?", "del?"},
      {"\xc3\xa9t\xc3\xa9", "??t??", "??t??"},
      {"~!", "~!", "~!"},
      {"", "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(krb::printable(c.in, Shown::text), c.text);
    EXPECT_EQ(krb::printable(c.in, Shown::field), c.field);
    // The buffer form must agree with the string form.
    char out[64];
    krb::printable(c.in, out, sizeof out, Shown::field);
    EXPECT_STREQ(out, c.field);
  }
  // Four bytes hold three characters and the terminator.
  char small[4];
  krb::printable("abcdef", small, sizeof small);
  EXPECT_STREQ(small, "abc");
}

TEST(Printable, PrincipalNames) {
  // An empty or null part goes together with its separator: "alice", "admin" and an empty realm
  // give "alice.admin" with no '@'.
  const struct {
    const char *name, *instance, *realm;
    Shown how;
    const char *want;
  } cases[] = {
      {"alice", "", "LAB.REALM", Shown::text, "alice@LAB.REALM"},
      {"alice", "admin", "LAB.REALM", Shown::text, "alice.admin@LAB.REALM"},
      {"alice", "admin", "", Shown::text, "alice.admin"},
      {"alice", nullptr, nullptr, Shown::text, "alice"},
      {"krbtgt", "OTHER.REALM", "LAB.REALM", Shown::field,
       "krbtgt.OTHER.REALM@LAB.REALM"},
      {"a b", "c\n", "R R", Shown::field, "a?b.c?@R?R"},
      {"a b", "", "R", Shown::text, "a b@R"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(krb::principal_text(c.name, c.instance, c.realm, c.how),
              c.want);
    char out[64];
    krb::principal_name(out, sizeof out, c.name, c.instance, c.realm, c.how);
    EXPECT_STREQ(out, c.want);
  }
  // Cut to the buffer at every size, always terminated.
  const std::string whole = "alice.admin@LAB.REALM";
  // The whole name has 21 characters: size 1 leaves only the terminator, 22 is the first exact fit
  // and 23 has a byte to spare.
  for (std::size_t size = 1; size <= whole.size() + 2; ++size) {
    SCOPED_TRACE(size);
    // The 'x' fill exposes a missing terminator: c_str() would then run on to the string's own end
    // and compare too long.
    std::string buf(size, 'x');
    krb::principal_name(buf.data(), size, "alice", "admin", "LAB.REALM");
    EXPECT_EQ(std::string(buf.c_str()), whole.substr(0, size - 1));
  }
}

}  // namespace
