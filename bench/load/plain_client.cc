// The baseline for the client figure: parley_c without the authentication.
// It makes the same look-ups (the parley/tcp service and the host, through
// the platform layer), connects, sends a framed request as the text server
// waits for, receives once and prints the text as
// parley_c does. The service name is an argument, so that the baseline text
// server can sit under its own name in the services file.
//
//   plain_client <hostname> <service>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "load_common.h"
#include "platform.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <hostname> <service>\n", argv[0]);
    return 1;
  }
  const servent *sp = plat_getservbyname(argv[2], "tcp");
  if (!sp) {
    std::fprintf(stderr, "unknown service %s/tcp\n", argv[2]);
    return 1;
  }
  const hostent *hp = plat_gethostbyname(argv[1]);
  if (!hp) {
    std::fprintf(stderr, "unknown host %s\n", argv[1]);
    return 1;
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = static_cast<in_port_t>(sp->s_port);
  std::memcpy(&sin.sin_addr, hp->h_addr_list[0], 4);
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  // A bounded wait: a benchmark never hangs on a silent server.
  const timeval limit{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0) {
    std::perror("connect");
    return 1;
  }
  char buf[513];
  // The request the text server waits for (bench_auth_load --plain sends
  // the same).
  if (!load::send_plain_request(s)) {
    std::printf("error: send\n");
    return 1;
  }
  const ssize_t n = recv(s, buf, 512, 0);
  if (n < 0) {
    std::printf("error: recv\n");
    return 1;
  }
  buf[n] = '\0';
  std::printf("The server says:\n%s\n", buf);
  close(s);
  return 0;
}
