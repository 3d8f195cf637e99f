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

const char *const krb_err_txt[256] = {
    "OK",  // 0 KRB_OK
    "Principal expired (kerberos)",  // 1 KDC_PRINCIPAL_EXPIRED
    "Service expired (kerberos)",  // 2 KDC_SERVICE_EXPIRED
    "Authentication expired (kerberos)",  // 3 KDC_AUTH_EXPIRED
    "Unknown protocol version number (kerberos)",  // 4 KDC_BAD_PROTOCOL_VERSION
    "Principal: Incorrect master key version (kerberos)",  // 5 KDC_PRINCIPAL_KEY_VERSION
    "Service: Incorrect master key version (kerberos)",  // 6 KDC_SERVICE_KEY_VERSION
    "Bad byte order (kerberos)",  // 7 KDC_BAD_BYTE_ORDER
    "Principal unknown (kerberos)",  // 8 KDC_PRINCIPAL_UNKNOWN
    "Principal not unique (kerberos)",  // 9 KDC_PRINCIPAL_NOT_UNIQUE
    "Principal has null key (kerberos)",  // 10 KDC_PRINCIPAL_NULL_KEY
    "Reserved error message 11 (kerberos)",  // 11
    "Reserved error message 12 (kerberos)",  // 12
    "Reserved error message 13 (kerberos)",  // 13
    "Reserved error message 14 (kerberos)",  // 14
    "Reserved error message 15 (kerberos)",  // 15
    "Reserved error message 16 (kerberos)",  // 16
    "Reserved error message 17 (kerberos)",  // 17
    "Reserved error message 18 (kerberos)",  // 18
    "Reserved error message 19 (kerberos)",  // 19
    "Permission Denied (kerberos)",  // 20 KDC_PERMISSION_DENIED
    "Can't read ticket file (krb_get_cred)",  // 21 CRED_CANT_READ_FILE
    "Can't find ticket (krb_get_cred)",  // 22 CRED_NOT_FOUND
    "Reserved error message 23 (krb_get_cred)",  // 23
    "Reserved error message 24 (krb_get_cred)",  // 24
    "Reserved error message 25 (krb_get_cred)",  // 25
    "Ticket granting ticket expired (krb_mk_req)",  // 26 MKREQ_TGT_EXPIRED
    "Reserved error message 27 (krb_mk_req)",  // 27
    "Reserved error message 28 (krb_mk_req)",  // 28
    "Reserved error message 29 (krb_mk_req)",  // 29
    "Reserved error message 30 (krb_mk_req)",  // 30
    "Can't decode authenticator (krb_rd_req)",  // 31 RDREQ_UNDECODABLE
    "Ticket expired (krb_rd_req)",  // 32 RDREQ_EXPIRED
    "Ticket issue date too far in the future (krb_rd_req)",  // 33 RDREQ_NOT_YET_VALID
    "Repeat request (krb_rd_req)",  // 34 RDREQ_REPEAT
    "Ticket for wrong server (krb_rd_req)",  // 35 RDREQ_WRONG_SERVER
    "Request inconsistent (krb_rd_req)",  // 36 RDREQ_INCONSISTENT
    "Time is out of bounds (krb_rd_req)",  // 37 RDREQ_TIME_SKEW
    "Incorrect network address (krb_rd_req)",  // 38 RDREQ_BAD_ADDRESS
    "Protocol version mismatch (krb_rd_req)",  // 39 RDREQ_BAD_VERSION
    "Illegal message type (krb_rd_req)",  // 40 RDREQ_BAD_MSG_TYPE
    "Message integrity error (krb_rd_req)",  // 41 RDREQ_MODIFIED
    "Message duplicate or out of order (krb_rd_req)",  // 42 RDREQ_OUT_OF_ORDER
    "Unauthorized request (krb_rd_req)",  // 43 RDREQ_UNAUTHORIZED
    "Reserved error message 44 (krb_rd_req)",  // 44
    "Reserved error message 45 (krb_rd_req)",  // 45
    "Reserved error message 46 (krb_rd_req)",  // 46
    "Reserved error message 47 (krb_rd_req)",  // 47
    "Reserved error message 48 (krb_rd_req)",  // 48
    "Reserved error message 49 (krb_rd_req)",  // 49
    "Reserved error message 50 (krb_rd_req)",  // 50
    "Current password is NULL (get_pw_tkt)",  // 51 PWTKT_NULL_PASSWORD
    "Current password incorrect (get_pw_tkt)",  // 52 PWTKT_BAD_PASSWORD
    "Protocol error (gt_pw_tkt)",  // 53 PWTKT_PROTOCOL
    "Error returned by KDC (gt_pw_tkt)",  // 54 PWTKT_KDC_ERROR
    "Null ticket returned by KDC (gt_pw_tkt)",  // 55 PWTKT_NULL_TICKET
    "Retry count exceeded (send_to_kdc)",  // 56 SENDKDC_RETRY_EXCEEDED
    "Can't send request (send_to_kdc)",  // 57 SENDKDC_CANT_SEND
    "Reserved error message 58 (send_to_kdc)",  // 58
    "Reserved error message 59 (send_to_kdc)",  // 59
    "Reserved error message 60 (send_to_kdc)",  // 60
    "Warning: Not ALL tickets returned",  // 61 INTKT_NOT_ALL
    "Password incorrect",  // 62 INTKT_BAD_PASSWORD
    "Protocol error (get_intkt)",  // 63 INTKT_PROTOCOL
    "Reserved error message 64 (get_in_tkt)",  // 64
    "Reserved error message 65 (get_in_tkt)",  // 65
    "Reserved error message 66 (get_in_tkt)",  // 66
    "Reserved error message 67 (get_in_tkt)",  // 67
    "Reserved error message 68 (get_in_tkt)",  // 68
    "Reserved error message 69 (get_in_tkt)",  // 69
    "Generic error (get_intkt)",  // 70 INTKT_GENERIC
    "Don't have ticket granting ticket (get_ad_tkt)",  // 71 ADTKT_NO_TGT
    "Reserved error message 72 (get_ad_tkt)",  // 72
    "Reserved error message 73 (get_ad_tkt)",  // 73
    "Reserved error message 74 (get_ad_tkt)",  // 74
    "Reserved error message 75 (get_ad_tkt)",  // 75
    "No ticket file (tf_util)",  // 76 TF_NO_FILE
    "Can't access ticket file (tf_util)",  // 77 TF_ACCESS
    "Can't lock ticket file; try later (tf_util)",  // 78 TF_LOCKED
    "Bad ticket file format (tf_util)",  // 79 TF_BAD_FORMAT
    "Read ticket file before tf_init (tf_util)",  // 80 TF_NOT_INITIALISED
    "Bad Kerberos name format (kname_parse)",  // 81 KNAME_BAD_FORMAT
    "(reserved)",  // 82
    "(reserved)",  // 83
    "(reserved)",  // 84
    "(reserved)",  // 85
    "(reserved)",  // 86
    "(reserved)",  // 87
    "(reserved)",  // 88
    "(reserved)",  // 89
    "(reserved)",  // 90
    "(reserved)",  // 91
    "(reserved)",  // 92
    "(reserved)",  // 93
    "(reserved)",  // 94
    "(reserved)",  // 95
    "(reserved)",  // 96
    "(reserved)",  // 97
    "(reserved)",  // 98
    "(reserved)",  // 99
    "(reserved)",  // 100
    "(reserved)",  // 101
    "(reserved)",  // 102
    "(reserved)",  // 103
    "(reserved)",  // 104
    "(reserved)",  // 105
    "(reserved)",  // 106
    "(reserved)",  // 107
    "(reserved)",  // 108
    "(reserved)",  // 109
    "(reserved)",  // 110
    "(reserved)",  // 111
    "(reserved)",  // 112
    "(reserved)",  // 113
    "(reserved)",  // 114
    "(reserved)",  // 115
    "(reserved)",  // 116
    "(reserved)",  // 117
    "(reserved)",  // 118
    "(reserved)",  // 119
    "(reserved)",  // 120
    "(reserved)",  // 121
    "(reserved)",  // 122
    "(reserved)",  // 123
    "(reserved)",  // 124
    "(reserved)",  // 125
    "(reserved)",  // 126
    "(reserved)",  // 127
    "(reserved)",  // 128
    "(reserved)",  // 129
    "(reserved)",  // 130
    "(reserved)",  // 131
    "(reserved)",  // 132
    "(reserved)",  // 133
    "(reserved)",  // 134
    "(reserved)",  // 135
    "(reserved)",  // 136
    "(reserved)",  // 137
    "(reserved)",  // 138
    "(reserved)",  // 139
    "(reserved)",  // 140
    "(reserved)",  // 141
    "(reserved)",  // 142
    "(reserved)",  // 143
    "(reserved)",  // 144
    "(reserved)",  // 145
    "(reserved)",  // 146
    "(reserved)",  // 147
    "(reserved)",  // 148
    "(reserved)",  // 149
    "(reserved)",  // 150
    "(reserved)",  // 151
    "(reserved)",  // 152
    "(reserved)",  // 153
    "(reserved)",  // 154
    "(reserved)",  // 155
    "(reserved)",  // 156
    "(reserved)",  // 157
    "(reserved)",  // 158
    "(reserved)",  // 159
    "(reserved)",  // 160
    "(reserved)",  // 161
    "(reserved)",  // 162
    "(reserved)",  // 163
    "(reserved)",  // 164
    "(reserved)",  // 165
    "(reserved)",  // 166
    "(reserved)",  // 167
    "(reserved)",  // 168
    "(reserved)",  // 169
    "(reserved)",  // 170
    "(reserved)",  // 171
    "(reserved)",  // 172
    "(reserved)",  // 173
    "(reserved)",  // 174
    "(reserved)",  // 175
    "(reserved)",  // 176
    "(reserved)",  // 177
    "(reserved)",  // 178
    "(reserved)",  // 179
    "(reserved)",  // 180
    "(reserved)",  // 181
    "(reserved)",  // 182
    "(reserved)",  // 183
    "(reserved)",  // 184
    "(reserved)",  // 185
    "(reserved)",  // 186
    "(reserved)",  // 187
    "(reserved)",  // 188
    "(reserved)",  // 189
    "(reserved)",  // 190
    "(reserved)",  // 191
    "(reserved)",  // 192
    "(reserved)",  // 193
    "(reserved)",  // 194
    "(reserved)",  // 195
    "(reserved)",  // 196
    "(reserved)",  // 197
    "(reserved)",  // 198
    "(reserved)",  // 199
    "(reserved)",  // 200
    "(reserved)",  // 201
    "(reserved)",  // 202
    "(reserved)",  // 203
    "(reserved)",  // 204
    "(reserved)",  // 205
    "(reserved)",  // 206
    "(reserved)",  // 207
    "(reserved)",  // 208
    "(reserved)",  // 209
    "(reserved)",  // 210
    "(reserved)",  // 211
    "(reserved)",  // 212
    "(reserved)",  // 213
    "(reserved)",  // 214
    "(reserved)",  // 215
    "(reserved)",  // 216
    "(reserved)",  // 217
    "(reserved)",  // 218
    "(reserved)",  // 219
    "(reserved)",  // 220
    "(reserved)",  // 221
    "(reserved)",  // 222
    "(reserved)",  // 223
    "(reserved)",  // 224
    "(reserved)",  // 225
    "(reserved)",  // 226
    "(reserved)",  // 227
    "(reserved)",  // 228
    "(reserved)",  // 229
    "(reserved)",  // 230
    "(reserved)",  // 231
    "(reserved)",  // 232
    "(reserved)",  // 233
    "(reserved)",  // 234
    "(reserved)",  // 235
    "(reserved)",  // 236
    "(reserved)",  // 237
    "(reserved)",  // 238
    "(reserved)",  // 239
    "(reserved)",  // 240
    "(reserved)",  // 241
    "(reserved)",  // 242
    "(reserved)",  // 243
    "(reserved)",  // 244
    "(reserved)",  // 245
    "(reserved)",  // 246
    "(reserved)",  // 247
    "(reserved)",  // 248
    "(reserved)",  // 249
    "(reserved)",  // 250
    "(reserved)",  // 251
    "(reserved)",  // 252
    "(reserved)",  // 253
    "(reserved)",  // 254
    "Generic kerberos error (kfailure)",  // 255 KRB_GENERIC_FAILURE
};

}  // extern "C"
