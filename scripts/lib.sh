# Helpers shared by the demo and the benchmark scripts; source it.

now() { date +%s.%N; }
calc() { awk "BEGIN { print ($1) }"; }
# allowed_cpus: the numbers of the CPUs this shell may run on, one a line.
allowed_cpus() {
  taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' |
    awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c }'
}
# accounting_cgroup NAME: makes a cgroup NAME.<pid> for CPU accounting, under
# cgroup v1's cpuacct or else cgroup v2, and sets cg_base to it and cg_kind
# to v1 or v2; both empty when neither can be made.
accounting_cgroup() {
  local try dir
  cg_base='' cg_kind=''
  for try in v1:/sys/fs/cgroup/cpuacct v2:/sys/fs/cgroup; do
    dir=${try#*:}
    [[ ${try%%:*} == v2 && ! -f $dir/cgroup.controllers ]] && continue
    if [[ -d $dir ]] && mkdir "$dir/$1.$$" 2>/dev/null; then
      cg_base=$dir/$1.$$ cg_kind=${try%%:*}
      return
    fi
  done
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# scratch_root NAME: makes a temporary directory, sets root to it and pids
# to an empty list; on exit every pid in pids is killed and the directory
# removed.
scratch_root() {
  root=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  pids=()
  trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
        wait 2>/dev/null || true
        rm -rf "$root"' EXIT
}

# free_ports N: N distinct TCP ports that nothing uses now, below the
# kernel's ephemeral range so that no outgoing connection takes one.
free_ports() {
  local used port out=()
  used=$(ss -Htan | awk '{ n = split($4, a, ":"); print a[n] }' | sort -u)
  port=$(( 20000 + RANDOM % 10000 ))
  while [ ${#out[@]} -lt "$1" ]; do
    grep -qx "$port" <<<"$used" || out+=("$port")
    port=$((port + 1))
  done
  echo "${out[*]}"
}

# wait_listening PORT: waits up to 10 s until something listens on PORT;
# fails (status 1, with a line on stderr) otherwise.
wait_listening() {
  local _
  for _ in $(seq 1000); do
    ss -Htln "sport = :$1" | grep -q . && return 0
    sleep 0.01
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# codec_prefix: the static codec build that mpeg2encode links (made on first
# use by scripts/build-codec), or nothing when MPEG2ENCODE_CODEC=system asks
# for the system's shared libavcodec instead.
codec_prefix() {
  [ "${MPEG2ENCODE_CODEC:-static}" = system ] || "$(dirname "${BASH_SOURCE[0]}")/build-codec"
}
