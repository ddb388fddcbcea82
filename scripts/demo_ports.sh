# Bridge ports for the demo, sourced by scripts/demo.sh.
#
# The app adopts a running bridge server of the same tool on any of 20 ports from its base port
# up in steps of 10, so the demo takes a base port only when nothing listens on any of those 20;
# its forward ports must be free too. A port given in the environment is used as given, or the
# demo refuses to start; otherwise the first free choice from the defaults upwards is taken.
#
#   demo_pick_ports ADB_BASE VDB_BASE ADB_FORWARD VDB_FORWARD
#
# sets and exports TAVIK_ADB_BASE_PORT, TAVIK_VDB_BASE_PORT, TAVIK_ADB_FORWARD_PORT and
# TAVIK_VDB_FORWARD_PORT (starting the search at the given defaults), or prints why not and
# returns 1.

# Whether something accepts connections on the loopback port.
demo_port_listening() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Whether none of the ports a bridge server on this base port could be adopted from listens.
demo_bridge_window_free() {
  local base=$1 i
  for ((i = 0; i < 20; i++)); do
    if demo_port_listening $((base + 10 * i)); then return 1; fi
  done
  return 0
}

# demo_pick_port VARIABLE DEFAULT KIND: KIND "bridge" checks the adoption window, "forward" the
# port alone. Searches upwards in steps of 2000, which keeps the ADB and VDB choices apart.
demo_pick_port() {
  local var=$1 port=$2 kind=$3 given="${!1:-}"
  if [ -n "$given" ]; then
    if ! [[ "$given" =~ ^[0-9]+$ ]] || [ "$given" -lt 1 ] || [ "$given" -gt 65535 ]; then
      echo "demo: $var=$given is not a port number." >&2
      return 1
    fi
    if [ "$kind" = bridge ] && ! demo_bridge_window_free "$given"; then
      echo "demo: $var=$given: a server already listens on one of the ports $given to $((given + 190))" \
           "(in steps of 10), and Tavik Desk would use it instead of the simulator's." \
           "Stop that server or choose another port." >&2
      return 1
    fi
    if [ "$kind" = forward ] && demo_port_listening "$given"; then
      echo "demo: $var=$given: that port is already in use. Choose another port." >&2
      return 1
    fi
    export "$var=$given"
    return 0
  fi
  while [ "$port" -le 65345 ]; do
    if { [ "$kind" = bridge ] && demo_bridge_window_free "$port"; } ||
       { [ "$kind" = forward ] && ! demo_port_listening "$port"; }; then
      export "$var=$port"
      return 0
    fi
    port=$((port + 2000))
  done
  echo "demo: no free port found for $var; set it to a free port and try again." >&2
  return 1
}

demo_pick_ports() {
  demo_pick_port TAVIK_ADB_BASE_PORT "$1" bridge &&
    demo_pick_port TAVIK_VDB_BASE_PORT "$2" bridge &&
    demo_pick_port TAVIK_ADB_FORWARD_PORT "$3" forward &&
    demo_pick_port TAVIK_VDB_FORWARD_PORT "$4" forward
}
