#!/usr/bin/env bash
# Builds the Debian packages with scripts/package and checks them: lintian
# reports no error (scripts/package fails otherwise), the packages hold
# exactly the install layout (install-layout.txt, which install_layout_test
# holds `cmake --install` to) plus Debian's own files, and once installed for
# real with dpkg, in the throwaway overlays of installed_system.sh: the
# postinst has made the system user, no unit is enabled, the units pass
# systemd-analyze verify, and the node runs from the package as its unit
# runs it (NODE_SERVICE_TEST, the test binary). Removing the packages and
# purging them works too.
#
#   package_test.sh SOURCE_DIR OUT_DIR NODE_SERVICE_TEST
set -euo pipefail
src=$1 out=$2 node_test=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/layout.sh"
fail=0
bad() { echo "FAILED: $*" >&2; fail=1; }

"$src/scripts/package" --out "$out"
debs=("$out"/strovan_*.deb "$out"/strovan-tools_*.deb)

# Besides the install layout for the Debian locations, every package
# carries its changelog and copyright.
expected=$( (expected_layout usr etc lib/systemd/system
             for p in strovan strovan-tools; do
               printf '644 usr/share/doc/%s/%s\n' "$p" changelog.gz "$p" copyright
             done) | sort)
actual=$(package_layout "${debs[@]}")
if [ "$expected" != "$actual" ]; then
  bad "the packages' contents differ from the install layout (< expected, > packaged):"
  diff <(echo "$expected") <(echo "$actual") >&2 || true
fi

# Installed for real, in the overlays.
cat >"$out/installed-checks.sh" <<CHECKS
set -eu
dpkg -i ${debs[*]} >/dev/null
entry=\$(getent passwd strovan) || { echo "FAILED: the postinst made no user strovan" >&2; exit 1; }
IFS=: read -r _ _ uid gid _ home shell <<<"\$entry"
[ "\$uid" -lt 1000 ] && [ "\$home" = /var/lib/strovan ] && [ "\$shell" = /usr/sbin/nologin ] &&
  getent group strovan >/dev/null ||
  { echo "FAILED: user strovan is not a system user with its group: \$entry" >&2; exit 1; }
if ls /etc/systemd/system/*.wants/ 2>/dev/null | grep -E 'strovan|pelmo'; then
  echo "FAILED: installing the package enabled a unit" >&2; exit 1
fi
out=\$(systemd-analyze verify /lib/systemd/system/strovan@.service /lib/systemd/system/pelmo.service 2>&1)
[ -z "\$out" ] || { echo "FAILED: systemd-analyze verify: \$out" >&2; exit 1; }
man -w strovan pelmo mpeg2encode vek-dispatch vek-sink vek-feeder vek-query >/dev/null
STROVAN_UNIT_FILE=/lib/systemd/system/strovan@.service STROVAN_CONF_DIR=/etc/strovan \
  STROVAN_TOOLS_DIR=/usr/bin "$node_test"
dpkg --purge strovan strovan-tools >/dev/null
[ ! -e /var/lib/strovan ] && [ ! -e /usr/sbin/strovan ] ||
  { echo "FAILED: purging left the node's files" >&2; exit 1; }
CHECKS
"$here/installed_system.sh" -- bash "$out/installed-checks.sh" || bad "the installed package"

[ "$fail" -eq 0 ] && echo "package: passed"
exit "$fail"
