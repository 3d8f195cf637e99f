// The one reset of the library's process-wide state (see process_state.h).
#include "process_state.h"

#include "krb.h"

namespace krb {

void state::reset_debug_switches() {
  krb_debug = 1;
  krb_ap_req_debug = 0;
  des_debug = 1;
}

void reset_process_state() {
  state::reset_ticket_file();
  state::reset_service_keys();
  state::reset_ticket_granting();
  state::reset_request();
  state::reset_private_message();
  state::reset_replay_cache();
  state::reset_kdc_transport();
  state::reset_config();
  state::reset_log();
  state::reset_debug_switches();
}

}  // namespace krb
