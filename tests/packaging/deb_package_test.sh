#!/usr/bin/env bash
# The Debian package made by scripts/package from a build folder: its contents (files, modes,
# owners, the unit, the stripped program, the publisher key), its signature, lintian without
# errors or warnings, and its installation, upgrade, removal and purge in a throw-away root
# through dpkg --root, with the maintainer scripts run outside a chroot (they honour DPKG_ROOT):
# the service account and its certificate made in that root only, and the agent's start-up
# sharing a new verifier store with them there (STORE_TEST, installed_root_store_test).
# Nothing of this machine is installed or changed.
#   deb_package_test.sh SOURCE_DIR BUILD_DIR STORE_TEST
set -euo pipefail
src=$1
build=$2
store_test=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
# A part that cannot run here is reported to CTest as skipped (the exit status below, the test's
# SKIP_RETURN_CODE); the build machine (CI=true) can run every part, so there it is a failure.
skip_status=77
skipped=""
skip() {
  if [ "${CI:-}" = true ]; then
    fail "CI=true, and this part may not be skipped: $*"
  else
    echo "SKIPPED: $*"
    skipped="$skipped $*;"
  fi
}
expect_eq() { # what, wanted, got
  [ "$2" = "$3" ] || fail "$1: wanted '$2', got '$3'"
}

# A throw-away publisher key: the package installs its public half and is signed with it.
openssl genpkey -algorithm ed25519 -out "$work/publisher-private.pem"
openssl pkey -in "$work/publisher-private.pem" -pubout -out "$work/publisher.pem"
if "$src/scripts/package" --build "$build" --version 1.0.0-00183 --out "$work/unkeyed" >"$work/unkeyed.txt" 2>&1; then
  fail "a package without a publisher key was made"
fi
[ ! -e "$work/unkeyed" ] || fail "a package without a publisher key left files: $(ls "$work/unkeyed")"
deb=$("$src/scripts/package" --build "$build" --version 1.0.0-00183 --out "$work/out" \
  --sign-key "$work/publisher-private.pem" | tail -1)
expect_eq "package name" "$work/out/velsq9ia-service_1.0.0-183_amd64.deb" "$deb"
expect_eq "signature size" 64 "$(stat -c %s "$deb.sig" 2>/dev/null || echo missing)"
openssl pkeyutl -verify -rawin -pubin -inkey "$work/publisher.pem" -in "$deb" -sigfile "$deb.sig" >/dev/null ||
  fail "the package's signature does not verify with the publisher's key"

echo "== contents"
listing=$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | LC_ALL=C sort -k3)
wanted=$(
  LC_ALL=C sort -k3 <<'EOF'
drwxr-xr-x root/root ./
drwxr-xr-x root/root ./lib/
drwxr-xr-x root/root ./lib/systemd/
drwxr-xr-x root/root ./lib/systemd/system/
-rw-r--r-- root/root ./lib/systemd/system/velsq9ia-service.service
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/x86_64-linux-gnu/
drwxr-xr-x root/root ./usr/lib/x86_64-linux-gnu/security/
-rw-r--r-- root/root ./usr/lib/x86_64-linux-gnu/security/pam_velsq9ia.so
drwxr-xr-x root/root ./usr/sbin/
-rwxr-xr-x root/root ./usr/sbin/velsq9ia-service
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/velsq9ia-service/
-rw-r--r-- root/root ./usr/share/doc/velsq9ia-service/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/doc/velsq9ia-service/copyright
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man8/
-rw-r--r-- root/root ./usr/share/man/man8/velsq9ia-service.8.gz
drwxr-xr-x root/root ./usr/share/pam-configs/
-rw-r--r-- root/root ./usr/share/pam-configs/velsq9ia
drwxr-xr-x root/root ./usr/share/velsq9ia-service/
-rw-r--r-- root/root ./usr/share/velsq9ia-service/publisher.pem
EOF
)
[ "$listing" = "$wanted" ] || fail "file list, modes and owners differ:$(diff <(echo "$wanted") <(echo "$listing"))"

dpkg-deb -x "$deb" "$work/x"
cmp -s "$src/packaging/velsq9ia-service.service" "$work/x/lib/systemd/system/velsq9ia-service.service" ||
  fail "the packaged unit is not packaging/velsq9ia-service.service"
cmp -s "$work/publisher.pem" "$work/x/usr/share/velsq9ia-service/publisher.pem" ||
  fail "the packaged publisher key is not the public half of the signing key"
cmp -s <(gzip -dc "$work/x/usr/share/man/man8/velsq9ia-service.8.gz") "$src/packaging/debian/velsq9ia-service.8" ||
  fail "the man page is not packaging/debian/velsq9ia-service.8"
program=$work/x/usr/sbin/velsq9ia-service
file_type=$(file -b "$program")
[[ $file_type == *"ELF 64-bit"*"x86-64"*stripped* && $file_type != *"not stripped"* ]] ||
  fail "the program is not a stripped x86-64 executable: $file_type"
module=$work/x/usr/lib/x86_64-linux-gnu/security/pam_velsq9ia.so
file_type=$(file -b "$module")
[[ $file_type == *"ELF 64-bit"*"shared object"*"x86-64"*stripped* && $file_type != *"not stripped"* ]] ||
  fail "the PAM module is not a stripped x86-64 shared object: $file_type"
exported=$(nm -D --defined-only "$module" | awk '{print $3}' | LC_ALL=C sort | xargs)
expect_eq "the PAM module's exported symbols" \
  "pam_sm_acct_mgmt pam_sm_authenticate pam_sm_chauthtok pam_sm_close_session pam_sm_open_session pam_sm_setcred" \
  "$exported"
if ldd "$module" | grep -q 'not found'; then fail "the module's libraries missing: $(ldd "$module" | grep 'not found')"; fi
cmp -s "$src/packaging/debian/pam-config" "$work/x/usr/share/pam-configs/velsq9ia" ||
  fail "the packaged pam-auth-update profile is not packaging/debian/pam-config"
# The program reads no arguments (it would start the agent): that it finds every library it
# needs is checked instead.
if ldd "$program" | grep -q 'not found'; then fail "libraries missing: $(ldd "$program" | grep 'not found')"; fi

expect_eq "Package" velsq9ia-service "$(dpkg-deb -f "$deb" Package)"
expect_eq "Version" 1.0.0-183 "$(dpkg-deb -f "$deb" Version)"
expect_eq "Architecture" amd64 "$(dpkg-deb -f "$deb" Architecture)"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libssl3 libsqlite3-0 libacl1 libblkid1 libpam0g libargon2-1 libpam-runtime init-system-helpers \
  openssl passwd; do
  [[ ", $depends," == *", $lib"[\ ,]* ]] || fail "Depends lacks $lib: $depends"
done
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "no executable $script"
  sh -n "$work/control/$script" || fail "$script is not valid sh"
done
(cd "$work/x" && md5sum --quiet -c "$work/control/md5sums") || fail "md5sums do not match the files"

echo "== lintian"
if command -v lintian >/dev/null; then
  # Its temporary files go with the work folder (lintian leaves one behind).
  TMPDIR=$work lintian --fail-on error,warning "$deb" || fail "lintian found errors or warnings"
else
  fail "lintian is not installed (scripts/setup installs it)"
fi

echo "== dpkg --root: install, upgrade, remove, purge"
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
# The account database as base-passwd leaves it in every Debian root.
mkdir -p "$root/etc"
printf 'root:x:0:0:root:/root:/bin/bash\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n' >"$root/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
printf 'root:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\n' >"$root/etc/shadow"
printf 'root:*::\nnogroup:*::\n' >"$root/etc/gshadow"
chmod 0600 "$root/etc/shadow" "$root/etc/gshadow"
own_accounts=$(cat /etc/passwd /etc/group /etc/shadow /etc/gshadow | md5sum)
# Stand-ins that record any attempt to act on a running service manager or on this system's PAM
# configuration: none may come.
mkdir -p "$work/bin"
for tool in systemctl deb-systemd-invoke pam-auth-update; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$work/service-calls" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
# The root's dependencies are not installed in it: they are not checked there.
in_root() {
  PATH="$work/bin:$PATH" dpkg --root="$root" --force-script-chrootless --force-depends --log="$work/dpkg.log" "$@" \
    >>"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fail "dpkg $*"; }
}
status_of() { dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status} ${Version}' velsq9ia-service 2>/dev/null || true; }
mode_of() { stat -c '%a %U:%G' "$root/$1" 2>/dev/null || echo missing; }
data=var/lib/Velistra/Q9IdentityAgent
wants=etc/systemd/system/multi-user.target.wants/velsq9ia-service.service

in_root -i "$deb"
expect_eq "status after install" "install ok installed 1.0.0-183" "$(status_of)"
expect_eq "enabled unit" /lib/systemd/system/velsq9ia-service.service "$(readlink "$root/$wants" || true)"
expect_eq "data folder" "700 root:root" "$(mode_of $data)"
expect_eq "data/" "700 root:root" "$(mode_of $data/data)"
expect_eq "log/" "755 root:root" "$(mode_of $data/log)"
expect_eq "/var/lib/Velistra" "755 root:root" "$(mode_of var/lib/Velistra)"
[ -z "$(ls -A "$root/$data/data")" ] || fail "the package wrote into data/"
[ -x "$root/usr/sbin/velsq9ia-service" ] || fail "the program is not installed"
expect_eq "PAM module" "644 root:root" "$(mode_of usr/lib/x86_64-linux-gnu/security/pam_velsq9ia.so)"
expect_eq "PAM profile" "644 root:root" "$(mode_of usr/share/pam-configs/velsq9ia)"
expect_eq "publisher key" "644 root:root" "$(mode_of usr/share/velsq9ia-service/publisher.pem)"

# The service account: a system account of its own group, no home, no shell, no password.
account=$(grep '^velsq9iaaccount:' "$root/etc/passwd" || true)
IFS=: read -r _ _ account_uid account_gid _ account_home account_shell <<<"$account"
[ -n "$account" ] && [ "$account_uid" -lt 1000 ] && [ "$account_uid" -gt 0 ] ||
  fail "no system account velsq9iaaccount in the root: '$account'"
expect_eq "the account's home and shell" "/nonexistent /usr/sbin/nologin" "$account_home $account_shell"
expect_eq "the account's group" "velsq9iaaccount:x:$account_gid:" "$(grep '^velsq9iaaccount:' "$root/etc/group" || true)"
expect_eq "the account's password" '!' "$(sed -n 's/^velsq9iaaccount:\([^:]*\):.*/\1/p' "$root/etc/shadow")"
cert=etc/velistra/certstore/TrustedPeople/velsq9iaaccount.pem
expect_eq "the account's certificate" "644 root:root" "$(mode_of $cert)"
cert_text=$(openssl x509 -in "$root/$cert" -noout -subject -ext extendedKeyUsage 2>/dev/null || true)
[[ $cert_text == *"CN = velsq9iaaccount"* && $cert_text == *"Microsoft Encrypted File System"* ]] ||
  fail "the account's certificate is not an EFS certificate for velsq9iaaccount: $cert_text"
cert_sum=$(md5sum <"$root/$cert" 2>/dev/null || true)
[ -z "$(find "$root/etc/velistra" -name '*.key' -o -name '*.new')" ] || fail "a private key or a partial file was left"
# The agent's start-up in that root shares a new verifier store with the account.
Q9_INSTALLED_ROOT=$root "$store_test" --gtest_brief=1 || fail "the installed root's verifier store"
rm -f "$root/$data/data/verifier.db"* "$root/$data/linux_accounts_root"

# A provisioned data folder and the admin's changes survive an upgrade.
for f in tenant domain device_status config_version k2 private.key device_signature; do
  echo "$f" >"$root/$data/$f"
done
chmod 0750 "$root/$data/log"
deb2=$("$src/scripts/package" --build "$build" --version 1.0.0-00184 --out "$work/out" \
  --publisher-key "$work/publisher.pem" | tail -1)
[ ! -e "$deb2.sig" ] || fail "a package made without a signing key has a signature"
in_root -i "$deb2"
expect_eq "status after upgrade" "install ok installed 1.0.0-184" "$(status_of)"
expect_eq "k2 after upgrade" k2 "$(cat "$root/$data/k2" 2>/dev/null || true)"
expect_eq "log/ after upgrade" "750 root:root" "$(mode_of $data/log)"
expect_eq "enabled unit after upgrade" /lib/systemd/system/velsq9ia-service.service "$(readlink "$root/$wants" || true)"
expect_eq "accounts after upgrade" 1 "$(grep -c '^velsq9iaaccount:' "$root/etc/passwd")"
expect_eq "certificate after upgrade" "$cert_sum" "$(md5sum <"$root/$cert" 2>/dev/null || true)"

in_root -r velsq9ia-service
[ ! -e "$root/usr/sbin/velsq9ia-service" ] || fail "the program stays after removal"
[ ! -e "$root/usr/lib/x86_64-linux-gnu/security/pam_velsq9ia.so" ] || fail "the PAM module stays after removal"
expect_eq "k2 after removal" k2 "$(cat "$root/$data/k2" 2>/dev/null || true)"
in_root -P velsq9ia-service
[ ! -e "$root/$data" ] || fail "the data folder stays after purge"
[ ! -L "$root/$wants" ] || fail "the unit stays enabled after purge"
expect_eq "status after purge" "" "$(status_of)"
[ ! -e "$root/etc/velistra" ] || fail "the account's certificate stays after purge"
expect_eq "the account after purge" "$account" "$(grep '^velsq9iaaccount:' "$root/etc/passwd" || true)"
expect_eq "this machine's accounts" "$own_accounts" "$(cat /etc/passwd /etc/group /etc/shadow /etc/gshadow | md5sum)"

[ ! -s "$work/service-calls" ] || fail "the service manager was called: $(cat "$work/service-calls")"

echo "== maintainer scripts under a running service manager"
if unshare --mount --propagation private true 2>/dev/null; then
  unshare --mount --propagation private bash "$(dirname "$0")/maintainer_scripts_live.sh" "$work/control" "$work" ||
    fail "the maintainer scripts under a running service manager"
else
  skip "no private mount namespace here (unshare --mount)"
fi

if [ "$failures" -ne 0 ]; then
  echo "deb_package_test: $failures failures"
  exit 1
fi
if [ -n "$skipped" ]; then
  echo "deb_package_test: passed, but skipped:$skipped"
  exit "$skip_status"
fi
echo "deb_package_test: passed"
