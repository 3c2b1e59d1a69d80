#!/usr/bin/env bash
# Starts xrdp (TLS security unless SECURITY_LAYER says otherwise) on 127.0.0.1 and
# xrdp-sesman beside it, each with its own configuration in a work directory, and creates a
# throwaway Linux user for the logon, with its home in the work directory. A logon of that user
# starts an X session on TigerVNC's Xvnc (local connections only) whose window-manager script
# paints a test pattern on the root window and writes the session's DISPLAY and XAUTHORITY to
# $WORKDIR/home/session.env.
# Prints KEY=VALUE lines: XRDP_PID, SESMAN_PID, PORT, SESMAN_PORT, USER, PASSWORD, WORKDIR.
# Stop with stop-xrdp.sh, which also ends the session's processes.
#   PORT=...      port to listen on (default: a free one)
#   WORKDIR=...   directory for configuration and logs (default: a new temporary one)
#   SECURITY_LAYER=...  xrdp's security_layer (default tls)
#   BACKEND=Xorg  the session on Xorg with xorgxrdp's driver instead of Xvnc
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
port=${PORT:-$("$here/free-port.sh")}
sesman_port=$("$here/free-port.sh")
backend=${BACKEND:-Xvnc}
# sesman takes the first free display from this offset on. A random one keeps it off the
# displays that other tests' X servers pick from the low numbers up, and two sesmans started
# at once off the same display; Xvnc's port (5900 plus the display) stays below the ephemeral
# ports.
display_offset=$((100 + $(od -An -N2 -tu2 /dev/urandom | tr -d ' ') % 24900))
workdir=${WORKDIR:-$(mktemp -d /tmp/torvanel-xrdp.XXXXXX)}
chmod 755 "$workdir"

user="tvrdp$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')"
password="pw-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
home="$workdir/home"
useradd -m -d "$home" -N -s /bin/sh "$user"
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
security_layer=${SECURITY_LAYER:-tls}
crypt_level=none
certificate=$workdir/cert.pem
key_file=$workdir/key.pem
ssl_protocols=TLSv1.2, TLSv1.3
autorun=$backend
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

[Xvnc]
name=Xvnc
lib=libvnc.so
username=ask
password=ask
ip=127.0.0.1
port=-1

[Xorg]
name=Xorg
lib=libxup.so
username=ask
password=ask
ip=127.0.0.1
port=-1
code=20
INI

# The session: no window manager, so a window under the pointer has the keyboard. The script
# stays until the session ends, since sesman ends the session when it returns.
cat >"$workdir/session.sh" <<'SH'
#!/bin/sh
xsetroot -mod 16 16 -fg '#1e64c8' -bg '#f0c828'
env="$HOME/session.env"
printf 'DISPLAY=%s\nXAUTHORITY=%s\n' "$DISPLAY" "${XAUTHORITY:-$HOME/.Xauthority}" >"$env.tmp"
mv "$env.tmp" "$env"
exec sleep 86400
SH
chmod 755 "$workdir/session.sh"

cat >"$workdir/sesman.ini" <<INI
[Globals]
ListenAddress=127.0.0.1
ListenPort=$sesman_port
EnableUserWindowManager=false
DefaultWindowManager=$workdir/session.sh
ReconnectScript=/bin/true

[Security]
AllowRootLogin=false
MaxLoginRetry=4
AlwaysGroupCheck=false

[Sessions]
X11DisplayOffset=$display_offset
MaxSessions=5
KillDisconnected=false

[Logging]
LogFile=$workdir/sesman.log
LogLevel=DEBUG
EnableSyslog=false

[Xvnc]
param=Xvnc
param=-nolisten
param=tcp
param=-localhost
param=-dpi
param=96

[Xorg]
param=/usr/lib/xorg/Xorg
param=-config
param=xrdp/xorg.conf
param=-noreset
param=-nolisten
param=tcp
param=-logfile
param=$workdir/home/xorg.log
INI

mkdir -p /run/xrdp/sockdir
xrdp-sesman --nodaemon --config "$workdir/sesman.ini" >"$workdir/sesman.out" 2>&1 </dev/null &
sesman=$!
# xrdp finds sesman's port in the system's sesman.ini, whatever its own configuration says:
# it runs in a mount namespace of its own where our sesman.ini stands in for that file.
unshare --mount --propagation private sh -c \
  'mount --bind "$1" /etc/xrdp/sesman.ini && exec xrdp --nodaemon --config "$2"' \
  sh "$workdir/sesman.ini" "$workdir/xrdp.ini" >"$workdir/xrdp.out" 2>&1 </dev/null &
xrdp=$!
if ! "$here/wait-port.sh" "$port" "$xrdp" 15 || ! "$here/wait-port.sh" "$sesman_port" "$sesman" 15; then
  "$here/stop-servers.sh" "$xrdp" "$sesman"
  userdel -r "$user" >/dev/null 2>&1 || true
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
