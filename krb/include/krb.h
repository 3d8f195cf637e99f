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
 * Threads: working values (requests, replies, authenticators, key
 * schedules) live in the caller's frame, as in des.h. The library keeps in
 * process-wide variables only what these calls are described to keep: the
 * ticket file's name, handle and read buffer, the service-key cache, the
 * replay cache, the KDC port, the cached local realm, the lifetime, the log
 * and the byte order pkt_clen reads. Two authentications must not run at
 * once in one process. */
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

/* Local realm (number n, only 1 is supported) into r[NAME_SZ]: the first
 * line of krb.cnf, or "YOUR_KRB.RE.ALM" when there is no krb.cnf. KRB_OK, or
 * KRB_GENERIC_FAILURE (another n, an empty file, a realm that does not fit). */
int16_t krb_get_lrealm(char *r, int n);

/* Host name of the n-th KDC (from 1) of realm r into h[KRB_HOST_SZ]; without
 * krb.cnf host 1 is the built-in "kerberos". KRB_OK, or KRB_GENERIC_FAILURE
 * when the realm has fewer hosts (the contents of h then mean nothing). */
int16_t krb_get_krbhst(char *h, const char *r, int n);

/* Canonical host instance of `alias`: its official name up to the first
 * '.', lower-cased; `alias` itself when it does not resolve. The result lives
 * in the resolver's storage until the next look-up: copy it at once. */
char *krb_get_phost(const char *alias);

/* Local user name of the principal in `ad` into lname[NAME_SZ]: its name,
 * when its instance is empty and its realm is the local one (read once per
 * process). KRB_OK, or KRB_GENERIC_FAILURE when it has no local name. */
int16_t krb_kntoln(const auth_dat *ad, char *lname);

/* ---- Stream helpers ---------------------------------------------------------- */

/* Reads exactly len bytes from the stream fd into buf; fewer (possibly 0)
 * when the peer closed first; the negative result of a failed receive, or
 * -1 for a negative len. A call cut short by a signal is repeated. */
int16_t krb_net_read(int fd, char *buf, int16_t len);

/* Writes exactly len bytes of buf to the stream fd: len, or the negative
 * result of a failed send (a closed peer gives EPIPE, never SIGPIPE). */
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

/* Appends one entry (a newline, then the time stamp of t, or 20 spaces when
 * t is 0, then string) to the log stream kept open between calls; 0, or 1
 * when the log file cannot be opened (the next call tries again). */
int16_t new_log(int32_t t, const char *string);

/* Sets the log file by the path rule with KERBEROS and closes the stream of
 * the old one; the next new_log opens it. A name that does not fit the
 * 80-byte buffer is refused, never shortened: no log opens until a usable
 * one is set. */
void set_logfile(const char *filename);

/* Prints the public fields of `x` (never its session key) on stdout. */
void ad_print(const auth_dat *x);

/* ---- Ticket file ------------------------------------------------------------------ */

/* The ticket file's name, rebuilt on every call (/tmp/tkt<uid>, moved by
 * TMP) in a static 80-byte buffer; NULL when the name would not fit. */
char *tkt_string(void);
/* Sets the name in that buffer until the next tkt_string; a name of 80 or
 * more bytes is refused and leaves the name empty (never a shortened name,
 * which would be another file). */
void krb_set_tkt_string(const char *val);

/* Opens an existing ticket file for reading (TF_MODE_READ) or appending
 * (TF_MODE_WRITE). Refuses a file that is not a regular file owned by the
 * real user id, and never follows a symbolic link (TF_ACCESS). */
int16_t tf_init(const char *tf_name, int rw);
/* The header's principal name into p[NAME_SZ] and instance into
 * inst[NAME_SZ], in that order after tf_init: KRB_OK, TF_NOT_INITIALISED,
 * or TF_BAD_FORMAT (an empty name, a text without its NUL in 19 bytes). */
int16_t tf_get_pname(char *p);
int16_t tf_get_pinst(char *inst);
/* 0 and the next record in c; -1 at the end of the file; TF_BAD_FORMAT for
 * a damaged record (the file is then closed); TF_NOT_INITIALISED. */
int16_t tf_get_cred(credentials *c);
/* Closes the ticket file, if open, and wipes the read buffer (it has held
 * session keys). Safe to call at any time. */
void tf_close(void);
/* Appends one record whole, or nothing: KRB_OK, TF_LOCKED when the file
 * cannot be locked, TF_NOT_INITIALISED, or KRB_GENERIC_FAILURE (a text over
 * NAME_SZ - 1 characters, a bad ticket length, a failed write, which is cut
 * back off). */
int16_t tf_save_cred(const char *service, const char *instance,
                     const char *realm, const des_cblock session,
                     int16_t lifetime, int16_t kvno, const ktext *ticket,
                     int32_t issue_date);

/* ---- Credentials cache ---------------------------------------------------------- */

/* The first credential for (service, instance, realm) in the ticket file
 * into c, with the file's principal in c->pname and c->pinst. KRB_OK;
 * CRED_NOT_FOUND when the file holds none; the status of tf_init (TF_NO_FILE,
 * TF_ACCESS) or of the reader otherwise. On failure c->session is wiped. */
int16_t krb_get_cred(const char *service, const char *instance,
                     const char *realm, credentials *c);
/* Appends one credential to the ticket file (opened and closed here): the
 * status of tf_init or tf_save_cred. */
int16_t save_credentials(const char *service, const char *instance,
                         const char *realm, const des_cblock session,
                         int16_t lifetime, int16_t kvno, const ktext *ticket,
                         int32_t issue_date);

/* ---- KDC exchange ---------------------------------------------------------------- */

/* Sends pkt to the KDCs of `realm` (NULL: the local realm) over UDP, each
 * resolvable host in turn and then five more rounds, 4 s per attempt (an
 * attempt ends at once when the network refuses that address: ICMP port or
 * host unreachable), and receives one reply into rpkt (at most 512 bytes),
 * accepted only from a KDC address of the realm; rpkt->length is set to the
 * bytes received. KRB_OK,
 * SENDKDC_CANT_SEND (no realm, service, socket or host), or
 * SENDKDC_RETRY_EXCEEDED. */
int16_t send_to_kdc(ktext *pkt, ktext *rpkt, const char *realm);

/* Obtains a ticket for (service, sinstance, realm) from the KDC with the
 * ticket-granting ticket of the ticket file (first a cross-realm one from
 * the local KDC when realm is foreign and the file lacks it), and appends it
 * there. KRB_OK; ADTKT_NO_TGT; the transport's status; INTKT_PROTOCOL for a
 * malformed reply; the KDC's error code; INTKT_GENERIC when the reply names
 * another service; RDREQ_TIME_SKEW; the status of save_credentials. Nothing
 * is stored unless every check passed. */
int16_t get_ad_tkt(const char *service, const char *sinstance,
                   const char *realm, int16_t lifetime);

/* The sealed part of a KDC reply in packet->dat, and its length K (read in
 * the byte order of the last reply get_ad_tkt saw; printed when krb_debug is
 * on). NULL / -1 when the reply is too short to hold them. */
unsigned char *pkt_cipher(ktext *packet);
int16_t pkt_clen(const ktext *pkt);

/* ---- Application requests ------------------------------------------------------- */

/* Builds into authent the application request for (service, instance,
 * realm): the ticket from the ticket file (fetched with get_ad_tkt for the
 * lifetime of krb_set_lifetime when missing) and a fresh authenticator with
 * `checksum`, sealed under its session key (wiped after). KRB_OK;
 * KNAME_BAD_FORMAT for a realm over NAME_SZ - 1 characters; the status of
 * krb_get_lrealm, krb_get_cred or get_ad_tkt; KRB_GENERIC_FAILURE for a
 * credential that does not fit a request. */
int16_t krb_mk_req(ktext *authent, const char *service, const char *instance,
                   const char *realm, int32_t checksum);
/* Sets the lifetime (5-minute units, initially 96) that krb_mk_req asks for
 * when it fetches a ticket; returns the value it replaces. */
int16_t krb_set_lifetime(int16_t newval);

/* Verifies `authent` for (service, instance) with a key from the service key
 * table `fn` ("" the default table; NULL the key set with krb_set_key),
 * kept in a one-entry cache, at the clock's time; from_addr (network order,
 * 0 skips the test) must be the ticket's address. instance[NAME_SZ] "*"
 * accepts any instance and receives the one used. Fills ad; KRB_OK or an
 * RDREQ_ status (RDREQ_UNDECODABLE also for a key not in the table), or
 * des_key_sched's own refusal of a table key it cannot schedule:
 * DES_KEY_BAD_PARITY (-1) or DES_KEY_WEAK (-2), values outside the status
 * table. */
int16_t krb_rd_req(const ktext *authent, const char *service, char *instance,
                   uint32_t from_addr, auth_dat *ad, const char *fn);
/* Makes `key` the key krb_rd_req uses with a NULL table: cvt nonzero, a
 * password text through des_string_to_key; 0, the 8-byte key itself. The
 * result of des_key_sched (0, DES_KEY_BAD_PARITY, DES_KEY_WEAK); on failure
 * no key is kept. */
int16_t krb_set_key(const char *key, int cvt);
/* The first record of the key table `file` for (service, instance, kvno;
 * kvno 0 any version, instance "*" any instance, which then receives the
 * record's into instance[NAME_SZ]) into key[8]. The table must be a regular
 * file of ours or root's, not a link. KRB_OK or KRB_GENERIC_FAILURE (then
 * key is wiped); realm is not compared. */
int16_t read_service_key(const char *service, char *instance,
                         const char *realm, int kvno, const char *file,
                         char *key);
/* Decrypts tkt in place (whole blocks only) with key and key_s and unpacks
 * it; every text output is char[NAME_SZ]; an empty client realm comes out as
 * "YOUR_KRB.RE.ALM". KRB_OK or KRB_GENERIC_FAILURE (a length that is not
 * whole blocks, a text over NAME_SZ - 1 characters, a field past the end). */
int16_t decomp_ticket(ktext *tkt, unsigned char *flags, char *pname,
                      char *pinstance, char *prealm, uint32_t *paddress,
                      des_cblock session, int16_t *life, uint32_t *time_sec,
                      char *sname, char *sinstance, const des_cblock key,
                      const des_schedule key_s);

/* ---- Private messages ------------------------------------------------------------ */

/* Seals `length` bytes of in, with our clock and the sender's address, into
 * out (which must hold length + 26 bytes) under schedule and key; returns
 * the message length, or -1 for a missing argument or a length no int32
 * can describe. */
int32_t krb_mk_priv(const unsigned char *in, unsigned char *out,
                    uint32_t length, const des_schedule schedule,
                    const des_cblock key, const struct sockaddr_in *sender,
                    const struct sockaddr_in *receiver);
/* Unseals `in` (in_length bytes) in place and checks it: version 4 (or 3),
 * the private type, whole blocks within in_length, the sender's address,
 * the time within 300 s of our clock. Fills m_data (app_data points into
 * in). KRB_OK, RDREQ_MODIFIED, RDREQ_BAD_VERSION, RDREQ_BAD_MSG_TYPE or
 * RDREQ_TIME_SKEW. */
int32_t krb_rd_priv(unsigned char *in, uint32_t in_length,
                    const des_schedule schedule, const des_cblock key,
                    const struct sockaddr_in *sender,
                    const struct sockaddr_in *receiver, msg_dat *m_data);

/* ---- Handshake ---------------------------------------------------------------------- */

/* The client's side of the handshake on the connected stream fd: builds the
 * request for (service, the canonical instance of inst unless
 * AUTHOPT_NO_CANON, realm; NULL the local realm) into ticket unless
 * AUTHOPT_NO_MK_REQ, frames it with "AUTHV0.1" and the first 8 bytes of
 * version, and sends it. With AUTHOPT_MUTUAL it looks the credential up into
 * cred, builds schedule from its session key, reads the server's proof into
 * msg_data and checks that it holds checksum + 1. KRB_OK; the status of
 * krb_get_lrealm, krb_mk_req, krb_get_cred or krb_rd_priv; KNAME_BAD_FORMAT
 * for an instance that does not fit; KRB_GENERIC_FAILURE for the server's
 * failure marker or a wrong proof; errno (or KRB_GENERIC_FAILURE) after a
 * short read; the negative result of a failed write. */
int16_t krb_sendauth(int32_t options, int fd, ktext *ticket,
                     const char *service, const char *inst, const char *realm,
                     uint32_t checksum, msg_dat *msg_data, credentials *cred,
                     des_schedule schedule, const struct sockaddr_in *laddr,
                     const struct sockaddr_in *faddr, const char *version);

/* The server's side of the handshake on the accepted stream fd: reads the
 * framed request (or, without AUTHOPT_MUTUAL, the old unframed form, 1 to
 * KTEXT_MAX bytes) into ticket, verifies it with krb_rd_req for (service,
 * instance[NAME_SZ], "*" any) from faddr's address with the key table
 * `filename` into kdata, and with AUTHOPT_MUTUAL answers with the sealed
 * proof (schedule is built from the session key) or the failure marker.
 * version receives the client's 8 bytes and a NUL (char[9]). KRB_OK; the
 * status of krb_rd_req; KRB_GENERIC_FAILURE for a malformed frame; errno
 * (or KRB_GENERIC_FAILURE) after a short read; the negative result of a
 * failed write; RDREQ_REPEAT for a replayed request.
 *
 * Replayed requests: krb_recvauth remembers every authenticator it accepts
 * (client name, instance, realm, time, 5-ms byte, checksum, client address)
 * until its time is more than the clock skew (300 s) behind the clock, and
 * refuses the same authenticator again with RDREQ_REPEAT (and, with
 * AUTHOPT_MUTUAL, the failure marker). The window counts from the
 * authenticator's own time. The 5-ms byte is taken from the seconds, so two
 * requests of one client in one second with the same checksum are
 * byte-identical: the second is refused. The record grows with the load up
 * to a memory limit (krb_replay_cache_set_limit); at the limit its oldest
 * entries by authenticator time leave and a floor rises to the newest time
 * that left: every authenticator dated at or before the floor is refused
 * with RDREQ_REPEAT. Clients holding more than a fair share of the record
 * lose their oldest entries first, under a floor of their own (by a keyed
 * hash of the client's name), so that one client filling it narrows only
 * its own window. So no replay is accepted and no request dated after its
 * floor is refused for want of room; under a flood the accepted window
 * narrows, and one line on standard error says so when it begins. krb_rd_req
 * keeps no such record, nor does the KDC's request check, since send_to_kdc
 * sends the same datagram again when a reply is lost. */
int16_t krb_recvauth(int32_t options, int fd, ktext *ticket,
                     const char *service, char *instance,
                     const struct sockaddr_in *faddr,
                     const struct sockaddr_in *laddr, auth_dat *kdata,
                     const char *filename, des_schedule schedule,
                     char *version);

/* The memory krb_recvauth's record of accepted authenticators may take, in
 * bytes, by default and at least. The table and its growth stay within it:
 * 16 bytes per remembered authenticator, so the default holds over a
 * million, more than 3,000 handshakes a second for the whole clock skew. */
#define KRB_REPLAY_CACHE_LIMIT (32u << 20)
#define KRB_REPLAY_CACHE_LIMIT_MIN (64u << 10)

/* Sets that limit, in bytes (at least KRB_REPLAY_CACHE_LIMIT_MIN). 0 when
 * set; -1 when out of range or when the record already holds an
 * authenticator (the limit is chosen before a server's first request). */
int krb_replay_cache_set_limit(uint64_t bytes);

/* For a server that starts: raises the floor to the clock's second now, so
 * that a request captured before a restart cannot be replayed after it, and
 * returns once the clock has passed that second (at most a second later),
 * so that every request made after the return is dated above the floor.
 * Call it before the listening socket is bound. */
void krb_replay_cache_start(void);

/* What the record holds, for a server's figures. */
struct krb_replay_cache_stats {
  uint64_t entries;   /* authenticators remembered within their window */
  uint64_t evictions; /* entries that left early, pushed out by the limit */
  uint64_t bytes;     /* memory the record takes now */
  uint64_t limit;     /* the limit it keeps to */
  uint32_t floor;     /* authenticators dated at or before this second
                         (seconds since 1970) are refused, of every
                         client; 0: none */
  uint32_t reserved;  /* 0 */
};
void krb_replay_cache_get_stats(struct krb_replay_cache_stats *stats);

#ifdef __cplusplus
}
#endif

#endif /* PARLEY_KRB_H */
