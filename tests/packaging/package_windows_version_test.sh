#!/usr/bin/env bash
# scripts/package-windows refuses a version whose fields do not fit Windows Installer's
# ProductVersion (major and minor 8 bits, build 16 bits), before it looks for the Windows build;
# a version that fits gets past that check (and stops at the missing program of an empty build).
#   package_windows_version_test.sh <source dir>
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {
  local version=$1 want=$2 out
  out=$(bash "$source_dir/scripts/package-windows" --build "$work" --publisher-key "$work/none.pem" \
    --version "$version" 2>&1 || true)
  case "$want:$out" in
    refused:*"does not fit Windows Installer's ProductVersion"*) ;;
    taken:*"velsq9ia-service.exe is missing"*) ;;
    *) echo "FAIL: $version should be $want, got: $out"; failures=$((failures + 1)) ;;
  esac
}
check 1.0.0-00184 taken
check 1.0.0-65535 taken
check 255.255.9-065535 taken
check 1.0.0-65536 refused
check 1.0.0-0065536 refused
check 1.0.0-100000 refused
check 1.0.0-99999999999999999999 refused
check 256.0.0-1 refused
check 1.256.0-1 refused
[ "$failures" -eq 0 ] && echo "all cases passed"
exit "$failures"
