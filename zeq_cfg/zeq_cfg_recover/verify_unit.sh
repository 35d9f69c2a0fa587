#!/usr/bin/env bash
# Tests: the boot unit of zeq_cfg_recover, as systemd reads it.
#   verify_unit.sh UNIT PROGRAM PAGE
# systemd-analyze verify must print nothing: a unit it warns about fails.
# The unit names the program and its manual page at their installed paths,
# so both are put there in throw-away layers of a private mount namespace;
# the host stays as it is. As root.
set -euo pipefail
unit=$1 program=$2 page=$3
[ "$(id -u)" -eq 0 ] || { echo "verify_unit: needs root (mount namespaces)" >&2; exit 1; }
work=$(mktemp -d /tmp/zeq-unit-XXXXXX)
trap 'rm -rf "$work"' EXIT
cp "$unit" "$work/zeq-cfg-recover.service"

out=$(unshare --mount --propagation private -- /bin/bash -ec '
  work=$1 program=$2 page=$3
  for d in /usr/sbin /usr/share/man/man8; do
    layer=$work/layer${d//\//_}
    mkdir -p "$layer/upper" "$layer/work"
    mount -t overlay overlay -o "lowerdir=$d,upperdir=$layer/upper,workdir=$layer/work" "$d"
  done
  install -m 0755 "$program" /usr/sbin/zeq_cfg_recover
  install -m 0644 "$page" /usr/share/man/man8/zeq_cfg_recover.8
  systemd-analyze verify "$work/zeq-cfg-recover.service" 2>&1
' verify "$work" "$program" "$page") || { echo "$out" >&2; echo "verify_unit: systemd-analyze verify failed" >&2; exit 1; }
[ -z "$out" ] || { echo "$out" >&2; echo "verify_unit: systemd-analyze verify warned" >&2; exit 1; }

# No daemon that reads the programs' files may start before the recovery.
before=$(sed -n 's/^Before=//p' "$unit")
for daemon in ssh.service nginx.service smbd.service rsync.service; do
  [[ " $before " == *" $daemon "* ]] || { echo "verify_unit: not Before= $daemon" >&2; exit 1; }
done
grep -qx 'Type=oneshot' "$unit" || { echo "verify_unit: not a oneshot unit" >&2; exit 1; }
echo "verify_unit: systemd-analyze verify clean; before $before"
