// UDP transport to the KDCs of a realm: every resolved host in the order of
// krb.cnf, one attempt each while discovering them, then five more rounds;
// a reply counts only when it comes from the KDC port at one of the realm's
// KDC addresses, and anything else is dropped while the wait goes on. Where
// the network says that nothing serves the address just asked (an ICMP port
// or host unreachable, which the socket queues as an error), that attempt
// ends at once; a host that says nothing gets the whole wait. The waits and
// their clock are the platform's, which a test can shorten.
#include "kdc_transport.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "constants.h"
#include "platform.h"
#include "posix_io.h"
#include "process_state.h"

namespace krb {
namespace {

constexpr int kRetryRounds = 5;
constexpr std::size_t kMaxReply = 512;  // the datagram size KDCs keep to

std::int16_t krb_udp_port = 0;  // network order; looked up once
int timeout = kKdcWaitMs;
std::int64_t exchange_deadline = 0;  // platform clock, ms; 0: none
const char *const prog = "send_to_kdc";
KdcTransportFn transport_override = nullptr;
KdcFailoverFn failover_notice = nullptr;

std::uint32_t as_u32(const unsigned char *p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Closes the socket on every way out of send_to_kdc.
using Socket = plat::Fd;

// A reply counts when it comes from the KDC port the request went to, at one
// of the realm's KDC addresses asked so far.
bool from_a_kdc(const sockaddr_in &from, const sockaddr_in &to,
                std::span<const KdcHost> addrs) {
  const std::uint32_t sender = from.sin_addr.s_addr;
  for (const KdcHost &h : addrs) {
    if (h.length == 4 && std::memcmp(h.addr, &sender, 4) == 0) {
      if (from.sin_port == to.sin_port) return true;
      if (krb_debug)
        std::fprintf(stderr, "%s: received packet from wrong port! (%d)\n",
                     "send_to_kdc(send_rcv)", ntohs(from.sin_port));
      return false;
    }
    if (krb_debug) std::fprintf(stderr, "packet not from %x\n", as_u32(h.addr));
  }
  if (krb_debug)
    std::fprintf(stderr, "%s: received packet from wrong host! (%x)\n",
                 "send_to_kdc(send_rcv)", sender);
  return false;
}

// Takes the errors the network has reported on f (each for a datagram sent
// earlier) and says whether one of them refuses `to`: an ICMP port or host
// unreachable for that address and port. `to` may be null: the errors of
// earlier attempts are only dropped.
bool refused(int f, const sockaddr_in *to) {
  bool hit = false;
  for (;;) {
    sockaddr_in dest{};
    char control[512];
    unsigned char data[1];
    iovec iov{data, sizeof data};
    msghdr m{};
    m.msg_name = &dest;
    m.msg_namelen = sizeof dest;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (::recvmsg(f, &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return hit;
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
      sock_extended_err e;
      std::memcpy(&e, CMSG_DATA(c), sizeof e);
      const bool unreachable =
          e.ee_origin == SO_EE_ORIGIN_ICMP &&
          (e.ee_errno == ECONNREFUSED || e.ee_errno == EHOSTUNREACH ||
           e.ee_errno == ENETUNREACH);
      // The name is the datagram's destination: the attempt's own?
      if (unreachable && to && m.msg_namelen >= sizeof dest &&
          dest.sin_addr.s_addr == to->sin_addr.s_addr &&
          dest.sin_port == to->sin_port)
        hit = true;
    }
  }
}

// What is left of an attempt's wait that began at `start`, within the
// caller's deadline for the whole exchange.
int wait_left(std::int64_t start) {
  const std::int64_t now = plat_clock_ms();
  std::int64_t left = start + timeout - now;
  if (exchange_deadline != 0 && exchange_deadline - now < left)
    left = exchange_deadline - now;
  return left > 0 ? static_cast<int>(left) : 0;
}

bool exchange_over() {
  return exchange_deadline != 0 && plat_clock_ms() >= exchange_deadline;
}

void set_destination(sockaddr_in &to, const KdcHost &h) {
  to.sin_family = static_cast<sa_family_t>(h.addrtype);
  std::memcpy(&to.sin_addr, h.addr, static_cast<std::size_t>(h.length));
}

}  // namespace

void state::reset_kdc_transport() {
  krb_udp_port = 0;
  timeout = kKdcWaitMs;
  exchange_deadline = 0;
  transport_override = nullptr;
  failover_notice = nullptr;
}

void set_kdc_failover_notice(KdcFailoverFn fn) {
  failover_notice = fn;
}

void set_kdc_transport_for_testing(KdcTransportFn fn) {
  transport_override = fn;
}

KdcTransportFn kdc_transport() {
  return transport_override ? transport_override : &send_to_kdc;
}

int kdc_timeout() {
  return timeout;
}

void set_kdc_timeout_for_testing(int ms) {
  timeout = ms > 0 ? ms : kKdcWaitMs;
}

void set_kdc_exchange_deadline(std::int64_t clock_ms) {
  exchange_deadline = clock_ms;
}

bool kdc_exchange_deadline_passed() {
  return exchange_over();
}

int send_recv(ktext *pkt, ktext *rpkt, int f, const sockaddr_in *to,
              std::span<const KdcHost> addrs) {
  if (krb_debug) {
    if (to->sin_family == AF_INET)
      std::printf("Sending message to %s...",
                  plat_inet_ntoa(to->sin_addr.s_addr));
    else
      std::printf("Sending message...");
    std::fflush(stdout);
  }
  const int length = pkt->length;
  // Refusals of earlier datagrams would spoil this send.
  refused(f, nullptr);
  // Nothing outside the request buffer is sent: a length below 0 or beyond
  // it is a short send, not an empty or overlong datagram.
  ssize_t sent =
      length < 0 || length > KTEXT_MAX
          ? 0
          : ::sendto(f, pkt->dat, static_cast<std::size_t>(length), 0,
                     reinterpret_cast<const sockaddr *>(to), sizeof *to);
  if (sent != length) {
    if (krb_debug)
      std::printf("sent only %d/%d\n", static_cast<int>(sent), length);
    return 0;
  }
  if (krb_debug) {
    std::printf("Sent\nWaiting for reply...");
    std::fflush(stdout);
  }
  // Datagrams from anyone else are dropped and the wait goes on for what is
  // left of it: a stray or forged datagram neither ends the attempt nor
  // passes for the reply.
  const std::int64_t start = plat_clock_ms();
  for (;;) {
    const int left = wait_left(start);
    errno = 0;
    if (left <= 0 || plat_wait_readable(f, left) <= 0) {
      if (krb_debug) {
        std::fprintf(stderr, "send_to_: select failed: \n");
        _perror("");
      }
      return 0;
    }
    if (refused(f, to)) {
      if (krb_debug)
        std::fprintf(stderr, "%s: %s unreachable, not waiting\n", prog,
                     plat_inet_ntoa(to->sin_addr.s_addr));
      return 0;
    }
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t got =
        ::recvfrom(f, rpkt->dat, kMaxReply, MSG_DONTWAIT,
                   reinterpret_cast<sockaddr *>(&from), &from_len);
    if (got < 0) {
      // What woke the wait was another address's refusal: wait on.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED ||
          errno == EHOSTUNREACH || errno == ENETUNREACH)
        continue;
      if (krb_debug) _perror("recvfrom");
      return 0;
    }
    if (krb_debug) {
      std::printf("received packet from %s\n",
                  plat_inet_ntoa(from.sin_addr.s_addr));
      std::fflush(stdout);
    }
    rpkt->length = 0;  // what arrived is not a reply until its sender passes
    if (from_a_kdc(from, *to, addrs)) {
      if (krb_debug) {
        std::printf("Received it\n");
        std::fflush(stdout);
      }
      rpkt->length = static_cast<std::int16_t>(got);
      return 1;
    }
  }
}

}  // namespace krb

extern "C" int16_t send_to_kdc(ktext *pkt, ktext *rpkt, const char *realm) {
  using namespace krb;
  char lrealm[REALM_SZ];
  if (realm) {
    // A longer name would be cut into another realm's name.
    if (std::strlen(realm) >= sizeof lrealm) return SENDKDC_CANT_SEND;
    std::memcpy(lrealm, realm, std::strlen(realm) + 1);
  } else if (krb_get_lrealm(lrealm, 1) != KRB_OK) {
    if (krb_debug) std::fprintf(stderr, "%s: can't get local realm\n", prog);
    return SENDKDC_CANT_SEND;
  }
  if (krb_debug) std::printf("lrealm is %s\n", lrealm);

  if (krb_udp_port == 0) {
    servent *sp = plat_getservbyname(krb::kKdcService, "udp");
    if (!sp) {
      if (krb_debug)
        std::fprintf(stderr, "%s: Can't get kerberos/udp service\n", prog);
      return SENDKDC_CANT_SEND;
    }
    krb_udp_port = static_cast<std::int16_t>(sp->s_port);
    if (krb_debug) std::printf("krb_udp_port is %d\n", krb_udp_port);
  }

  sockaddr_in to{};
  std::vector<KdcHost> hostlist;
  Socket f(::socket(AF_INET, SOCK_DGRAM, 0));
  if (f.get() < 0) {
    if (krb_debug) std::fprintf(stderr, "%s: Can't open socket\n", prog);
    return SENDKDC_CANT_SEND;
  }
  to.sin_port = static_cast<in_port_t>(krb_udp_port);
  // The network's refusals (ICMP unreachable) are queued on the socket, with
  // the address they refuse; without this an unconnected socket drops them.
  const int on = 1;
  ::setsockopt(f.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on);

  try {
    char krbhst[KRB_HOST_SZ];
    bool no_host = true;
    for (int i = 1; krb_get_krbhst(krbhst, lrealm, i) == KRB_OK; ++i) {
      if (krb_debug) {
        std::printf("Getting host entry for %s...", krbhst);
        std::fflush(stdout);
      }
      hostent *host = plat_gethostbyname(krbhst);
      if (krb_debug) {
        std::printf("%s.\n", host ? "Got it" : "Didn't get it");
        std::fflush(stdout);
      }
      // Only the first IPv4 address of a host is used.
      if (!host || !host->h_addr_list || !host->h_addr_list[0] ||
          host->h_length != 4)
        continue;
      no_host = false;
      KdcHost h;
      h.addrtype = host->h_addrtype;
      h.length = 4;
      std::memcpy(h.addr, host->h_addr_list[0], 4);
      hostlist.push_back(h);
      set_destination(to, hostlist.back());
      if (exchange_over()) return SENDKDC_RETRY_EXCEEDED;
      if (send_recv(pkt, rpkt, f.get(), &to, hostlist)) return KRB_OK;
      if (krb_debug) {
        std::printf("Timeout, error, or wrong descriptor\n");
        std::fflush(stdout);
      }
      char next[KRB_HOST_SZ];
      if (failover_notice && krb_get_krbhst(next, lrealm, i + 1) == KRB_OK)
        failover_notice(krbhst, next);
    }
    if (no_host) {
      if (krb_debug)
        std::fprintf(stderr, "%s: can't find any Kerberos host.\n", prog);
      return SENDKDC_CANT_SEND;
    }
    for (int retry = 0; retry < kRetryRounds; ++retry) {
      for (const KdcHost &h : hostlist) {
        set_destination(to, h);
        if (exchange_over()) return SENDKDC_RETRY_EXCEEDED;
        if (send_recv(pkt, rpkt, f.get(), &to, hostlist)) return KRB_OK;
      }
    }
  } catch (const std::bad_alloc &) {
    return SENDKDC_CANT_SEND;
  }
  return SENDKDC_RETRY_EXCEEDED;
}
