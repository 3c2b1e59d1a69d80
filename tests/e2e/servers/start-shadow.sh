#!/usr/bin/env bash
# Starts an X server (Xvfb, on a display it picks itself) and FreeRDP's shadow server on it,
# TLS security without authentication, listening on 127.0.0.1 only. Prints KEY=VALUE lines:
# XVFB_PID, SHADOW_PID, DISPLAY, PORT, WORKDIR. Stop both with stop-servers.sh and the pids.
#   PORT=...      port to listen on (default: a free one)
#   WORKDIR=...   directory for logs (default: a new temporary one)
#   SHADOW_ARGS   further arguments for freerdp-shadow-cli (default: /sec:tls -auth)
#   GEOMETRY      Xvfb screen (default 1024x768x24)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
port=${PORT:-$("$here/free-port.sh")}
workdir=${WORKDIR:-$(mktemp -d /tmp/torvanel-shadow.XXXXXX)}
geometry=${GEOMETRY:-1024x768x24}
read -r -a shadow_args <<<"${SHADOW_ARGS:-/sec:tls -auth}"

# Other processes on the machine start X servers too, and a display that Xvfb reported can
# still be lost to one of them before the shadow server opens it: try again a few times.
start_once() {
  : >"$workdir/display"
  Xvfb -displayfd 3 -screen 0 "$geometry" -nolisten tcp 3>"$workdir/display" \
    >"$workdir/xvfb.log" 2>&1 </dev/null &
  xvfb=$!
  for ((i = 0; i < 100; i++)); do
    [ -s "$workdir/display" ] && break
    kill -0 "$xvfb" 2>/dev/null || { echo "Xvfb ended at start" >&2; return 1; }
    sleep 0.1
  done
  display=$(tr -dc '0-9' <"$workdir/display")
  [ -n "$display" ] || { "$here/stop-servers.sh" "$xvfb"; echo "Xvfb gave no display" >&2; return 1; }

  DISPLAY=":$display" freerdp-shadow-cli /bind-address:127.0.0.1 "/port:$port" "${shadow_args[@]}" \
    >"$workdir/shadow.log" 2>&1 </dev/null &
  shadow=$!
  if ! "$here/wait-port.sh" "$port" "$shadow" 15; then
    "$here/stop-servers.sh" "$shadow" "$xvfb"
    cat "$workdir/shadow.log" >&2
    return 1
  fi
}
for attempt in 1 2 3; do
  start_once && break
  [ "$attempt" -lt 3 ] || exit 1
  port=${PORT:-$("$here/free-port.sh")}
done
echo "XVFB_PID=$xvfb"
echo "SHADOW_PID=$shadow"
echo "DISPLAY=:$display"
echo "PORT=$port"
echo "WORKDIR=$workdir"
