/* A C11 program that includes both public headers and links both libraries. */
#include <stdio.h>
#include <string.h>

#include "des.h"
#include "krb.h"

/* Checks from plain C that both headers compile, both libraries link, and type sizes, constants
   and error texts hold. The first mismatch ends the run with exit status 1. */
int main(void) {
  static const des_cblock key = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  des_schedule sched;
  des_cblock out;
  ktext t;
  if (sizeof(des_schedule) != 128 || sizeof(des_cblock) != 8) return 1;
  if (sizeof(t.dat) != KTEXT_MAX || NAME_SZ != 20) return 1;
  if (des_key_sched(key, sched) != 0) return 1;
  /* Just the return value is tested; out is not read afterwards. */
  if (des_ecb_encrypt(NULL, out, sched, 1) != 0) return 1;
  if (strcmp(krb_err_txt[KRB_OK], "OK") != 0) return 1;
  if (strcmp(krb_err_txt[KRB_GENERIC_FAILURE],
             "Generic kerberos error (kfailure)") != 0)
    return 1;
  puts("c_abi: 1 passed, 0 failed");
  return 0;
}
