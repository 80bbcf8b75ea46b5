# Helpers for the installation tests; source it.

# expected_layout PREFIX SYSCONFDIR UNITDIR: install-layout.txt for these
# locations (relative, without a leading slash), sorted.
expected_layout() {
  grep -v '^#' "$(dirname "${BASH_SOURCE[0]}")/install-layout.txt" |
    sed -e "s|PREFIX|$1|" -e "s|SYSCONFDIR|$2|" -e "s|UNITDIR|$3|" | sort
}

# installed_layout ROOT: the tree under ROOT in the same form, sorted.
installed_layout() {
  (cd "$1" && { find . -type f -printf '%m %P\n'; find . -type l -printf 'link %P\n'
                find . -type d -empty -printf 'dir %P\n'; } | sort)
}

# package_layout DEB...: the packages' contents in the same form, with the
# manual pages uncompressed, sorted.
package_layout() {
  local deb
  for deb in "$@"; do dpkg-deb -c "$deb"; done | awk '
    function mode(p,   m, i) {
      m = 0
      for (i = 2; i <= 10; i++) m = m * 2 + (substr(p, i, 1) != "-")
      return sprintf("%o", m)
    }
    function parents(p) { while (sub(/\/[^\/]*$/, "", p)) used[p] = 1 }
    {
      path = $6; sub(/^\.\//, "", path); sub(/\/$/, "", path)
      if (path == "" || path == ".") next
      type = substr($1, 1, 1)
      parents(path)
      if (type == "d") { dirs[path] = 1; next }
      if (path ~ /^usr\/share\/man\//) sub(/\.gz$/, "", path)
      print (type == "l" ? "link" : mode($1)), path
    }
    END { for (d in dirs) if (!(d in used)) print "dir", d }' | sort
}
