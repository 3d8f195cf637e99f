/* kdc_wait_cap.c - shortens the KDC transport's wait for one reply where a
   test cannot call set_kdc_timeout_for_testing: in the PAM module (its copy
   of the library is private to it) and in the programs. It stands in for
   poll: a wait for one datagram socket to become readable ends after
   parley_kdc_wait_cap_ms, as the transport's wait ends when no reply comes.
   Every other poll is passed on as asked.

   Linked into a test program (which exports poll to the module), the test
   sets parley_kdc_wait_cap_ms; preloaded into a program, it reads
   PARLEY_TEST_KDC_WAIT_MS. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

/* Milliseconds; 0 leaves every wait as asked, -1 is not yet read from the
   environment. */
int parley_kdc_wait_cap_ms = -1;

static int wait_cap(void) {
  if (parley_kdc_wait_cap_ms < 0) {
    const char *v = getenv("PARLEY_TEST_KDC_WAIT_MS");
    parley_kdc_wait_cap_ms = v ? atoi(v) : 0;
  }
  return parley_kdc_wait_cap_ms;
}

int poll(struct pollfd *fds, nfds_t n, int timeout) {
  typedef int (*poll_fn)(struct pollfd *, nfds_t, int);
  static poll_fn real;
  if (!real) {
    void *sym = dlsym(RTLD_NEXT, "poll");
    memcpy(&real, &sym, sizeof real); /* ISO C has no cast for this */
  }
  const int cap = wait_cap();
  if (cap > 0 && n == 1 && fds[0].events == POLLIN &&
      (timeout < 0 || timeout > cap)) {
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fds[0].fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 &&
        type == SOCK_DGRAM)
      timeout = cap;
  }
  return real(fds, n, timeout);
}
