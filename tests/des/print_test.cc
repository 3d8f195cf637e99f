// The block printer's exact text.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "des.h"

namespace {

TEST(DesPrint, WritesBytesInLowerCaseHexWithoutLeadingZeros) {
  const des_cblock x = {0x00, 0x0A, 0xFF, 0x10, 0x01, 0x02, 0x03, 0x04};
  char buf[64] = {};
  // Offering one byte less than the buffer keeps its final zero as terminator. The text must be
  // flushed by fclose before buf is read.
  FILE *fp = fmemopen(buf, sizeof buf - 1, "w");
  ASSERT_NE(fp, nullptr);
  des_cblock_print_file(x, fp);
  std::fclose(fp);
  EXPECT_EQ(std::string(buf), " 0x { 0, a, ff, 10, 1, 2, 3, 4 }");
}

}  // namespace
