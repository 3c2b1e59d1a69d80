#!/usr/bin/env bash
# wait-port.sh PORT PID [SECONDS]: waits until something listens on 127.0.0.1:PORT, failing
# when PID ends first or the time (default 15 s) runs out.
port=$1 pid=$2 secs=${3:-15}
for ((i = 0; i < secs * 10; i++)); do
  kill -0 "$pid" 2>/dev/null || { echo "process $pid ended before listening on $port" >&2; exit 1; }
  if ss -Hltn "sport = :$port" 2>/dev/null | grep -q .; then exit 0; fi
  sleep 0.1
done
echo "nothing listens on port $port after ${secs}s" >&2
exit 1
