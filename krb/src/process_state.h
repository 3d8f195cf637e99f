// process_state.h - one reset of everything the library keeps between calls.
// Internal to the project.
//
// The library keeps caches and working buffers in process-wide variables
// (the KDC service's UDP port, the local realm of krb_kntoln, the one-entry
// service-key cache, the replay cache of accepted authenticators, the open
// ticket file and its read buffer, the lifetime asked for, the log stream, the
// debug switches, the transport's test seams). A program never needs to forget
// them; a test program runs many cases in one process, each with its own
// configuration directory, and calls reset_process_state() before each so that
// none sees what an earlier one left behind.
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
