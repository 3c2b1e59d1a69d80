#!/usr/bin/env bash
# stop-servers.sh PID...: ends each process by its pid, politely first, then by force after
# 5 seconds; pids that are gone already are skipped.
for pid in "$@"; do
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true
done
for pid in "$@"; do
  [ -n "$pid" ] || continue
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
done
exit 0
