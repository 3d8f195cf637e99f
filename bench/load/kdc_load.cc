// Load generator for the KDC figures: sends one prepared request datagram
// over several UDP sockets to 127.0.0.1, keeping a few requests outstanding
// on each, until the count or the time is used up, and reports answers per
// second. The same program drives the UDP echo baseline with the same bytes.
//
//   kdc_load --port P --request tgs|as [--expect kdc|echo]
//            [--requests N] [--sockets K] [--window W] [--seconds S]
//            [--client NAME] [--service NAME --instance INST]
//            [--spread N [--prefix P] [--sweep]]
//
// tgs: a ticket-granting request for service.instance made with the
// ticket-granting ticket of the ticket file (krb_mk_req, as the library's
// ticket-granting exchange builds it). as: an initial request for the
// client's ticket-granting ticket. Answers are counted only when they are a
// KDC reply (kdc) or the request's own bytes (echo). With --spread N each
// request names, at random, one of N principals P000000 ... (the client of
// an initial request, the service of a ticket-granting one; realm_rows
// makes them), so that requests are spread over a large realm rather than
// asking for one principal. With --sweep they are named each in turn
// instead, so that N requests ask for every one of them once.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "krb.h"
#include "load_common.h"
#include "wire.h"

namespace {

// The application request for krbtgt, which every ticket-granting request
// of a run shares.
bool build_tgs_head(ktext &pkt) {
  char realm[REALM_SZ];
  if (krb_get_lrealm(realm, 1) != KRB_OK) return false;
  return krb_mk_req(&pkt, "krbtgt", realm, realm, 0) == KRB_OK;
}

bool build_tgs_tail(const std::string &service, const std::string &instance,
                    ktext &pkt) {
  krb::wire::Writer w(pkt.dat + pkt.length,
                      sizeof pkt.dat - static_cast<std::size_t>(pkt.length));
  w.u32(0);  // time_ws
  w.u8(96);  // lifetime, 5-minute units
  w.text(service.c_str(), NAME_SZ - 1);
  w.text(instance.c_str(), NAME_SZ - 1);
  if (!w.ok()) return false;
  pkt.length = static_cast<std::int16_t>(pkt.length + w.size());
  return true;
}

bool build_as(const std::string &client, ktext &pkt) {
  char realm[REALM_SZ];
  if (krb_get_lrealm(realm, 1) != KRB_OK) return false;
  krb::wire::Writer w(pkt.dat, sizeof pkt.dat);
  w.u8(KRB_PROT_VERSION);
  w.u8(static_cast<std::uint8_t>(AUTH_MSG_KDC_REQUEST << 1 |
                                 krb::wire::host_order_bit()));
  w.text(client.c_str(), NAME_SZ - 1);
  w.text("", NAME_SZ - 1);
  w.text(realm, NAME_SZ - 1);
  w.u32(static_cast<std::uint32_t>(time(nullptr)));
  w.u8(96);
  w.text("krbtgt", NAME_SZ - 1);
  w.text(realm, NAME_SZ - 1);
  if (!w.ok()) return false;
  pkt.length = static_cast<std::int16_t>(w.size());
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  const long port = load::option_long(argc, argv, "--port", 0);
  const std::string request = load::option(argc, argv, "--request", "tgs");
  const bool echo = load::option(argc, argv, "--expect", "kdc") == "echo";
  const long requests = load::option_long(argc, argv, "--requests", 20000);
  const long nsock = load::option_long(argc, argv, "--sockets", 8);
  const long window = load::option_long(argc, argv, "--window", 4);
  const long seconds = load::option_long(argc, argv, "--seconds", 20);
  const long spread = load::option_long(argc, argv, "--spread", 0);
  const std::string prefix = load::option(argc, argv, "--prefix", "user");
  const bool sweep = load::flag(argc, argv, "--sweep");
  if (port <= 0 || requests <= 0 || nsock <= 0 || nsock > 256 || window <= 0 ||
      window > 64 || seconds <= 0 || spread < 0 || spread > 99'999'999 ||
      (echo && spread > 0)) {
    std::fprintf(stderr, "usage: kdc_load --port P --request tgs|as ...\n");
    return 2;
  }
  krb_debug = 0;

  const bool as = request == "as";
  ktext head{};
  if (!as && !build_tgs_head(head)) {
    std::fprintf(stderr, "kdc_load: no ticket-granting ticket to ask with\n");
    return 1;
  }
  // The request to send next: the one named, or with --spread one of the
  // principals picked at random (xorshift; the same sequence every run).
  std::uint64_t random_state = 0x9e3779b97f4a7c15ull;
  long turn = 0;
  ktext pkt{};
  auto build = [&]() {
    std::string name;
    if (spread > 0) {
      random_state ^= random_state << 13;
      random_state ^= random_state >> 7;
      random_state ^= random_state << 17;
      const long i =
          sweep ? turn++ % spread
                : static_cast<long>(random_state %
                                    static_cast<std::uint64_t>(spread));
      char digits[24];
      std::snprintf(digits, sizeof digits, "%06ld", i);
      name = prefix + digits;
    }
    if (as)
      return build_as(
          spread > 0 ? name : load::option(argc, argv, "--client", "alice"),
          pkt);
    pkt = head;
    return spread > 0
               ? build_tgs_tail(name, "", pkt)
               : build_tgs_tail(
                     load::option(argc, argv, "--service", "parley"),
                     load::option(argc, argv, "--instance", "localhost"), pkt);
  };
  if (!build()) {
    std::fprintf(stderr, "kdc_load: cannot build the %s request\n",
                 request.c_str());
    return 1;
  }
  std::size_t plen = static_cast<std::size_t>(pkt.length);

  std::vector<pollfd> fds;
  const sockaddr_in to = load::loopback(static_cast<unsigned>(port));
  for (long i = 0; i < nsock; ++i) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (s < 0 ||
        connect(s, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
      std::perror("kdc_load: socket");
      return 1;
    }
    fds.push_back(pollfd{s, POLLIN, 0});
  }

  long sent = 0, answered = 0, wrong = 0, lost = 0;
  std::vector<long> outstanding(fds.size(), 0);
  auto fill = [&](std::size_t i) {
    while (outstanding[i] < window && sent < requests) {
      if (spread > 0 && build()) plen = static_cast<std::size_t>(pkt.length);
      if (send(fds[i].fd, pkt.dat, plen, 0) != static_cast<ssize_t>(plen))
        break;
      ++sent;
      ++outstanding[i];
    }
  };

  const double start = load::now_seconds();
  const double deadline = start + static_cast<double>(seconds);
  for (std::size_t i = 0; i < fds.size(); ++i) fill(i);
  unsigned char buf[2048];
  while (answered + wrong + lost < sent && load::now_seconds() < deadline) {
    const int r = poll(fds.data(), fds.size(), 200);
    if (r == 0) {
      // Datagrams lost on the way: count them and prime every socket again.
      for (std::size_t i = 0; i < fds.size(); ++i) {
        lost += outstanding[i];
        outstanding[i] = 0;
        fill(i);
      }
      continue;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      for (;;) {
        const ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
        if (n < 0) break;
        if (outstanding[i] > 0) --outstanding[i];
        const bool good = echo ? static_cast<std::size_t>(n) == plen &&
                                     std::memcmp(buf, pkt.dat, plen) == 0
                               : n >= 2 && buf[0] == KRB_PROT_VERSION &&
                                     (buf[1] >> 1) == AUTH_MSG_KDC_REPLY;
        if (good)
          ++answered;
        else
          ++wrong;
      }
      fill(i);
    }
  }
  const double elapsed = load::now_seconds() - start;
  for (const pollfd &p : fds) close(p.fd);
  std::printf("%.1f req/s answered %ld wrong %ld lost %ld seconds %.3f\n",
              static_cast<double>(answered) / elapsed, answered, wrong, lost,
              elapsed);
  return wrong == 0 && answered > 0 ? 0 : 1;
}
