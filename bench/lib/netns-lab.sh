# Sourced by the benchmark scripts: a teacher and N students, each a network namespace of its own,
# on one Ethernet segment (a bridge in a "switch" namespace, one veth per host), so multicast with
# TTL 1 runs between them without ever reaching the machine's real network. Needs root and `ip`.
# The same topology and addresses as tests/support/NetnsLab.hpp:
#   namespaces  PREFIX-t (teacher), PREFIX-s0 .. PREFIX-s<N-1> (students), PREFIX-sw (bridge br0)
#   host side   interface lab0, route 239.0.0.0/8 dev lab0, no default route
#   addresses   teacher 198.18.0.1/16, student I 198.18.0.(10+I)/16, so at most 245 students
# Bridge multicast snooping is off: there is no IGMP querier, so every group floods to every port.
# Prefixes tvr<digits>-<digits> belong to the C++ lab, which deletes them when their process is gone.
#
#   netns_lab_create 30 "tvb$$" || exit 1
#   trap 'netns_lab_destroy "tvb$$"' EXIT
#   ip netns exec "$(netns_lab_student "tvb$$" 0)" "$student" --headless ...

netns_lab_max_students=245

# Host K of a lab, 0 the teacher and K > 0 student K-1: sets netns_lab_name and netns_lab_address
# (declare them local first). The one place that names and numbers the hosts.
_netns_lab_host() {
  if (($2 == 0)); then
    netns_lab_name=$1-t netns_lab_address=198.18.0.1
  else
    netns_lab_name=$1-s$(($2 - 1)) netns_lab_address=198.18.0.$((9 + $2))
  fi
}

netns_lab_teacher() { local netns_lab_name netns_lab_address; _netns_lab_host "$1" 0; echo "$netns_lab_name"; }
netns_lab_student() { local netns_lab_name netns_lab_address; _netns_lab_host "$1" $(($2 + 1)); echo "$netns_lab_name"; }
netns_lab_teacher_address() { local netns_lab_name netns_lab_address; _netns_lab_host - 0; echo "$netns_lab_address"; }
netns_lab_student_address() {
  local netns_lab_name netns_lab_address
  _netns_lab_host - $(($1 + 1))
  echo "$netns_lab_address"
}
netns_lab_switch() { echo "$1-sw"; }
netns_lab_interface() { echo lab0; }

# Returns 0 when labs can be made here; else prints why not and returns 1.
netns_lab_available() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "netns-lab: network namespaces need root" >&2
    return 1
  fi
  if ! command -v ip >/dev/null 2>&1; then
    echo "netns-lab: the ip command (package iproute2) is missing" >&2
    return 1
  fi
  return 0
}

# netns_lab_create N PREFIX: builds the lab; on failure prints why, removes what it made and
# returns 1.
netns_lab_create() {
  local count=$1 prefix=$2
  if [[ ! "$count" =~ ^[0-9]+$ ]] || ((count > netns_lab_max_students)); then
    echo "netns-lab: the number of students must be 0..$netns_lab_max_students, not '$count'" >&2
    return 1
  fi
  if [[ ! "$prefix" =~ ^[A-Za-z0-9_.][A-Za-z0-9_.-]*$ ]]; then
    echo "netns-lab: a prefix is letters, digits, '_', '.' and '-', not '$prefix'" >&2
    return 1
  fi
  netns_lab_available || return 1
  # A lab an earlier run left behind under this prefix would make every `netns add` fail.
  netns_lab_destroy "$prefix"

  local sw=$prefix-sw hosts=() addresses=() k netns_lab_name netns_lab_address
  for ((k = 0; k <= count; k++)); do
    _netns_lab_host "$prefix" "$k"
    hosts+=("$netns_lab_name")
    addresses+=("$netns_lab_address")
  done

  # Every link is made straight inside its namespace: nothing appears in ours, even for a moment.
  # Port pK of the bridge leads to hosts[K].
  local output
  if ! output=$({
    echo "netns add $sw"
    for k in "${!hosts[@]}"; do echo "netns add ${hosts[k]}"; done
    echo "link add br0 netns $sw type bridge mcast_snooping 0"
    for k in "${!hosts[@]}"; do echo "link add p$k netns $sw type veth peer name lab0 netns ${hosts[k]}"; done
  } | ip -batch - 2>&1) || ! output=$({
    echo "link set lo up"
    echo "link set br0 up"
    for k in "${!hosts[@]}"; do echo "link set p$k master br0 up"; done
  } | ip -n "$sw" -batch - 2>&1); then
    echo "netns-lab: cannot make the links: $output" >&2
    netns_lab_destroy "$prefix"
    return 1
  fi

  # One `ip` per host, side by side: starting `ip` costs more than what it does.
  local errors pids=() pid failed=0
  errors=$(mktemp) || { netns_lab_destroy "$prefix"; return 1; }
  for k in "${!hosts[@]}"; do
    ip -n "${hosts[k]}" -batch - >/dev/null 2>>"$errors" <<<"link set lo up
addr add ${addresses[k]}/16 dev lab0
link set lab0 up
route add 239.0.0.0/8 dev lab0" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  output=$(<"$errors")
  rm -f "$errors"

  # Carrier on a new veth reaches the bridge through the kernel's link watch a moment after `ip`
  # returns; until then the port drops what it is given.
  local ready=0 try
  for ((try = 0; failed == 0 && try < 200; try++)); do
    ready=$(ip -n "$sw" -d link show master br0 | grep -c "bridge_slave state forwarding" || true)
    ((ready == ${#hosts[@]})) && break
  done
  if ((failed || ready != ${#hosts[@]})); then
    echo "netns-lab: cannot set up the hosts ($ready of ${#hosts[@]} bridge ports forwarding): $output" >&2
    netns_lab_destroy "$prefix"
    return 1
  fi
}

# netns_lab_destroy PREFIX: deletes every namespace of the lab (their links and the bridge go with
# them). Safe to call twice, for a lab never made, and from an EXIT trap; always returns 0.
netns_lab_destroy() {
  local prefix=$1 path name batch=""
  [[ -n "$prefix" ]] || return 0
  for path in /var/run/netns/"$prefix"-*; do
    name=${path##*/}
    if [[ -e "$path" && "${name#"$prefix"-}" =~ ^(t|sw|s[0-9]+)$ ]]; then batch+="netns del $name"$'\n'; fi
  done
  if [[ -n "$batch" ]]; then ip -force -batch - <<<"$batch" >/dev/null 2>&1 || true; fi
  return 0
}
