#!/usr/bin/env bash
# Starts xrdp (TLS security) on 127.0.0.1 and xrdp-sesman beside it, each with its own
# configuration in a work directory, and creates a throwaway Linux user for the logon.
# Prints KEY=VALUE lines: XRDP_PID, SESMAN_PID, PORT, SESMAN_PORT, USER, PASSWORD, WORKDIR.
# Stop with stop-xrdp.sh (or stop-servers.sh with the pids and userdel of the user).
#   PORT=...      port to listen on (default: a free one)
#   WORKDIR=...   directory for configuration and logs (default: a new temporary one)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
port=${PORT:-$("$here/free-port.sh")}
sesman_port=$("$here/free-port.sh")
workdir=${WORKDIR:-$(mktemp -d /tmp/torvanel-xrdp.XXXXXX)}
chmod 755 "$workdir"

user="tvrdp$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')"
password="pw-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
useradd -M -N -s /bin/sh "$user"
echo "$user:$password" | chpasswd

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=localhost" \
  -keyout "$workdir/key.pem" -out "$workdir/cert.pem" >/dev/null 2>&1

cat >"$workdir/xrdp.ini" <<INI
[Globals]
ini_version=1
fork=false
port=tcp://127.0.0.1:$port
use_vsock=false
tcp_nodelay=true
tcp_keepalive=true
security_layer=tls
crypt_level=none
certificate=$workdir/cert.pem
key_file=$workdir/key.pem
ssl_protocols=TLSv1.2, TLSv1.3
autorun=Xorg
allow_channels=true
bitmap_cache=true
bitmap_compression=true
bulk_compression=false
max_bpp=32
new_cursors=true
use_fastpath=both

[Logging]
LogFile=$workdir/xrdp.log
LogLevel=DEBUG
EnableSyslog=false

[Channels]
rdpdr=false
rdpsnd=false
drdynvc=false
cliprdr=false
rail=false
xrdpvr=false
tcutils=false

[Xorg]
name=Xorg
lib=libxup.so
username=ask
password=ask
ip=127.0.0.1
port=-1
code=20
INI

cat >"$workdir/sesman.ini" <<INI
[Globals]
ListenAddress=127.0.0.1
ListenPort=$sesman_port
EnableUserWindowManager=true
UserWindowManager=startwm.sh
DefaultWindowManager=startwm.sh
ReconnectScript=reconnectwm.sh

[Security]
AllowRootLogin=false
MaxLoginRetry=4
AlwaysGroupCheck=false

[Sessions]
X11DisplayOffset=10
MaxSessions=5
KillDisconnected=true

[Logging]
LogFile=$workdir/sesman.log
LogLevel=DEBUG
EnableSyslog=false

[Xorg]
param=/usr/lib/xorg/Xorg
INI

mkdir -p /run/xrdp/sockdir
xrdp-sesman --nodaemon --config "$workdir/sesman.ini" >"$workdir/sesman.out" 2>&1 </dev/null &
sesman=$!
xrdp --nodaemon --config "$workdir/xrdp.ini" >"$workdir/xrdp.out" 2>&1 </dev/null &
xrdp=$!
if ! "$here/wait-port.sh" "$port" "$xrdp" 15 || ! "$here/wait-port.sh" "$sesman_port" "$sesman" 15; then
  "$here/stop-servers.sh" "$xrdp" "$sesman"
  userdel "$user" >/dev/null 2>&1 || true
  cat "$workdir/xrdp.out" "$workdir/sesman.out" >&2
  exit 1
fi
echo "XRDP_PID=$xrdp"
echo "SESMAN_PID=$sesman"
echo "PORT=$port"
echo "SESMAN_PORT=$sesman_port"
echo "USER=$user"
echo "PASSWORD=$password"
echo "WORKDIR=$workdir"
