#!/bin/sh
# run_pamtester.sh DIR MODULE SERVICE USER OPERATION...
# Runs pamtester with DIR bind-mounted over /etc/pam.d in a mount namespace
# of its own (needs root), so the system's PAM configuration is neither read
# nor touched. A module built with AddressSanitizer needs its run-time
# loaded first; pamtester's own leaks at exit are not ours to report.
set -eu
dir=$1
module=$2
shift 2
preload=$(ldd "$module" | awk '/libasan/ { print $3 }')
export PARLEY_PRELOAD="$preload"
exec unshare --mount --propagation private sh -c '
  mount --bind "$0" /etc/pam.d || exit 1
  if [ -n "$PARLEY_PRELOAD" ]; then
    exec env LD_PRELOAD="$PARLEY_PRELOAD" ASAN_OPTIONS=detect_leaks=0 pamtester "$@"
  fi
  exec pamtester "$@"' "$dir" "$@"
