# Sourced by the benchmark scripts: a teacher and N students, each a network namespace of its own,
# on one Ethernet segment (a bridge in a "switch" namespace, one veth per host), so multicast with
# TTL 1 runs between them without ever reaching the machine's real network. Needs root and `ip`.
# The same topology and addresses as tests/support/NetnsLab.hpp:
#   namespaces  PREFIX-t (teacher), PREFIX-s0 .. PREFIX-s<N-1> (students), PREFIX-sw (bridge br0)
#   host side   interface lab0, route 239.0.0.0/8 dev lab0, no default route
#   addresses   teacher 198.18.0.1/16, student I 198.18.0.(10+I)/16, so at most 245 students
# Bridge multicast snooping is off: there is no IGMP querier, so every group floods to every port.
#
#   netns_lab_create 30 tvb$$ || exit 1
#   trap 'netns_lab_destroy tvb$$' EXIT
#   ip netns exec "$(netns_lab_student tvb$$ 0)" tevorin-student --headless ...

netns_lab_max_students=245

# Prints why labs cannot be made here and returns 1; returns 0 silently when they can.
netns_lab_unavailable() {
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

netns_lab_teacher() { echo "$1-t"; }
netns_lab_student() { echo "$1-s$2"; }
netns_lab_switch() { echo "$1-sw"; }
netns_lab_interface() { echo lab0; }
netns_lab_teacher_address() { echo 198.18.0.1; }
netns_lab_student_address() { echo "198.18.0.$((10 + $1))"; }

# netns_lab_create N PREFIX: builds the lab; on failure removes what it made and returns 1.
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
  netns_lab_unavailable || return 1
  # A lab an earlier run left behind under this prefix would make every `netns add` fail.
  netns_lab_destroy "$prefix"

  local sw hosts=() addresses=() i k
  sw=$(netns_lab_switch "$prefix")
  hosts+=("$(netns_lab_teacher "$prefix")")
  addresses+=("$(netns_lab_teacher_address)")
  for ((i = 0; i < count; i++)); do
    hosts+=("$(netns_lab_student "$prefix" "$i")")
    addresses+=("$(netns_lab_student_address "$i")")
  done

  # Every link is made straight inside its namespace: nothing appears in ours, even for a moment.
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
    echo "netns-lab: cannot make the lab: $output" >&2
    netns_lab_destroy "$prefix"
    return 1
  fi
  for k in "${!hosts[@]}"; do
    if ! output=$(printf '%s\n' "link set lo up" "addr add ${addresses[k]}/16 dev lab0" "link set lab0 up" \
      "route add 239.0.0.0/8 dev lab0" | ip -n "${hosts[k]}" -batch - 2>&1); then
      echo "netns-lab: cannot set up ${hosts[k]}: $output" >&2
      netns_lab_destroy "$prefix"
      return 1
    fi
  done
}

# netns_lab_destroy PREFIX: deletes every namespace of the lab (their links and the bridge go with
# them). Safe to call twice, for a lab never made, and from an EXIT trap; always returns 0.
netns_lab_destroy() {
  local prefix=$1 path name batch=""
  [[ -n "$prefix" ]] || return 0
  for path in /var/run/netns/"$prefix"-*; do
    name=${path##*/}
    [[ -e "$path" && "${name#"$prefix"-}" =~ ^(t|sw|s[0-9]+)$ ]] && batch+="netns del $name"$'\n'
  done
  [[ -z "$batch" ]] || printf '%s' "$batch" | ip -force -batch - >/dev/null 2>&1 || true
  return 0
}
