#!/usr/bin/env python3
"""Writes krb/src/errors.cc: the status texts, the byte-order word and the
debug switches of the authentication library.

    python3 krb/tools/gen_errors.py > krb/src/errors.cc

The named rows are the status table's; every other row of the 256 is filled
by rule: "Reserved error message N (owner)" inside the reserved runs of each
owner, "(reserved)" from 82 to 254. scripts/test checks that the file is what
this script writes.
"""

# (code, name in krb.h, text)
NAMED = [
    (0, "KRB_OK", "OK"),
    (1, "KDC_PRINCIPAL_EXPIRED", "Principal expired (kerberos)"),
    (2, "KDC_SERVICE_EXPIRED", "Service expired (kerberos)"),
    (3, "KDC_AUTH_EXPIRED", "Authentication expired (kerberos)"),
    (4, "KDC_BAD_PROTOCOL_VERSION", "Unknown protocol version number (kerberos)"),
    (5, "KDC_PRINCIPAL_KEY_VERSION", "Principal: Incorrect master key version (kerberos)"),
    (6, "KDC_SERVICE_KEY_VERSION", "Service: Incorrect master key version (kerberos)"),
    (7, "KDC_BAD_BYTE_ORDER", "Bad byte order (kerberos)"),
    (8, "KDC_PRINCIPAL_UNKNOWN", "Principal unknown (kerberos)"),
    (9, "KDC_PRINCIPAL_NOT_UNIQUE", "Principal not unique (kerberos)"),
    (10, "KDC_PRINCIPAL_NULL_KEY", "Principal has null key (kerberos)"),
    (20, "KDC_PERMISSION_DENIED", "Permission Denied (kerberos)"),
    (21, "CRED_CANT_READ_FILE", "Can't read ticket file (krb_get_cred)"),
    (22, "CRED_NOT_FOUND", "Can't find ticket (krb_get_cred)"),
    (26, "MKREQ_TGT_EXPIRED", "Ticket granting ticket expired (krb_mk_req)"),
    (31, "RDREQ_UNDECODABLE", "Can't decode authenticator (krb_rd_req)"),
    (32, "RDREQ_EXPIRED", "Ticket expired (krb_rd_req)"),
    (33, "RDREQ_NOT_YET_VALID", "Ticket issue date too far in the future (krb_rd_req)"),
    (34, "RDREQ_REPEAT", "Repeat request (krb_rd_req)"),
    (35, "RDREQ_WRONG_SERVER", "Ticket for wrong server (krb_rd_req)"),
    (36, "RDREQ_INCONSISTENT", "Request inconsistent (krb_rd_req)"),
    (37, "RDREQ_TIME_SKEW", "Time is out of bounds (krb_rd_req)"),
    (38, "RDREQ_BAD_ADDRESS", "Incorrect network address (krb_rd_req)"),
    (39, "RDREQ_BAD_VERSION", "Protocol version mismatch (krb_rd_req)"),
    (40, "RDREQ_BAD_MSG_TYPE", "Illegal message type (krb_rd_req)"),
    (41, "RDREQ_MODIFIED", "Message integrity error (krb_rd_req)"),
    (42, "RDREQ_OUT_OF_ORDER", "Message duplicate or out of order (krb_rd_req)"),
    (43, "RDREQ_UNAUTHORIZED", "Unauthorized request (krb_rd_req)"),
    (51, "PWTKT_NULL_PASSWORD", "Current password is NULL (get_pw_tkt)"),
    (52, "PWTKT_BAD_PASSWORD", "Current password incorrect (get_pw_tkt)"),
    (53, "PWTKT_PROTOCOL", "Protocol error (gt_pw_tkt)"),
    (54, "PWTKT_KDC_ERROR", "Error returned by KDC (gt_pw_tkt)"),
    (55, "PWTKT_NULL_TICKET", "Null ticket returned by KDC (gt_pw_tkt)"),
    (56, "SENDKDC_RETRY_EXCEEDED", "Retry count exceeded (send_to_kdc)"),
    (57, "SENDKDC_CANT_SEND", "Can't send request (send_to_kdc)"),
    (61, "INTKT_NOT_ALL", "Warning: Not ALL tickets returned"),
    (62, "INTKT_BAD_PASSWORD", "Password incorrect"),
    (63, "INTKT_PROTOCOL", "Protocol error (get_intkt)"),
    (70, "INTKT_GENERIC", "Generic error (get_intkt)"),
    (71, "ADTKT_NO_TGT", "Don't have ticket granting ticket (get_ad_tkt)"),
    (76, "TF_NO_FILE", "No ticket file (tf_util)"),
    (77, "TF_ACCESS", "Can't access ticket file (tf_util)"),
    (78, "TF_LOCKED", "Can't lock ticket file; try later (tf_util)"),
    (79, "TF_BAD_FORMAT", "Bad ticket file format (tf_util)"),
    (80, "TF_NOT_INITIALISED", "Read ticket file before tf_init (tf_util)"),
    (81, "KNAME_BAD_FORMAT", "Bad Kerberos name format (kname_parse)"),
    (255, "KRB_GENERIC_FAILURE", "Generic kerberos error (kfailure)"),
]

# Reserved runs, first and last code inclusive, and the owner each names.
RESERVED_RUNS = [
    (11, 19, "kerberos"),
    (23, 25, "krb_get_cred"),
    (27, 30, "krb_mk_req"),
    (44, 50, "krb_rd_req"),
    (58, 60, "send_to_kdc"),
    (64, 69, "get_in_tkt"),
    (72, 75, "get_ad_tkt"),
]

HEAD = """\
// The status texts, the byte-order word and the debug switches.
//
// Written by krb/tools/gen_errors.py (do not edit by hand): krb_err_txt is
// data, the named rows as the status table gives them and the reserved rows
// filled by rule ("Reserved error message N (owner)" for the reserved runs
// of each owner, "(reserved)" from 82 to 254).
#include "krb.h"

extern "C" {

const uint16_t krbONE = 1;
int16_t krb_debug = 1;
int16_t krb_ap_req_debug = 0;

const char *const krb_err_txt[256] = {"""

TAIL = '};\n\n}  // extern "C"'


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def rows():
    named = {code: (name, text) for code, name, text in NAMED}
    owner = {}
    for first, last, who in RESERVED_RUNS:
        for code in range(first, last + 1):
            owner[code] = who
    for code in range(256):
        if code in named:
            name, text = named[code]
            yield "    %s,  // %d %s" % (c_string(text), code, name)
        elif code in owner:
            text = "Reserved error message %d (%s)" % (code, owner[code])
            yield "    %s,  // %d" % (c_string(text), code)
        elif code >= 82:
            yield "    %s,  // %d" % (c_string("(reserved)"), code)
        else:
            raise SystemExit("code %d has no row" % code)


def main():
    print(HEAD)
    for line in rows():
        print(line)
    print(TAIL)


if __name__ == "__main__":
    main()
