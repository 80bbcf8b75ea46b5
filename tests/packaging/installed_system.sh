#!/usr/bin/env bash
# Runs a command on this system as if something were installed on it,
# leaving the system untouched: in a private mount namespace, /usr, /etc,
# /var and /run are overlays whose changes live in a throwaway tmpfs and
# vanish with the namespace.
#
#   installed_system.sh [--root DESTDIR] -- COMMAND [ARG...]
#
# With --root, the tree DESTDIR (a `cmake --install` with DESTDIR, holding
# usr/ and etc/) lies over the system's own files, as if installed. Without
# it, COMMAND can install for real (dpkg -i) into the overlays. Needs root.
# Exits with COMMAND's status.
set -euo pipefail

if [ "${STROVAN_INSTALLED_SYSTEM:-}" != "$$" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "installed_system: needs root, for a mount namespace and overlays" >&2
    exit 1
  fi
  # unshare execs this script again as the same process, inside the new
  # namespace, where it finds its own pid in the variable.
  export STROVAN_INSTALLED_SYSTEM=$$
  exec unshare --mount --propagation private "$0" "$@"
fi
unset STROVAN_INSTALLED_SYSTEM

root=""
while [ $# -gt 0 ]; do
  case $1 in
    --root) root=$(realpath "$2"); shift 2 ;;
    --) shift; break ;;
    *) echo "installed_system: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "installed_system: no command" >&2; exit 2; }
if [ -n "$root" ]; then
  for top in "$root"/*; do
    case ${top##*/} in
      usr|etc|var|run) ;;
      *) echo "installed_system: $top: only usr, etc, var and run can be laid over the system" >&2
         exit 2 ;;
    esac
  done
fi

# Overlay needs its upper layers on a file system that supports it: a
# tmpfs, mounted over a directory made here and removed at the end.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/installed_system.XXXXXX")
mount -t tmpfs -o mode=0755 installed-system "$scratch"
mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[$i]}" || true; done
  umount -l "$scratch" || true
  rmdir "$scratch" || true
}
trap cleanup EXIT

for top in usr etc var run; do
  lower=/$top
  [ -n "$root" ] && [ -d "$root/$top" ] && lower=$root/$top:/$top
  mkdir "$scratch/$top" "$scratch/$top.work"
  mount -t overlay "installed-$top" \
    -o "lowerdir=$lower,upperdir=$scratch/$top,workdir=$scratch/$top.work" "/$top"
  mounted+=("/$top")
done

status=0
"$@" || status=$?
exit "$status"
