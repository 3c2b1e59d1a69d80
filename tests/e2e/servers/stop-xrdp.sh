#!/usr/bin/env bash
# stop-xrdp.sh XRDP_PID SESMAN_PID USER: stops both by pid and removes the throwaway user.
here=$(cd "$(dirname "$0")" && pwd)
"$here/stop-servers.sh" "$1" "$2"
[ -n "${3:-}" ] && userdel "$3" >/dev/null 2>&1
exit 0
