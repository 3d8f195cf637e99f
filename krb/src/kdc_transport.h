// kdc_transport.h - the UDP transport to a realm's KDCs (send_to_kdc is in
// krb.h), with seams for tests and fuzz targets. Internal to the project.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <span>

#include "krb.h"

namespace krb {

// One resolved KDC host: a private copy of its first address.
struct KdcHost {
  int addrtype = AF_INET;
  int length = 4;  // bytes of addr in use
  unsigned char addr[4] = {};
};

// One attempt: sends pkt to `to` over socket f, waits for one reply and
// accepts it only from an address of `addrs`. 1 when a reply was accepted
// (then rpkt->length is the bytes received, at most 512), else 0.
int send_recv(ktext *pkt, ktext *rpkt, int f, const sockaddr_in *to,
              std::span<const KdcHost> addrs);

// The transport the ticket-granting exchange calls; send_to_kdc unless a
// test replaced it. nullptr restores send_to_kdc.
using KdcTransportFn = std::int16_t (*)(ktext *pkt, ktext *rpkt,
                                        const char *realm);
void set_kdc_transport_for_testing(KdcTransportFn fn);
// The transport in use: the test's, else send_to_kdc.
KdcTransportFn kdc_transport();

// Called, when set, as send_to_kdc gives up on a KDC host of its first
// round and goes on to the realm's next one (both as krb.cnf names them),
// so that a tool can tell a user who waits. nullptr: nothing is called.
using KdcFailoverFn = void (*)(const char *host, const char *next);
void set_kdc_failover_notice(KdcFailoverFn fn);

// The wait for one reply, in milliseconds, unless a test shortened it (here
// or through the platform's wait, PARLEY_TEST_WAIT_CAP_MS). It ends at once
// when the network refuses the address asked.
inline constexpr int kKdcWaitMs = 4000;
// The wait each attempt makes now.
int kdc_timeout();
// Sets that wait, in milliseconds; 0 restores kKdcWaitMs.
void set_kdc_timeout_for_testing(int ms);

// A bound on every exchange from now on: no attempt waits past `clock_ms`
// (plat_clock_ms), and none starts after it (send_to_kdc then returns
// SENDKDC_RETRY_EXCEEDED). 0 lifts it. For a caller with a time limit of
// its own for all its KDC exchanges together (the PAM module's timeout=).
void set_kdc_exchange_deadline(std::int64_t clock_ms);
// Whether that bound is set and has passed.
bool kdc_exchange_deadline_passed();

}  // namespace krb
