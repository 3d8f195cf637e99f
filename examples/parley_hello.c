/* parley_hello - the smallest program on the installed libraries: it
 * connects to a parley server, authenticates its user with krb_sendauth
 * (asking the server to prove itself too), and prints the server's text.
 *
 *   parley_hello <host> <port> <checksum>
 *
 * The host is looked up as the library looks up names (plat_gethostbyname:
 * $ETC/hosts first, then the system's resolver), so it works in a realm
 * whose names live in $ETC/hosts. The ticket comes from the user's ticket
 * file (parley_login writes it), or from the realm's KDC when the file
 * lacks it. Build it with either
 *   cc parley_hello.c $(pkg-config --cflags --libs parley-krb)
 * or the CMakeLists.txt beside it (find_package(parley)). */
#define _POSIX_C_SOURCE 200809L
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "krb.h"
#include "platform.h"

/* Overwrites a secret in a way the compiler keeps. */
static void wipe(void *p, size_t n) {
  volatile unsigned char *v = p;
  while (n--) *v++ = 0;
}

int main(int argc, char **argv) {
  struct hostent *host;
  struct sockaddr_in server, self;
  socklen_t self_len = sizeof self;
  ktext request;
  credentials cred;
  des_schedule sched;
  msg_dat proof;
  char text[513];
  size_t got = 0;
  int fd, rc;
  unsigned long port;
  char *end;

  if (argc != 4) {
    fprintf(stderr, "usage: %s <host> <port> <checksum>\n", argv[0]);
    return 2;
  }
  port = strtoul(argv[2], &end, 10);
  if (*end || port == 0 || port > 65535) {
    fprintf(stderr, "%s: not a port number\n", argv[2]);
    return 2;
  }
  host = plat_gethostbyname(argv[1]);
  if (!host || !host->h_addr_list[0]) {
    fprintf(stderr, "unknown host %s\n", argv[1]);
    return 1;
  }
  memset(&server, 0, sizeof server);
  server.sin_family = AF_INET;
  server.sin_port = htons((uint16_t)port);
  memcpy(&server.sin_addr, host->h_addr_list[0], 4);

  fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr *)&server, sizeof server) < 0 ||
      getsockname(fd, (struct sockaddr *)&self, &self_len) < 0) {
    perror("connect");
    return 1;
  }

  /* The service is "parley" on the server host's short name, in the local
   * realm (NULL). */
  rc = krb_sendauth(AUTHOPT_MUTUAL, fd, &request, "parley", argv[1], NULL,
                    (uint32_t)strtoul(argv[3], NULL, 10), &proof, &cred,
                    sched, &self, &server, "VERSION9");
  wipe(&cred, sizeof cred);
  wipe(sched, sizeof(des_schedule));
  if (rc != KRB_OK) {
    fprintf(stderr, "cannot authenticate to %s: %s\n", argv[1],
            rc >= 0 && rc <= 255 ? krb_err_txt[rc] : "stream error");
    close(fd);
    return 1;
  }

  /* The server sends one NUL-terminated text and closes. */
  while (got < sizeof text - 1) {
    ssize_t n = recv(fd, text + got, sizeof text - 1 - got, 0);
    if (n <= 0) break;
    got += (size_t)n;
  }
  close(fd);
  text[got] = '\0';
  printf("The server says:\n%s", text);
  return 0;
}
