// process_state.h - one reset of everything the library keeps between calls.
// Internal to the project.
//
// The library keeps process-wide values only where krb.h's calls require
// them, each beside the code that uses it and reset by its module's part
// below:
//   config            res_path's result buffer, krb_kntoln's local realm
//   kdc_transport     the KDC service's UDP port (looked up once), the
//                     deadline of a caller's whole exchange, the
//                     transport, wait and fail-over seams of tests and tools
//   log               krb_log's file name and open stream
//   private_message   the version of the last sealed message read
//   replay_cache      the authenticators krb_recvauth has accepted
//   request           the lifetime krb_mk_req asks for (krb_set_lifetime)
//   service_keys      krb_rd_req's one-entry service key cache (wiped)
//   ticket_file       tkt_string's name buffer, the open ticket file and
//                     its read buffer (wiped on close)
//   ticket_granting   the byte order of the last reply get_ad_tkt saw
//                     (pkt_clen)
//   debug switches    krb_debug, krb_ap_req_debug, des_debug
// Working buffers (requests, replies, authenticators, schedules) live in
// the caller's frame: none is kept between calls. A program never needs to
// forget these values; a test program runs many cases in one process, each
// with its own configuration directory, and calls reset_process_state()
// before each so that none sees what an earlier one left behind.
#pragma once

namespace krb {

// Puts every process-wide variable of the library back as a fresh process
// has it, wiping what held secrets, closing the open ticket file and the
// log stream. Not for use while another thread runs library code.
void reset_process_state();

// Each module's part of the reset, defined beside the state it resets.
namespace state {
void reset_config();
void reset_debug_switches();
void reset_kdc_transport();
void reset_log();
void reset_private_message();
void reset_replay_cache();
void reset_request();
void reset_service_keys();
void reset_ticket_file();
void reset_ticket_granting();
}  // namespace state

}  // namespace krb
