# The scale figures of scripts/bench --scale: realms of 1 k, 100 k, 1 M and
# 10 M principals, each generated as a dump (bench_make_dump: the rows of a
# small realm made with parley_admin, and copies of one principal's row)
# and loaded, then measured on both backends. Sourced by scripts/bench after
# its build; uses its $bin, $dir, free_port, wait_for, hwm_kb, hwm_tree_kb,
# field and die. Every load loop is bounded in count and in time.
#
# For each size it prints one line:
#   load and dump time and peak memory (VmHWM of parley_admin) on SQLite
#   and on PostgreSQL; KDC initial requests per second and CPU per request
#   with the clients spread at random over the realm (one process with one
#   load client, and four with four; SQLite, and PostgreSQL with one
#   process); the KDC's memory after every
#   principal was asked twice (one process, each backend); the time of
#   parley_admin --remote list and parley_admind's memory after it.

scale_realm=SCALE.REALM
scale_admin_pw=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')

# "<seconds> <peak kB>" of a command, its output to $out_file.
timed() {
  local t="$dir/time.$$"
  /usr/bin/time -f '%e %M' -o "$t" "$@" >"$dir/timed.out" 2>&1 ||
    { cat "$dir/timed.out" >&2; die "$* failed"; }
  cat "$t"
}
# The word after `key` in a line of words.
after() { awk -v k="$2" '{ for (i = 1; i < NF; i++) if ($i == k) { print $(i+1); exit } }' <<<"$1"; }
# User and system time of a process and its threads (clock ticks).
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
cpu_tree_ticks() {
  local pid s=0
  for pid in "$1" $(cat "/proc/$1/task/$1/children" 2>/dev/null); do
    s=$(( s + $(cpu_ticks "$pid") ))
  done
  echo "$s"
}

# kdc_load spread over the realm's n principals against a KDC, from
# `procs` client processes at once: prints "<req/s> <us of KDC CPU per
# request>" (the rates summed, the KDC's CPU over its processes).
spread_rate() {  # spread_rate <port> <kdc pid> <n> <requests> <seconds> <procs>
  local port=$1 pid=$2 n=$3 reqs=$4 secs=$5 procs=$6 c0 c1 i rate=0 answered=0
  local outs=()
  c0=$(cpu_tree_ticks "$pid")
  for i in $(seq "$procs"); do
    "$bin/bench_kdc_load" --port "$port" --request as --spread "$n" \
      --requests "$reqs" --sockets 16 --seconds "$secs" >"$dir/spread.$i" 2>&1 &
    outs+=($!)
  done
  for i in "${outs[@]}"; do wait "$i" || die "spread load failed"; done
  c1=$(cpu_tree_ticks "$pid")
  for i in $(seq "$procs"); do
    rate=$(awk -v a="$rate" -v b="$(field "$(cat "$dir/spread.$i")" req/s)" 'BEGIN { print a + b }')
    answered=$(( answered + $(after "$(cat "$dir/spread.$i")" answered) ))
  done
  awk -v r="$rate" -v c=$(( c1 - c0 )) -v a="$answered" \
    -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.0f %.1f\n", r, (a > 0 ? c * 1e6 / hz / a : 0) }'
}

# Every one of the n principals asked for twice, in order, each pass
# bounded in time (a 10 M realm may not finish): prints how many answered.
sweep_twice() {  # sweep_twice <port> <n> <seconds a pass>
  local asked=0 out pass
  for pass in 1 2; do
    out=$("$bin/bench_kdc_load" --port "$1" --request as --spread "$2" \
      --sweep --requests "$2" --sockets 16 --seconds "$3") || true
    asked=$(( asked + $(after "$out" answered) ))
  done
  echo "$asked"
}

started=""
start_kdc() {  # start_kdc <log> <args...>: its pid in $started
  local log=$1
  shift
  "$bin/parley_kdc" "$@" --address 127.0.0.1 --log "$log" </dev/null >/dev/null 2>&1 &
  started=$!
  pids+=("$started")
  wait_for parley_kdc grep -qs " port " "$log"
}
stop_pid() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

scale_rows=()
scale_one() {  # scale_one <principals>
  local n=$1 d="$dir/scale-$n"
  mkdir -p "$d/etc" "$d/tmp"
  local kp k4p kpgp ap
  kp=$(free_port); k4p=$(free_port); kpgp=$(free_port); ap=$(free_port)
  printf '%s\n%s localhost admin\n' "$scale_realm" "$scale_realm" >"$d/etc/krb.cnf"
  printf 'kerberos %s/udp\nparley-admin %s/tcp\n' "$kp" "$ap" >"$d/etc/services"
  printf '127.0.0.1 localhost\n' >"$d/etc/hosts"
  export ETC="$d/etc" TMP="$d/tmp" KERBEROS="$d"
  local stash="$d/realm.stash"
  local small=(--database "$d/small.db" --stash "$stash")
  {
    "$bin/parley_admin" "${small[@]}" create-realm "$scale_realm"
    "$bin/parley_admin" "${small[@]}" show parley_admin.kerberos 2>/dev/null ||
      "$bin/parley_admin" "${small[@]}" add --random-key parley_admin.kerberos
    printf '%s\n' "$scale_admin_pw" |
      "$bin/parley_admin" "${small[@]}" add --password-stdin admin.admin
    "$bin/parley_admin" "${small[@]}" add --random-key u
  } >/dev/null || die "cannot make the small realm"
  "$bin/bench_make_dump" "${small[@]}" --template u --count "$n" \
    --out "$d/gen.dump" >/dev/null || die "bench_make_dump failed"
  printf 'admin.admin list\n' >"$d/acl"
  chmod 600 "$d/acl"

  # Load and dump on each backend: time and parley_admin's peak memory.
  local sq=(--database "$d/realm.db" --stash "$stash")
  psql -q "$PARLEY_PG_PRIMARY dbname=postgres" \
    -c "CREATE DATABASE scale_$n" >/dev/null || die "cannot make the database"
  local pg=(--database "$PARLEY_PG_PRIMARY dbname=scale_$n" --stash "$stash")
  local sq_load sq_dump pg_load pg_dump
  sq_load=$(timed "$bin/parley_admin" "${sq[@]}" load "$d/gen.dump")
  sq_dump=$(timed "$bin/parley_admin" "${sq[@]}" dump "$d/sq.dump")
  pg_load=$(timed "$bin/parley_admin" "${pg[@]}" load "$d/sq.dump")
  pg_dump=$(timed "$bin/parley_admin" "${pg[@]}" dump "$d/pg.dump")
  rm -f "$d/gen.dump" "$d/sq.dump" "$d/pg.dump"

  # The KDC, requests spread at random over every principal.
  local reqs=300000 secs=20 pid rate1 rate4 ratepg hwm_sq hwm_pg
  start_kdc "$d/kdc1.log" "${sq[@]}" --port "$kp"; pid=$started
  rate1=$(spread_rate "$kp" "$pid" "$n" "$reqs" "$secs" 1)
  local asked_sq asked_pg
  asked_sq=$(sweep_twice "$kp" "$n" 600)
  hwm_sq=$(hwm_kb "$pid")
  stop_pid "$pid"
  start_kdc "$d/kdc4.log" "${sq[@]}" --port "$k4p" --workers 4; pid=$started
  rate4=$(spread_rate "$k4p" "$pid" "$n" "$reqs" "$secs" 4)
  stop_pid "$pid"
  start_kdc "$d/kdcpg.log" "${pg[@]}" --port "$kpgp"; pid=$started
  ratepg=$(spread_rate "$kpgp" "$pid" "$n" "$reqs" "$secs" 1)
  asked_pg=$(sweep_twice "$kpgp" "$n" 300)
  hwm_pg=$(hwm_kb "$pid")
  stop_pid "$pid"

  # parley_admin --remote list against parley_admind on the SQLite file.
  local kpid apid list
  start_kdc "$d/kdc.log" "${sq[@]}" --port "$kp"; kpid=$started
  "$bin/parley_admind" "${sq[@]}" --address 127.0.0.1 --acl "$d/acl" \
    --log "$d/admind.log" </dev/null >/dev/null 2>&1 &
  apid=$!; pids+=("$apid")
  wait_for parley_admind grep -qs "port $ap" "$d/admind.log"
  list=$(printf '%s\n' "$scale_admin_pw" | timed "$bin/parley_admin" \
    --remote "127.0.0.1:$ap" --principal admin.admin --admin-password-stdin list)
  local listed
  listed=$(grep -c . "$dir/timed.out" || true)
  local admind_hwm
  admind_hwm=$(hwm_kb "$apid")

  stop_pid "$apid"
  stop_pid "$kpid"

  scale_rows+=("$(printf '%9s | %6s s %7s kB | %6s s %7s kB | %6s s %7s kB | %6s s %7s kB | %7s/s %5s us | %7s/s %5s us | %7s/s %5s us | %7s kB (%s) | %7s kB (%s) | %6s s %7s kB (%s lines; client %s kB)' \
    "$n" $sq_load $sq_dump $pg_load $pg_dump $rate1 $rate4 $ratepg \
    "$hwm_sq" "$asked_sq" "$hwm_pg" "$asked_pg" ${list% *} "$admind_hwm" \
    "$listed" "${list#* }")")
  printf '%s\n' "${scale_rows[-1]}" >&2
  rm -rf "$d"
}

scale_main() {
  parley_pg_start || die "cannot start PostgreSQL"
  local n
  for n in "$@"; do scale_one "$n"; done
  cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
  printf '\nMachine: %s, %s CPUs, %s; load average %s\n' "$cpu" "$(nproc)" \
    "$(uname -sr)" "$(cut -d' ' -f1-3 /proc/loadavg)"
  printf 'Command: scripts/bench --scale %s\n\n' "$*"
  printf '%s\n' "principals | SQLite load: time, peak | SQLite dump | PostgreSQL load | PostgreSQL dump | KDC spread, 1 process: req/s, CPU/req | KDC spread, 4 processes | KDC on PostgreSQL spread, 1 process | KDC VmHWM after all asked twice, SQLite (requests) | the same, PostgreSQL | remote list: time, admind VmHWM"
  printf '%s\n' "${scale_rows[@]}"
}
