// des_cblock_print_file: one block in hexadecimal, for diagnostics.
#include <cstdio>

#include "des.h"

extern "C" void des_cblock_print_file(const des_cblock x, FILE *fp) {
  std::fputs(" 0x { ", fp);
  for (int i = 0; i < 8; ++i) {
    std::fprintf(fp, i < 7 ? "%x, " : "%x", static_cast<unsigned>(x[i]));
  }
  std::fputs(" }", fp);
}
