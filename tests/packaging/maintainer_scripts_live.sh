#!/usr/bin/env bash
# The package's maintainer scripts as on a live system with a running service manager (no
# DPKG_ROOT): which start, restart or stop each one asks for, when the sign-in module's PAM
# profile is enabled or removed, and that the service account and its certificate are made once
# in the system's own account database and certificate folder. Run only by deb_package_test.sh,
# inside a private mount namespace (unshare --mount) whose /var/lib, /etc/systemd, /run and
# /etc/pam.d are replaced by empty memory folders here and whose /etc takes its writes into a
# memory layer over the machine's (overlay): useradd runs for real and changes only that layer.
# The service manager's tools and pam-auth-update are stand-ins that record.
#   maintainer_scripts_live.sh CONTROL_DIR WORK_DIR
set -eu
control=$1
work=$2
[ -x "$control/postinst" ] && [ -d "$work" ] || exit 96
mkdir "$work/live-layer"
mount -t tmpfs q9-test "$work/live-layer"
mkdir "$work/live-layer/upper" "$work/live-layer/work"
mount -t overlay q9-test -o lowerdir=/etc,upperdir="$work/live-layer/upper",workdir="$work/live-layer/work" /etc
mount -t tmpfs q9-test /var/lib
mount -t tmpfs q9-test /etc/systemd
mount -t tmpfs q9-test /etc/pam.d
# Last: mounting records itself under /run.
mount -t tmpfs q9-test /run
# Never against the machine's own folders: stop unless they are the empty ones just mounted.
[ -z "$(find /var/lib /etc/systemd /run /etc/pam.d -mindepth 1 -print -quit)" ] || exit 97
[ "$(findmnt -n -o FSTYPE /etc)" = overlay ] || exit 97
had_account=$(getent passwd velsq9iaaccount || true)
mkdir -p /run/systemd/system "$work/live-bin"
for tool in systemctl deb-systemd-invoke pam-auth-update; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$work/live-calls" >"$work/live-bin/$tool"
  chmod +x "$work/live-bin/$tool"
done
export PATH="$work/live-bin:$PATH"
all="tenant domain device_status config_version k2 private.key device_signature"

# files present in the data folder | script and arguments | the deb-systemd-invoke actions wanted
# | "other root" when the package goes into another root, DPKG_ROOT, whose services and PAM
# configuration are not this system's | the pam-auth-update call wanted
cases=(
  "|postinst configure|try-restart||--package"
  "$all|postinst configure|restart||--package"
  "$all|postinst configure 1.0.0-183|restart||--package"
  "|postinst configure 1.0.0-183|try-restart||--package"
  "${all% device_signature}|postinst configure|try-restart||--package"
  "tenant domain device_status|postinst configure 1.0.0-183|try-restart||--package"
  "$all|postinst abort-upgrade 1.0.0-184|||"
  "$all|prerm upgrade 1.0.0-184|||"
  "$all|prerm remove|stop||--package --remove velsq9ia"
  "$all|postrm remove|||"
  "$all|postrm purge|||"
  "$all|postinst configure||other root|"
  "$all|postinst configure 1.0.0-183||other root|"
  "$all|prerm remove||other root|"
)
failures=0
for c in "${cases[@]}"; do
  IFS='|' read -r files call wanted where pam <<<"$c"
  root=""
  rm -rf /var/lib/Velistra "$work/live-root"
  if [ "$where" = "other root" ]; then
    root=$work/live-root
    mkdir -p "$root/etc"
    printf 'root:x:0:0:root:/root:/bin/bash\n' >"$root/etc/passwd"
    printf 'root:x:0:\n' >"$root/etc/group"
    : >"$root/etc/shadow"
    : >"$root/etc/gshadow"
  fi
  : >"$work/live-calls"
  data=$root/var/lib/Velistra/Q9IdentityAgent
  mkdir -p "$data"
  for f in $files; do echo "$f" >"$data/$f"; done
  read -r -a argv <<<"$call"
  DPKG_ROOT=$root "$control/${argv[0]}" "${argv[@]:1}" >/dev/null 2>&1 || {
    echo "FAILED: $call exited with $?"
    failures=$((failures + 1))
  }
  got=$(sed -n 's/^deb-systemd-invoke \([a-z-]*\) velsq9ia-service.service$/\1/p' "$work/live-calls" | xargs)
  if [ "$got" != "$wanted" ]; then
    echo "FAILED: '$call' ${where:+in another root }with [$files]: wanted '$wanted', got '$got'"
    failures=$((failures + 1))
  fi
  got_pam=$(sed -n 's/^pam-auth-update //p' "$work/live-calls" | xargs)
  if [ "$got_pam" != "$pam" ]; then
    echo "FAILED: '$call' ${where:+in another root }called pam-auth-update with '$got_pam', wanted '$pam'"
    failures=$((failures + 1))
  fi
done

# On this (layered) system: one service account after configuring twice, a system one without
# login, and its certificate, both in the system's own files; purge takes the certificate only.
"$control/postinst" configure >/dev/null 2>&1 && "$control/postinst" configure 1.0.0-183 >/dev/null 2>&1 ||
  { echo "FAILED: postinst configure"; failures=$((failures + 1)); }
account=$(getent passwd velsq9iaaccount || true)
IFS=: read -r _ _ uid _ _ home shell <<<"$account"
if [ -n "$had_account" ]; then
  echo "NOTE: this machine has velsq9iaaccount already: its making is shown by the dpkg --root installation only"
elif [ "$(grep -c '^velsq9iaaccount:' /etc/passwd)" != 1 ] || [ "${uid:-0}" -ge 1000 ] || [ "${uid:-0}" = 0 ] ||
  [ "$home $shell" != "/nonexistent /usr/sbin/nologin" ] || [ ! -f "$work/live-layer/upper/passwd" ]; then
  echo "FAILED: the service account on the live system: '$account'"
  failures=$((failures + 1))
fi
cert=/etc/velistra/certstore/TrustedPeople/velsq9iaaccount.pem
[ -f "$cert" ] || { echo "FAILED: no certificate of the service account"; failures=$((failures + 1)); }
"$control/postrm" purge >/dev/null 2>&1 || { echo "FAILED: postrm purge"; failures=$((failures + 1)); }
[ ! -e "$cert" ] || { echo "FAILED: the certificate stays after purge"; failures=$((failures + 1)); }
[ "$(getent passwd velsq9iaaccount || true)" = "$account" ] ||
  { echo "FAILED: purge changed the service account"; failures=$((failures + 1)); }
exit $((failures == 0 ? 0 : 1))
