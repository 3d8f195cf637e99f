#!/usr/bin/env bash
# Installs the Debian packages on this machine, checks what they put in
# place, runs them once with their default paths, takes them through a
# reinstall, an upgrade from the same version and an install over a partly
# removed one, then purges them and checks that nothing they installed is
# left. Root only (it installs packages); skipped otherwise. The machine is
# left as it was found, also on failure: the packages purged, and the user
# parley and /var/lib/parley removed when they were not there before.
#
#   tests/packages/install_test.sh [DEB_DIR]   # default: builds them first
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
packages="parley-kdc parley-admind parley-clients libpam-parley libparley-dev"
realm=PACKAGE.TEST

if [ "$(id -u)" -ne 0 ]; then
  echo "packages test: skipped (installing packages needs root)"
  exit 0
fi

fail() { printf 'packages test: FAIL: %s\n' "$*" >&2; exit 1; }
step() { printf '== %s\n' "$*"; }

# One run at a time on a machine: several checkouts may run their tests at once.
exec 9>/run/lock/parley-packages-test.lock
flock 9

for p in $packages; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed'; then
    fail "$p is installed already; this test installs and purges its own copy"
  fi
done

had_user=no; getent passwd parley >/dev/null && had_user=yes
had_state=no; [ -e /var/lib/parley ] && had_state=yes
work=$(mktemp -d "${TMPDIR:-/tmp}/parley-packages.XXXXXX")
chmod 0755 "$work"

restore() {
  local rc=$?
  set +e
  export DEBIAN_FRONTEND=noninteractive
  local present=()
  for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qv 'not-installed' && present+=("$p")
  done
  [ ${#present[@]} -eq 0 ] || dpkg --purge "${present[@]}" >/dev/null 2>&1
  [ "$had_state" = no ] && rm -rf /var/lib/parley
  if [ "$had_user" = no ] && getent passwd parley >/dev/null; then
    userdel parley >/dev/null 2>&1
    getent group parley >/dev/null && groupdel parley >/dev/null 2>&1
  fi
  rm -rf "$work"
  exit "$rc"
}
trap restore EXIT
trap 'exit 130' INT TERM

debs=${1:-}
if [ -z "$debs" ]; then
  debs="$work/debs"
  "$here/scripts/package" "$debs" >"$work/package.log" 2>&1 ||
    { cat "$work/package.log" >&2; fail "scripts/package"; }
fi
main_debs=()
for p in $packages; do
  f=$(ls "$debs"/"${p}"_*.deb 2>/dev/null | head -n 1)
  [ -n "$f" ] || fail "no $p package in $debs"
  main_debs+=("$f")
done

apt_install() {
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=300 --no-install-recommends "$@" \
    >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install $*"; }
}

step "apt-get install ./*.deb"
apt_install "${main_debs[@]}"

step "programs on PATH, the user, the state directory, the PAM module"
for prog in parley_kdc parley_admin parley_admind parley_login parley_tickets \
            parley_passwd parley_c parley_s; do
  command -v "$prog" >/dev/null || fail "$prog is not on PATH"
  "$prog" --version >/dev/null 2>&1 || fail "$prog --version"
done
getent passwd parley >/dev/null || fail "no user parley"
[ "$(stat -c '%a %U %G' /var/lib/parley)" = "700 parley parley" ] ||
  fail "/var/lib/parley is $(stat -c '%a %U %G' /var/lib/parley), not 700 parley parley"
# libpam loads modules from the directory its own pam_unix.so is in.
pam_dir=$(dirname "$(dpkg -L libpam-modules | grep '/pam_unix\.so$' | head -n 1)")
[ -f "$pam_dir/pam_parley.so" ] || fail "pam_parley.so is not in $pam_dir"
grep -q '^Default: no$' /usr/share/pam-configs/parley ||
  fail "the pam-auth-update profile is enabled by default"
grep -rq pam_parley /etc/pam.d/ && fail "installing the module changed /etc/pam.d"

step "systemd-analyze verify"
units=$(dpkg -L parley-kdc parley-admind | grep '\.service$')
out=$(systemd-analyze verify $units 2>&1) || fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify: $out"
for u in $units; do
  [ -L "/etc/systemd/system/multi-user.target.wants/$(basename "$u")" ] ||
    fail "$(basename "$u") is not enabled"
done

step "a failed create-realm leaves nothing half made"
cd "$work"
runuser -u nobody -- parley_admin create-realm "$realm" </dev/null >/dev/null 2>&1 &&
  fail "create-realm as nobody succeeded"
[ -z "$(ls -A /var/lib/parley)" ] || fail "a failed create-realm left $(ls -A /var/lib/parley)"

step "runuser -u parley -- parley_admin create-realm (default paths)"
runuser -u parley -- parley_admin create-realm "$realm" </dev/null >"$work/create.log" 2>&1 ||
  { cat "$work/create.log" >&2; fail "create-realm"; }
[ -f "/var/lib/parley/$realm.db" ] && [ -f "/var/lib/parley/$realm.stash" ] ||
  fail "create-realm made $(ls -A /var/lib/parley)"
runuser -u parley -- parley_admin --realm "$realm" list 2>&1 | grep -q "^krbtgt\.$realm " ||
  fail "parley_admin list after create-realm does not show krbtgt.$realm"
before=$(cd /var/lib/parley && sha256sum ./*)
runuser -u parley -- parley_admin create-realm "$realm" </dev/null >/dev/null 2>&1 &&
  fail "a second create-realm of the same realm succeeded"
[ "$(cd /var/lib/parley && sha256sum ./*)" = "$before" ] ||
  fail "a refused create-realm changed the realm's files"

step "reinstall, upgrade from the same version, install over a partly removed install"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q -o DPkg::Lock::Timeout=300 --reinstall --no-install-recommends \
  "${main_debs[@]}" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "reinstall"; }
dpkg -i "${main_debs[@]}" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i over the same version"; }
dpkg -r parley-admind parley-kdc >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -r"; }
rm -f /usr/share/man/man8/parley_kdc.8.gz   # a file of the removed package gone too
apt_install "${main_debs[@]}"
[ -x /usr/sbin/parley_kdc ] && [ -f /usr/share/man/man8/parley_kdc.8.gz ] ||
  fail "the install over a partly removed one is incomplete"
[ "$(cd /var/lib/parley && sha256sum ./*)" = "$before" ] || fail "reinstalling changed the realm's files"

step "purge"
installed=$(dpkg -L $packages | sort -u)
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q -o DPkg::Lock::Timeout=300 $packages >"$work/purge.log" 2>&1 ||
  { cat "$work/purge.log" >&2; fail "apt-get purge"; }
grep -q '/var/lib/parley' "$work/purge.log" || fail "purge does not say where the realm's files stay"
left=""
while IFS= read -r f; do
  [ -d "$f" ] && continue           # shared directories (/usr, /lib) stay
  { [ -e "$f" ] || [ -L "$f" ]; } && left="$left $f"
done <<<"$installed"
[ -z "$left" ] || fail "left after purge:$left"
for d in $(printf '%s\n' "$installed" | grep -E '/(parley|parley-[a-z]+|libpam-parley|libparley-dev)$'); do
  [ -d "$d" ] && fail "directory left after purge: $d"
done
ls /etc/systemd/system/*/parley_* >/dev/null 2>&1 && fail "unit links left after purge"
[ -f "/var/lib/parley/$realm.db" ] || fail "purge removed the realm's database"

echo "packages test: installed, checked, reinstalled, upgraded and purged"
