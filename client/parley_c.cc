// parley_c - the demonstration client: authenticates its user to the parley
// server on a host, asks the server to prove itself too, and prints the one
// text that the server sends back.
//
//   parley_c <hostname> <checksum>
//   parley_c --help | --version
//
// Exit status 0 after the server's text has been printed (or the help or
// version), 1 on any failure, 2 for a checksum that is not a number.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "krb.h"
#include "parley_version.h"
#include "platform.h"
#include "secret.h"
#include "status_text.h"

namespace {

constexpr char kService[] = "parley";
constexpr char kVersion[] = "VERSION9";
constexpr std::size_t kTextMax = 512;

constexpr int kExitMisuse = 2;

constexpr char kHelp[] =
    "parley_c: authenticates you to the parley server on HOST, asks the\n"
    "server to prove itself too, and prints the text it sends back. The\n"
    "service ticket comes from your ticket file (parley_login), or from a\n"
    "KDC of the realm with the ticket-granting ticket stored there.\n"
    "Usage: %s <hostname> <checksum>\n"
    "\n"
    "Positionals:\n"
    "  hostname    The server's host name or dotted address\n"
    "  checksum    A decimal number sealed into the request; the server\n"
    "              shows it and proves itself with it plus one\n"
    "\n"
    "Options:\n"
    "  -h,--help   Print this help message and exit\n"
    "  --version   Display program version information and exit\n"
    "\n"
    "Files: krb.cnf, services and hosts in /etc, or in the directory named\n"
    "by ETC; the ticket file /tmp/tkt<uid>, or tkt<uid> in the directory\n"
    "named by TMP.\n"
    "Exit status: 0 the server's text was printed, 1 failed (the reason on\n"
    "standard error or in the server's text), 2 a checksum that is not a\n"
    "number.\n";

// The checksum argument, read as the standard decimal conversion reads it
// (leading white space, one sign, digits up to the first non-digit). A
// value beyond 32 bits is held at the nearest limit, as that conversion
// does where long has 32 bits. False for text that does not begin with a
// number: the conversion would make it 0 without a word.
bool parse_checksum(const char *text, std::int32_t &out) {
  char *end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (end == text) return false;
  out = v > INT32_MAX   ? INT32_MAX
        : v < INT32_MIN ? INT32_MIN
                        : static_cast<std::int32_t>(v);
  return true;
}

// Closes the socket on every way out.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) soclose(fd);
  }
};

}  // namespace

int main(int argc, char **argv) {
  const char *prog = argc > 0 && argv[0] ? argv[0] : "parley_c";
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 ||
                    std::strcmp(argv[1], "-h") == 0)) {
    std::printf(kHelp, prog);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("parley_c %s\n", PARLEY_VERSION_STRING);
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <hostname> <checksum>\n", prog);
    return 1;
  }

  // A server that closes the connection while the request is being written
  // must show as a failed handshake, not kill the client.
  signal(SIGPIPE, SIG_IGN);

  std::int32_t cksum = 0;
  if (!parse_checksum(argv[2], cksum)) {
    std::fprintf(stderr, "%s: the checksum must be a decimal number, not %s\n",
                 prog, argv[2]);
    return kExitMisuse;
  }
  std::printf("Setting checksum to %ld\n", static_cast<long>(cksum));

  sockaddr_in sin;
  std::memset(&sin, 0, sizeof sin);
  const servent *sp = plat_getservbyname(kService, "tcp");
  if (!sp) {
    std::fprintf(stderr, "unknown service %s/tcp; check /etc/services\n",
                 kService);
    return 1;
  }
  sin.sin_port = static_cast<in_port_t>(sp->s_port);
  sin.sin_family = AF_INET;

  const hostent *hp = plat_gethostbyname(argv[1]);
  if (!hp || !hp->h_addr_list || !hp->h_addr_list[0] || hp->h_length < 4) {
    std::fprintf(stderr, "unknown host %s\n", argv[1]);
    return 1;
  }
  // The handshake resolves the name again, which reuses the resolver's
  // record, so it gets a copy of its own.
  std::unique_ptr<char, decltype(&std::free)> remote_host(
      strdup(hp->h_name ? hp->h_name : argv[1]), &std::free);
  if (!remote_host) {
    std::fprintf(stderr, "%s: out of memory\n", prog);
    return 1;
  }
  sin.sin_family = static_cast<sa_family_t>(hp->h_addrtype);
  std::memcpy(&sin.sin_addr, hp->h_addr_list[0], 4);

  Socket sock;
  sock.fd = socket(AF_INET, SOCK_STREAM, 0);
  if (sock.fd < 0) {
    _perror("socket");
    return 1;
  }
  if (connect(sock.fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) <
      0) {
    _perror("connect");
    return 1;
  }
  sockaddr_in lsin;
  socklen_t namelen = sizeof lsin;
  if (getsockname(sock.fd, reinterpret_cast<sockaddr *>(&lsin), &namelen) < 0) {
    _perror("getsockname");
    return 1;
  }

  {
    // The handshake fills these; the program reads none of them, and the
    // session key and its schedule are wiped as soon as it is done.
    ktext ticket;
    credentials cred;
    des_schedule sched;
    msg_dat msg_data;
    krb::WipeOnExit wipe_ticket(ticket), wipe_cred(cred), wipe_sched(sched);
    std::memset(&msg_data, 0, sizeof msg_data);

    errno = 0;
    const int status = krb_sendauth(
        AUTHOPT_MUTUAL, sock.fd, &ticket, kService, remote_host.get(), nullptr,
        static_cast<std::uint32_t>(cksum), &msg_data, &cred, sched, &lsin, &sin,
        kVersion);
    const int saved_errno = errno;
    if (status != KRB_OK) {
      char text[128];
      krb::handshake_status_text(status, saved_errno, text, sizeof text);
      std::fprintf(stderr, "%s: cannot authenticate to server: %s\n", prog,
                   text);
      return 1;
    }
  }

  // One receive: the server sends its text, NUL included, in one piece.
  char buf[kTextMax];
  const ssize_t got = recv(sock.fd, buf, sizeof buf, 0);
  if (got < 0) {
    std::printf("error: recv\n");
    return 1;
  }
  // A full buffer without a NUL is shown up to its last byte.
  const std::size_t shown = strnlen(buf, static_cast<std::size_t>(got));
  std::printf("The server says:\n%.*s\n", static_cast<int>(shown), buf);
  return 0;
}
