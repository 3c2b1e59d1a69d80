#!/usr/bin/env bash
# stop-xrdp.sh XRDP_PID SESMAN_PID USER: stops both by pid, together with every process of the
# X sessions they started (sesman's descendants and whatever runs as the throwaway user, found
# by pid), then removes the user and its home.
here=$(cd "$(dirname "$0")" && pwd)
xrdp=${1:-} sesman=${2:-} user=${3:-}

descendants() {
  local kids
  kids=$(ps -o pid= --ppid "$1" 2>/dev/null) || return 0
  for k in $kids; do
    echo "$k"
    descendants "$k"
  done
}

session_pids() {
  [ -n "$sesman" ] && descendants "$sesman"
  [ -n "$xrdp" ] && descendants "$xrdp"
  [ -n "$user" ] && id -u "$user" >/dev/null 2>&1 && ps -o pid= -u "$user" 2>/dev/null
  return 0
}

# Found before the servers stop: a session whose sesman has gone is reparented and would only
# be found by its user then.
pids=$(session_pids | sort -un | tr '\n' ' ')
"$here/stop-servers.sh" $pids "$xrdp" "$sesman"
# A session process that had not yet changed to the user when it was listed.
pids=$(session_pids | sort -un | tr '\n' ' ')
[ -n "${pids// /}" ] && "$here/stop-servers.sh" $pids
if [ -n "$user" ] && id -u "$user" >/dev/null 2>&1; then
  # An X server that was killed leaves its lock file and socket behind.
  find /tmp -maxdepth 1 -name '.X*-lock' -user "$user" -delete 2>/dev/null
  find /tmp/.X11-unix -maxdepth 1 -user "$user" -delete 2>/dev/null
  userdel -r "$user" >/dev/null 2>&1
fi
exit 0
