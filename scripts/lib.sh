# Helpers shared by the demo and the benchmark scripts; source it.

now() { date +%s.%N; }
calc() { awk "BEGIN { print ($1) }"; }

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
