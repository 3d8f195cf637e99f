/* krb.h - the authentication library: shared records and statuses, realm
 * configuration, stream helpers, logging, the ticket file and credentials
 * cache, the KDC exchange, application requests, private messages and the
 * stream handshake.
 *
 * Plain C (C11 or C++). Every operation returns a status: 0 (KRB_OK) on
 * success, otherwise a code below whose text is krb_err_txt[code]. Callers own
 * every record they pass; the library fills them and keeps no reference,
 * except that msg_dat.app_data points into the caller's message buffer.
 *
 * Threads: the library keeps working packets, the ticket file's handle and
 * read buffer, the service-key cache, the KDC port and the cached local realm
 * in process-wide variables. Two authentications must not run at once in one
 * process. */
#ifndef PARLEY_KRB_H
#define PARLEY_KRB_H

#include <netinet/in.h>
#include <stdint.h>

#include "des.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Sizes and protocol constants ---------------------------------------- */

#define NAME_SZ 20     /* name, instance and realm fields, NUL included */
#define REALM_SZ NAME_SZ
#define KTEXT_MAX 1250 /* capacity of a ktext */
#define KRB_HOST_SZ 100 /* a KDC host name from krb.cnf, NUL included */

#define KRB_PROT_VERSION 4

/* Message types; the type byte is (type << 1) | sender's byte-order bit. */
#define AUTH_MSG_KDC_REQUEST 1 /* initial request (login tool to KDC) */
#define AUTH_MSG_KDC_REPLY 2
#define AUTH_MSG_APPL_REQUEST 3
#define AUTH_MSG_APPL_REQUEST_MUTUAL 4
#define AUTH_MSG_ERR_REPLY 5
#define AUTH_MSG_PRIVATE 6

#define TF_MODE_READ 0
#define TF_MODE_WRITE 1

/* Handshake options. */
#define AUTHOPT_NO_MK_REQ 0x00000001
#define AUTHOPT_MUTUAL 0x00000002
#define AUTHOPT_NO_CANON 0x00000004

/* ---- Statuses -------------------------------------------------------------- */

#define KRB_OK 0
#define KDC_PRINCIPAL_EXPIRED 1
#define KDC_SERVICE_EXPIRED 2
#define KDC_AUTH_EXPIRED 3
#define KDC_BAD_PROTOCOL_VERSION 4
#define KDC_PRINCIPAL_KEY_VERSION 5
#define KDC_SERVICE_KEY_VERSION 6
#define KDC_BAD_BYTE_ORDER 7
#define KDC_PRINCIPAL_UNKNOWN 8
#define KDC_PRINCIPAL_NOT_UNIQUE 9
#define KDC_PRINCIPAL_NULL_KEY 10
#define KDC_PERMISSION_DENIED 20
#define CRED_CANT_READ_FILE 21
#define CRED_NOT_FOUND 22
#define MKREQ_TGT_EXPIRED 26
#define RDREQ_UNDECODABLE 31
#define RDREQ_EXPIRED 32
#define RDREQ_NOT_YET_VALID 33
#define RDREQ_REPEAT 34
#define RDREQ_WRONG_SERVER 35
#define RDREQ_INCONSISTENT 36
#define RDREQ_TIME_SKEW 37
#define RDREQ_BAD_ADDRESS 38
#define RDREQ_BAD_VERSION 39
#define RDREQ_BAD_MSG_TYPE 40
#define RDREQ_MODIFIED 41
#define RDREQ_OUT_OF_ORDER 42
#define RDREQ_UNAUTHORIZED 43
#define PWTKT_NULL_PASSWORD 51
#define PWTKT_BAD_PASSWORD 52
#define PWTKT_PROTOCOL 53
#define PWTKT_KDC_ERROR 54
#define PWTKT_NULL_TICKET 55
#define SENDKDC_RETRY_EXCEEDED 56
#define SENDKDC_CANT_SEND 57
#define INTKT_NOT_ALL 61
#define INTKT_BAD_PASSWORD 62
#define INTKT_PROTOCOL 63
#define INTKT_GENERIC 70
#define ADTKT_NO_TGT 71
#define TF_NO_FILE 76
#define TF_ACCESS 77
#define TF_LOCKED 78
#define TF_BAD_FORMAT 79
#define TF_NOT_INITIALISED 80
#define KNAME_BAD_FORMAT 81
#define KRB_GENERIC_FAILURE 255

/* The 256 status texts, indexed by status 0..255. */
extern const char *const krb_err_txt[256];

/* ---- Records ---------------------------------------------------------------- */

/* A counted byte buffer: every message, ticket and authenticator. */
typedef struct ktext {
  int16_t length;              /* bytes of dat in use */
  unsigned char dat[KTEXT_MAX];
  uint32_t mbz;                /* guard word, must be zero */
} ktext;

/* One ticket with everything needed to use it. */
typedef struct credentials {
  char service[NAME_SZ];
  char instance[NAME_SZ];
  char realm[NAME_SZ];
  des_cblock session;
  int16_t lifetime; /* 5-minute units */
  int16_t kvno;
  ktext ticket_st;
  int32_t issue_date;
  char pname[NAME_SZ];
  char pinst[NAME_SZ];
} credentials;

/* What a verified request tells the server. */
typedef struct auth_dat {
  uint8_t k_flags;
  char pname[NAME_SZ];
  char pinst[NAME_SZ];
  char prealm[NAME_SZ];
  uint32_t checksum;
  des_cblock session;
  int16_t life;
  uint32_t time_sec;
  uint32_t address; /* network byte order */
  ktext reply;
} auth_dat;

/* What reading a private message yields. */
typedef struct msg_dat {
  unsigned char *app_data; /* into the caller's message buffer */
  uint32_t app_length;
  uint32_t hash; /* not set by krb_rd_priv */
  int16_t swap;  /* not set by krb_rd_priv */
  int32_t time_sec;
  uint8_t time_5ms;
} msg_dat;

/* ---- Byte order and debug switches ----------------------------------------- */

/* 1 as a 16-bit word; its first byte is the host's byte-order bit
 * (1 on a little-endian host). */
extern const uint16_t krbONE;
#define HOST_BYTE_ORDER (*(const unsigned char *)&krbONE)

extern int16_t krb_debug;        /* initially 1 */
extern int16_t krb_ap_req_debug; /* initially 0 */

/* ---- Realm, host and name configuration ------------------------------------ */

/* The default `path` with its directory replaced by $env when that is set
 * (the directory part is everything before the last '/'). Returns a static
 * 80-byte buffer overwritten by each call; NULL when the result would not fit
 * (never a shortened path). */
char *res_path(const char *path, const char *env);

/* Local realm (number n, only 1 is supported) into r[NAME_SZ]. */
int16_t krb_get_lrealm(char *r, int n);

/* Host name of the n-th KDC (from 1) of realm r into h[KRB_HOST_SZ]. */
int16_t krb_get_krbhst(char *h, const char *r, int n);

/* Canonical host instance of `alias`: its official name up to the first
 * '.', lower-cased; `alias` itself when it does not resolve. The result lives
 * in the resolver's storage until the next look-up: copy it at once. */
char *krb_get_phost(const char *alias);

/* Local user name of the principal in `ad` into lname[NAME_SZ]: its name,
 * when its instance is empty and its realm is the local one. */
int16_t krb_kntoln(const auth_dat *ad, char *lname);

/* ---- Stream helpers ---------------------------------------------------------- */

/* Reads exactly len bytes; fewer when the peer closed first; the negative
 * result of a failed receive. */
int16_t krb_net_read(int fd, char *buf, int16_t len);

/* Writes exactly len bytes; the negative result of a failed send. */
int16_t krb_net_write(int fd, const char *buf, int16_t len);

/* Reads a NUL-terminated string of at most n bytes (n >= 1) from fd into
 * s[n]; s always ends in a NUL. Returns the bytes taken from fd. */
int16_t getst(int fd, char *s, int16_t n);

/* ---- Logging ------------------------------------------------------------------- */

/* "Jan".."Dec" for 1..12, NULL otherwise. */
const char *month_sname(int16_t n);

/* Appends one time-stamped line to the log file; dropped silently when the
 * file cannot be opened. */
void krb_log(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

/* Appends one entry to the log stream kept open; 0, or 1 when the log file
 * cannot be opened. */
int16_t new_log(int32_t t, const char *string);

/* Sets the log file by the path rule with KERBEROS. */
void set_logfile(const char *filename);

/* Prints the public fields of `x` (never its session key) on stdout. */
void ad_print(const auth_dat *x);

/* ---- Ticket file ------------------------------------------------------------------ */

/* The ticket file's name, rebuilt on every call (/tmp/tkt<uid>, moved by
 * TMP); NULL when the name would not fit its 80-byte buffer. */
char *tkt_string(void);
void krb_set_tkt_string(const char *val);

/* Opens an existing ticket file for reading (TF_MODE_READ) or appending
 * (TF_MODE_WRITE). Refuses a file that is not a regular file owned by the
 * real user id, and never follows a symbolic link (TF_ACCESS). */
int16_t tf_init(const char *tf_name, int rw);
int16_t tf_get_pname(char *p);    /* p[NAME_SZ] */
int16_t tf_get_pinst(char *inst); /* inst[NAME_SZ] */
/* 0 and the next record in c; -1 at the end of the file; or a status. */
int16_t tf_get_cred(credentials *c);
void tf_close(void);
/* Appends one record whole, or nothing. */
int16_t tf_save_cred(const char *service, const char *instance,
                     const char *realm, const des_cblock session,
                     int16_t lifetime, int16_t kvno, const ktext *ticket,
                     int32_t issue_date);

/* ---- Credentials cache ---------------------------------------------------------- */

int16_t krb_get_cred(const char *service, const char *instance,
                     const char *realm, credentials *c);
int16_t save_credentials(const char *service, const char *instance,
                         const char *realm, const des_cblock session,
                         int16_t lifetime, int16_t kvno, const ktext *ticket,
                         int32_t issue_date);

/* ---- KDC exchange ---------------------------------------------------------------- */

/* Sends pkt to the KDCs of `realm` (NULL: the local realm) and receives one
 * reply into rpkt (at most 512 bytes); rpkt->length is set to the bytes
 * received. */
int16_t send_to_kdc(ktext *pkt, ktext *rpkt, const char *realm);

/* Obtains a ticket for (service, sinstance, realm) from the KDC with the
 * ticket-granting ticket of the ticket file, and stores it there. */
int16_t get_ad_tkt(const char *service, const char *sinstance,
                   const char *realm, int16_t lifetime);

/* The sealed part of a KDC reply, and its length K (uses the byte-order
 * verdict of the last reply). NULL / -1 when the reply is too short. */
unsigned char *pkt_cipher(ktext *packet);
int16_t pkt_clen(const ktext *pkt);

/* ---- Application requests ------------------------------------------------------- */

int16_t krb_mk_req(ktext *authent, const char *service, const char *instance,
                   const char *realm, int32_t checksum);
int16_t krb_set_lifetime(int16_t newval);

/* Verifies `authent` for (service, instance) with a key from the service key
 * table `fn` ("" the default table; NULL the key set with krb_set_key).
 * instance[NAME_SZ] "*" accepts any instance and receives the one used. */
int16_t krb_rd_req(const ktext *authent, const char *service, char *instance,
                   uint32_t from_addr, auth_dat *ad, const char *fn);
/* cvt nonzero: `key` is a password text; 0: `key` is the 8-byte key. */
int16_t krb_set_key(const char *key, int cvt);
/* instance[NAME_SZ]; key receives 8 bytes. */
int16_t read_service_key(const char *service, char *instance,
                         const char *realm, int kvno, const char *file,
                         char *key);
/* Decrypts tkt in place and unpacks it; every text output is char[NAME_SZ]. */
int16_t decomp_ticket(ktext *tkt, unsigned char *flags, char *pname,
                      char *pinstance, char *prealm, uint32_t *paddress,
                      des_cblock session, int16_t *life, uint32_t *time_sec,
                      char *sname, char *sinstance, const des_cblock key,
                      const des_schedule key_s);

/* ---- Private messages ------------------------------------------------------------ */

/* Seals `length` bytes into out (which must hold length + 26 bytes); returns
 * the message length. */
int32_t krb_mk_priv(const unsigned char *in, unsigned char *out,
                    uint32_t length, const des_schedule schedule,
                    const des_cblock key, const struct sockaddr_in *sender,
                    const struct sockaddr_in *receiver);
/* Unseals `in` (in_length bytes) in place and checks it. */
int32_t krb_rd_priv(unsigned char *in, uint32_t in_length,
                    const des_schedule schedule, const des_cblock key,
                    const struct sockaddr_in *sender,
                    const struct sockaddr_in *receiver, msg_dat *m_data);

/* ---- Handshake ---------------------------------------------------------------------- */

int16_t krb_sendauth(int32_t options, int fd, ktext *ticket,
                     const char *service, const char *inst, const char *realm,
                     uint32_t checksum, msg_dat *msg_data, credentials *cred,
                     des_schedule schedule, const struct sockaddr_in *laddr,
                     const struct sockaddr_in *faddr, const char *version);

/* The server side of the handshake. version receives 8 bytes and a NUL
 * (char[9]).
 *
 * Replayed requests: krb_recvauth remembers every authenticator it accepts
 * (client name, instance, realm, time, 5-ms byte, checksum, client address)
 * until its time is more than the clock skew (300 s) behind the clock, and
 * refuses the same authenticator again with RDREQ_REPEAT (and, with
 * AUTHOPT_MUTUAL, the failure marker). The 5-ms byte is taken from the
 * seconds, so two requests of one client in one second with the same
 * checksum are byte-identical: the second is refused. At most
 * KRB_REPLAY_CACHE_MAX authenticators are remembered at once, 16 bytes each;
 * when there is no room for a new one, it is refused with
 * KRB_GENERIC_FAILURE and a line on standard error says so, rather than a
 * remembered one forgotten. krb_rd_req keeps no such record: the KDC, to
 * which send_to_kdc sends the same datagram again when a reply is lost,
 * calls it directly. */
#define KRB_REPLAY_CACHE_MAX 65536
int16_t krb_recvauth(int32_t options, int fd, ktext *ticket,
                     const char *service, char *instance,
                     const struct sockaddr_in *faddr,
                     const struct sockaddr_in *laddr, auth_dat *kdata,
                     const char *filename, des_schedule schedule,
                     char *version);

#ifdef __cplusplus
}
#endif

#endif /* PARLEY_KRB_H */
