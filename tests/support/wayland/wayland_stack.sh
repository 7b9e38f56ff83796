#!/usr/bin/env bash
# A headless Wayland desktop for the wayland test tier: mutter 43 without a GPU
# (virtual monitors, XWayland), PipeWire and WirePlumber, the permission store,
# GNOME's portal backend and xdg-desktop-portal, on a private session bus.
#
#   wayland_stack.sh DIR [WxH ...]
#
# DIR (made afresh; it must not hold a running stack) receives the stack's
# runtime folder, its data, configuration and cache folders and the logs of
# every process. Each WxH is one virtual monitor (default: one of 1920x1080).
# Every program is started in order and waited for by its bus name (or its
# socket), with a bound. Once all are up, the script writes DIR/env, one
# NAME=value a line, with what a client of the stack needs:
#   XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY XDG_SESSION_TYPE
#   XDG_CURRENT_DESKTOP DISPLAY XAUTHORITY (XWayland's display and cookie)
#   ZAVO_WAYLAND_MONITORS (the WxH list, comma-separated) ZAVO_WAYLAND_LOGS (the log folder)
#   ZAVO_WAYLAND_{BUS,PIPEWIRE,WIREPLUMBER,MUTTER,PERMISSION_STORE,PORTAL_GNOME,PORTAL}_PID
# and prints "ready DIR/env" on standard output. It then stays until SIGTERM,
# SIGINT or SIGHUP, and stops every program it started (by PID, last started
# first) before it ends. If a program fails or does not come up in time, the
# script prints the logs on standard error, stops what it started and exits 1.
#
# Every program runs with a parent-death signal (setpriv --pdeathsig), so that
# the stack goes with this script even when the script is killed outright.
# The environment of the caller reaches the stack only in part: DISPLAY and
# WAYLAND_DISPLAY are cleared, the XDG folders replaced.
set -uo pipefail

dir=${1:?usage: wayland_stack.sh DIR [WxH ...]}
shift
monitors=("$@")
[ ${#monitors[@]} -gt 0 ] || monitors=(1920x1080)
for m in "${monitors[@]}"; do
  [[ $m =~ ^[0-9]+x[0-9]+$ ]] || { echo "wayland_stack.sh: not a monitor size: $m" >&2; exit 2; }
done

# Bounds of each wait, in tenths of a second: generous, since a loaded machine
# with two cores starts mutter's software renderer slowly.
start_bound=${ZAVO_WAYLAND_START_BOUND:-300}

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
run=$dir/run
logs=$dir/log
rm -rf "$run" "$logs"
mkdir -p "$logs" "$dir/data" "$dir/config" "$dir/cache"
mkdir -m 0700 "$run"

# mutter will not start XWayland unless /tmp/.X11-unix is world-writable and
# sticky, as it is on a desktop.
mkdir -p /tmp/.X11-unix 2>/dev/null && chmod 1777 /tmp/.X11-unix 2>/dev/null
if [ "$(stat -c %a /tmp/.X11-unix 2>/dev/null)" != 1777 ]; then
  echo "wayland_stack.sh: /tmp/.X11-unix is not mode 1777, so mutter cannot start XWayland" >&2
  exit 1
fi

# A bus with no service activation: nothing starts behind the tests' back.
cat >"$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$run/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF

export XDG_RUNTIME_DIR=$run
export DBUS_SESSION_BUS_ADDRESS=unix:path=$run/bus
export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME
export XDG_DATA_HOME=$dir/data XDG_CONFIG_HOME=$dir/config XDG_CACHE_HOME=$dir/cache
export GSETTINGS_BACKEND=memory LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1 GDK_BACKEND=wayland
unset DISPLAY WAYLAND_DISPLAY XAUTHORITY PULSE_SERVER PULSE_RUNTIME_PATH

names=()   # started programs, in order
declare -A pid_of

stop_all() {
  local i name pid
  for ((i = ${#names[@]} - 1; i >= 0; i--)); do
    name=${names[$i]}
    pid=${pid_of[$name]}
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  names=()
}

print_logs() {
  local f
  for f in "$logs"/*.log; do
    [ -s "$f" ] || continue
    echo "----- $(basename "$f")" >&2
    tail -n 60 "$f" >&2
  done
}

fail() {
  echo "wayland_stack.sh: $*" >&2
  print_logs
  stop_all
  exit 1
}

start() {  # start NAME PROGRAM ARGS...
  local name=$1
  shift
  setpriv --pdeathsig SIGKILL "$@" >"$logs/$name.log" 2>&1 </dev/null &
  pid_of[$name]=$!
  names+=("$name")
}

# wait_until NAME COMMAND...: until COMMAND succeeds, while NAME runs.
wait_until() {
  local name=$1
  shift
  local n=$start_bound
  until "$@" >/dev/null 2>&1; do
    kill -0 "${pid_of[$name]}" 2>/dev/null || fail "$name ended while it started"
    n=$((n - 1))
    [ $n -gt 0 ] || fail "$name did not come up within $((start_bound / 10)) s"
    sleep 0.1
  done
}

has_name() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "$1" 2>/dev/null | grep -q true
}

# The session manager's client is in the PipeWire graph once WirePlumber runs.
wireplumber_up() { pw-cli ls Client 2>/dev/null | grep -q '"WirePlumber"'; }

xwayland_up() { DISPLAY=$display XAUTHORITY=$xauth xdpyinfo >/dev/null 2>&1; }

trap 'fail "interrupted while it started"' TERM INT HUP

start bus dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile
wait_until bus test -S "$run/bus"
wait_until bus has_name org.freedesktop.DBus

start pipewire pipewire
wait_until pipewire test -S "$run/pipewire-0"
start wireplumber wireplumber
wait_until wireplumber wireplumber_up

mutter_args=(--headless --wayland --wayland-display=wayland-0)
for m in "${monitors[@]}"; do mutter_args+=(--virtual-monitor "$m"); done
start mutter mutter "${mutter_args[@]}"
wait_until mutter has_name org.gnome.Mutter.ScreenCast
wait_until mutter has_name org.gnome.Mutter.RemoteDesktop

# XWayland: mutter names the display in its log and writes the cookie into
# the runtime folder; the first X client starts the server.
display=""
xauth=""
find_x() {
  display=$(sed -n 's/.*Using public X11 display \(:[0-9]*\).*/\1/p' "$logs/mutter.log" | head -n 1)
  xauth=$(ls "$run"/.mutter-Xwaylandauth.* 2>/dev/null | head -n 1)
  [ -n "$display" ] && [ -n "$xauth" ]
}
wait_until mutter find_x
wait_until mutter xwayland_up

start permission-store /usr/libexec/xdg-permission-store
wait_until permission-store has_name org.freedesktop.impl.portal.PermissionStore
start portal-gnome /usr/libexec/xdg-desktop-portal-gnome
wait_until portal-gnome has_name org.freedesktop.impl.portal.desktop.gnome
start portal /usr/libexec/xdg-desktop-portal
wait_until portal has_name org.freedesktop.portal.Desktop

{
  echo "XDG_RUNTIME_DIR=$run"
  echo "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS"
  echo "WAYLAND_DISPLAY=wayland-0"
  echo "XDG_SESSION_TYPE=wayland"
  echo "XDG_CURRENT_DESKTOP=GNOME"
  echo "DISPLAY=$display"
  echo "XAUTHORITY=$xauth"
  (IFS=,; echo "ZAVO_WAYLAND_MONITORS=${monitors[*]}")
  echo "ZAVO_WAYLAND_LOGS=$logs"
  for name in "${names[@]}"; do
    key=${name^^}
    echo "ZAVO_WAYLAND_${key//-/_}_PID=${pid_of[$name]}"
  done
} >"$dir/env.tmp"
mv "$dir/env.tmp" "$dir/env"

stopping=""
trap 'stopping=1' TERM INT HUP
echo "ready $dir/env"
# Stays until asked to stop; a signal ends the sleep's wait at once.
while [ -z "$stopping" ]; do
  sleep 1 &
  wait $! 2>/dev/null
done
rm -f "$dir/env"
stop_all
exit 0
