/* platform.h - the platform calls the protocol names (soclose, _perror, the
 * timed wait, look-ups, dotted text), the resolver, the ETC files and the
 * clock. The socket calls themselves are POSIX's, made where a socket is
 * used.
 *
 * Look-ups read $ETC/services and $ETC/hosts first when ETC is set and the
 * file exists (standard formats, '#' comments), then the system's databases.
 * IPv4 only. Results live in static storage until the next call of the same
 * look-up, as the classic resolver's do; h_name of the host result is
 * writable (the host-instance rule lower-cases it in place). */
#ifndef PARLEY_PLATFORM_H
#define PARLEY_PLATFORM_H

#include <netdb.h>
#include <netinet/in.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Closes a socket. */
int soclose(int fd);

/* Prints `text`, ": " and the description of the last socket error on
 * standard error; an empty or NULL text prints only the description. */
void _perror(const char *text);

/* Service look-up: s_port in network byte order. NULL when unknown. */
struct servent *plat_getservbyname(const char *name, const char *proto);

/* Host look-up (IPv4): h_addr_list[0] holds 4 bytes in network order. NULL
 * when unknown. */
struct hostent *plat_gethostbyname(const char *name);

/* Waits until fd is readable or has an error to report: > 0 then, 0 on a
 * time-out, < 0 on an error. A signal does not cut the wait short.
 *
 * Test seam: while the environment's PARLEY_TEST_WAIT_CAP_MS holds a
 * positive number of milliseconds, no timed wait lasts longer than that
 * (it times out sooner), so that a test can shorten the KDC transport's
 * waits inside the programs and the PAM module as well as in its own
 * process. It is read at every wait. */
int plat_wait_readable(int fd, int timeout_ms);

/* Milliseconds of a clock that never goes back (not the time of day): for
 * measuring waits and deadlines. */
int64_t plat_clock_ms(void);

/* Dotted-decimal text of a network-order IPv4 address (static buffer). */
const char *plat_inet_ntoa(uint32_t addr_network_order);

/* Seconds since 1970 from the clock. Tests may move it (see below). */
time_t plat_time(void);

/* Test seam: every later plat_time() returns the real clock plus `offset`
 * seconds (0 restores the plain clock). */
void plat_set_clock_offset(int64_t offset);

/* Tells the service manager the daemon's state, e.g. "READY=1" once its
 * port is bound: one datagram to the AF_UNIX socket named by NOTIFY_SOCKET
 * (a path, or '@' for the abstract namespace). Returns 1 when sent, 0 when
 * NOTIFY_SOCKET is unset or empty (no manager waits), -1 on an error with
 * errno set. */
int plat_notify(const char *state);

#ifdef __cplusplus
}
#endif

#endif /* PARLEY_PLATFORM_H */
