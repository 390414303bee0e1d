#!/usr/bin/env bash
# The package's maintainer scripts as on a live system with a running service manager (no
# DPKG_ROOT): which start, restart or stop each one asks for, and when the sign-in module's PAM
# profile is enabled or removed. Run only by deb_package_test.sh,
# inside a private mount namespace (unshare --mount) whose /var/lib, /etc/systemd, /run and
# /etc/pam.d are replaced by empty memory folders here; the service manager's tools and
# pam-auth-update are stand-ins that record.
#   maintainer_scripts_live.sh CONTROL_DIR WORK_DIR
set -eu
control=$1
work=$2
[ -x "$control/postinst" ] && [ -d "$work" ] || exit 96
mount -t tmpfs q9-test /var/lib
mount -t tmpfs q9-test /etc/systemd
mount -t tmpfs q9-test /etc/pam.d
# Last: mounting records itself under /run.
mount -t tmpfs q9-test /run
# Never against the machine's own folders: stop unless they are the empty ones just mounted.
[ -z "$(find /var/lib /etc/systemd /run /etc/pam.d -mindepth 1 -print -quit)" ] || exit 97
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
  [ "$where" = "other root" ] && root=$work/live-root
  rm -rf /var/lib/Velistra "$work/live-root"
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
exit $((failures == 0 ? 0 : 1))
