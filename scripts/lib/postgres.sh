# Throw-away PostgreSQL servers for the tests and the benchmark: a primary,
# its streaming hot standby (made with pg_basebackup) and a separate server
# that a test may stop and start. Everything lives in one temporary
# directory: data, logs and the Unix sockets (no TCP listener). The servers
# refuse to run as root, so as root they run as the system user parley-test
# (made when missing).
#
#   . scripts/lib/postgres.sh
#   parley_pg_start          # exports PARLEY_PG_* (see tests/support/postgres.h)
#   trap parley_pg_stop EXIT # stops the servers and removes the directory
#
# Needs the postgresql package (PARLEY_TEST_PACKAGES in deps.sh).

parley_pg_base=""

parley_pg_as() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u parley-test -- "$@"
  else
    "$@"
  fi
}

# The highest installed server version's programs.
parley_pg_bin() {
  local d
  d=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  [ -n "$d" ] && [ -x "$d/initdb" ] || { echo "PostgreSQL server programs not found" >&2; return 1; }
  echo "$d"
}

# A port number no server of ours uses; with the socket in our own
# directory and no TCP listener it only names the socket file.
parley_pg_port() {
  echo $(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 ))
}

parley_pg_conf() {
  # $1 data directory, $2 port
  cat >>"$1/postgresql.conf" <<CONF
port = $2
listen_addresses = ''
unix_socket_directories = '$parley_pg_base'
max_connections = 300
wal_level = replica
max_wal_senders = 4
hot_standby = on
fsync = off
full_page_writes = off
log_min_messages = warning
CONF
}

parley_pg_init() {
  # $1 data directory, $2 port
  parley_pg_as "$pg_bin/initdb" -D "$1" -U parley --auth=trust --no-locale \
    -E UTF8 >"$1.initdb.log" 2>&1 || { cat "$1.initdb.log" >&2; return 1; }
  parley_pg_conf "$1" "$2"
}

parley_pg_ctl() {
  # $1 data directory, $2 start|stop
  local extra=()
  [ "$2" = stop ] && extra=(-m fast)
  parley_pg_as "$pg_bin/pg_ctl" -D "$1" -l "$1.log" -w -t 60 "${extra[@]}" "$2" >/dev/null
}

parley_pg_start() {
  local pg_bin p1 p2 p3
  pg_bin=$(parley_pg_bin) || return 1
  if [ "$(id -u)" -eq 0 ] && ! id parley-test >/dev/null 2>&1; then
    useradd --system --no-create-home --shell /usr/sbin/nologin parley-test || return 1
  fi
  parley_pg_base=$(mktemp -d /tmp/parley-pg.XXXXXX) || return 1
  [ "$(id -u)" -eq 0 ] && chown parley-test: "$parley_pg_base"
  chmod 700 "$parley_pg_base"
  p1=$(parley_pg_port); p2=$((p1 + 1)); p3=$((p1 + 2))

  parley_pg_init "$parley_pg_base/primary" "$p1" || return 1
  parley_pg_ctl "$parley_pg_base/primary" start || { cat "$parley_pg_base/primary.log" >&2; return 1; }
  parley_pg_as "$pg_bin/pg_basebackup" -h "$parley_pg_base" -p "$p1" -U parley \
    -D "$parley_pg_base/standby" -R -X stream >/dev/null || return 1
  echo "port = $p2" >>"$parley_pg_base/standby/postgresql.conf"
  parley_pg_ctl "$parley_pg_base/standby" start || { cat "$parley_pg_base/standby.log" >&2; return 1; }
  parley_pg_init "$parley_pg_base/outage" "$p3" || return 1
  parley_pg_ctl "$parley_pg_base/outage" start || { cat "$parley_pg_base/outage.log" >&2; return 1; }

  cat >"$parley_pg_base/outage-ctl" <<CTL
#!/usr/bin/env bash
# stop | start the server of PARLEY_PG_OUTAGE
set -euo pipefail
pg_bin="$pg_bin"
parley_pg_base="$parley_pg_base"
$(declare -f parley_pg_as parley_pg_ctl)
parley_pg_ctl "\$parley_pg_base/outage" "\$1"
CTL
  chmod 755 "$parley_pg_base/outage-ctl"

  export PARLEY_PG_PRIMARY="host=$parley_pg_base port=$p1 user=parley"
  export PARLEY_PG_STANDBY="host=$parley_pg_base port=$p2 user=parley"
  export PARLEY_PG_OUTAGE="host=$parley_pg_base port=$p3 user=parley"
  export PARLEY_PG_OUTAGE_CTL="$parley_pg_base/outage-ctl"
  export PARLEY_PG_REQUIRED=1
}

parley_pg_stop() {
  [ -n "$parley_pg_base" ] && [ -d "$parley_pg_base" ] || return 0
  local pg_bin d
  pg_bin=$(parley_pg_bin) || pg_bin=""
  for d in standby outage primary; do
    if [ -n "$pg_bin" ] && [ -f "$parley_pg_base/$d/postmaster.pid" ]; then
      parley_pg_as "$pg_bin/pg_ctl" -D "$parley_pg_base/$d" -w -t 30 -m immediate stop >/dev/null 2>&1 || true
    fi
  done
  rm -rf "$parley_pg_base"
  parley_pg_base=""
}
