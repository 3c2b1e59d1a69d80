#!/usr/bin/env bash
# Starts an X server (Xvfb, on a display it picks itself, with a test pattern) and FreeRDP's
# shadow server on it, TLS security without authentication, listening on 127.0.0.1 only: the
# end-to-end tests' Python servers module does it, for callers in other languages. Prints
# KEY=VALUE lines: XVFB_PID, SHADOW_PID, WINDOW_PIDS, DISPLAY, PORT, WORKDIR. Stop them with
# stop-servers.sh and the pids.
#   PORT=...      port to listen on (default: a free one)
#   WORKDIR=...   directory for logs (default: a new temporary one)
#   SHADOW_ARGS   further arguments for freerdp-shadow-cli (default: /sec:tls -auth)
#   GEOMETRY      Xvfb screen (default 1024x768x24)
# Further arguments go to the module (for example --window 'xlogo -geometry 300x300+80+80').
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
args=(shadow --geometry "${GEOMETRY:-1024x768x24}" --shadow-args "${SHADOW_ARGS:-/sec:tls -auth}")
[ -n "${PORT:-}" ] && args+=(--port "$PORT")
[ -n "${WORKDIR:-}" ] && args+=(--workdir "$WORKDIR")
PYTHONPATH="$here/..${PYTHONPATH:+:$PYTHONPATH}" exec python3 -m torvanel_e2e.servers "${args[@]}" "$@"
