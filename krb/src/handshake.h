// handshake.h - the client side of the stream handshake for a request built
// by the caller. Internal to the project.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "krb.h"

namespace krb {

// What krb_sendauth does once its request is built: frames `ticket` with
// the protocol version and `version` and writes it to `fd`; with
// AUTHOPT_MUTUAL, reads the server's proof and checks it under `session`
// (the ticket's session key; the caller may hold it in memory only), which
// must then not be null. Statuses and the filling of `msg_data` and
// `schedule` as krb_sendauth's.
std::int16_t send_request(std::int32_t options, int fd, const ktext &ticket,
                          const unsigned char *session, std::uint32_t checksum,
                          msg_dat *msg_data, des_schedule schedule,
                          const struct sockaddr_in *laddr,
                          const struct sockaddr_in *faddr, const char *version);

}  // namespace krb
