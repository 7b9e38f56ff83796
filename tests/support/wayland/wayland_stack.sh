#!/usr/bin/env bash
# A headless Wayland desktop for the wayland test tier, in one of two forms:
# mutter 43 alone, or gnome-shell 43 (mutter's compositor with GNOME's shell,
# which also serves org.gnome.Shell.Introspect, so that the portal's dialog
# lists single windows). Either runs without a GPU (virtual monitors,
# XWayland) beside PipeWire and WirePlumber, the permission store, GNOME's
# portal backend and xdg-desktop-portal, on a private session bus.
#
#   wayland_stack.sh [--gnome-shell] DIR [WxH ...]
#
# DIR (made afresh; it must not hold a running stack) receives the stack's
# runtime folder, its data, configuration and cache folders and the logs of
# every process. Each WxH is one virtual monitor (default: one of 1920x1080).
# Every program is started in order and waited for by its bus name (or its
# socket), with a bound. Once all are up, the script writes DIR/env, one
# NAME=value a line, with what a client of the stack needs:
#   XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY XDG_SESSION_TYPE
#   XDG_CURRENT_DESKTOP DISPLAY XAUTHORITY (XWayland's display and cookie)
#   ZAVO_WAYLAND_FORM ("mutter" or "gnome-shell")
#   ZAVO_WAYLAND_MONITORS (the WxH list, comma-separated) ZAVO_WAYLAND_LOGS (the log folder)
#   ZAVO_WAYLAND_{BUS,PIPEWIRE,WIREPLUMBER,MUTTER,PERMISSION_STORE,PORTAL_GNOME,PORTAL}_PID
#   (the gnome-shell form: ZAVO_WAYLAND_{SYSTEM_BUS,GNOME_SHELL}_PID in place
#   of ZAVO_WAYLAND_MUTTER_PID)
# and prints "ready DIR/env" on standard output. It then stays until SIGTERM,
# SIGINT or SIGHUP, and stops every program it started (by PID, last started
# first) before it ends. If a program fails or does not come up in time, the
# script prints the logs on standard error, stops what it started and exits 1.
#
# Every program runs with a parent-death signal (setpriv --pdeathsig), so that
# the stack goes with this script even when the script is killed outright.
# What the compositor starts itself (XWayland, and gnome-shell's input-method
# daemon where ibus is installed) is collected by PID before the compositor
# is stopped, and stopped after it. The environment of the caller reaches the
# stack only in part: DISPLAY and WAYLAND_DISPLAY are cleared, the XDG folders
# replaced.
#
# PipeWire and WirePlumber run with private copies of their configuration
# that leave out libpipewire-module-rt: as root it would lift both daemons
# above every other program of the machine (nice -11, real-time threads).
#
# The gnome-shell form adds what the shell needs and does at start:
# - a second private dbus-daemon as its system bus, with nothing on it (the
#   shell ends at start without one: it looks for its login manager there);
# - GSettings from a key file of the stack's own (GSETTINGS_BACKEND=keyfile):
#   animations off (a maximize would leave a picture from mid-animation) and
#   no notification banners (as root the shell greets with one);
# - xdg-desktop-portal reads a folder holding GNOME's backend alone
#   (XDG_DESKTOP_PORTAL_DIR), so that a test may own the name
#   org.freedesktop.impl.portal.desktop.gtk, which the shell's
#   org.gnome.Shell.Introspect asks of its callers, without the portal
#   sending that test any request;
# - the shell starts in its Overview, which the script leaves (the shell's
#   OverviewActive property) once the shell says it has started;
# - a desktop entry for the tests' own Wayland client's app id
#   "zavo-test-client" (tests/support/wayland/colour_window), so that the shell and
#   the portal's grants know its windows by that app id.
set -uo pipefail

form=mutter
if [ "${1:-}" = --gnome-shell ]; then
  form=gnome-shell
  shift
fi
dir=${1:?usage: wayland_stack.sh [--gnome-shell] DIR [WxH ...]}
shift
monitors=("$@")
[ ${#monitors[@]} -gt 0 ] || monitors=(1920x1080)
for m in "${monitors[@]}"; do
  [[ $m =~ ^[0-9]+x[0-9]+$ ]] || { echo "wayland_stack.sh: not a monitor size: $m" >&2; exit 2; }
done

# Bounds of each wait, in tenths of a second: generous, since a loaded machine
# with two cores starts the compositor's software renderer slowly.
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
  echo "wayland_stack.sh: /tmp/.X11-unix is not mode 1777, so the compositor cannot start XWayland" >&2
  exit 1
fi

# A bus with no service activation: nothing starts behind the tests' back.
bus_config() {  # bus_config TYPE SOCKET
  cat <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>$1</type>
  <listen>unix:path=$2</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
}
bus_config session "$run/bus" >"$dir/bus.conf"

export XDG_RUNTIME_DIR=$run
export DBUS_SESSION_BUS_ADDRESS=unix:path=$run/bus
export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME
export XDG_DATA_HOME=$dir/data XDG_CONFIG_HOME=$dir/config XDG_CACHE_HOME=$dir/cache
export GSETTINGS_BACKEND=memory LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1 GDK_BACKEND=wayland
unset DISPLAY WAYLAND_DISPLAY XAUTHORITY PULSE_SERVER PULSE_RUNTIME_PATH DBUS_SYSTEM_BUS_ADDRESS \
  XDG_DESKTOP_PORTAL_DIR

# The daemons' configuration, with the real-time module renamed so that it is
# skipped (it is loaded "ifexists nofail").
for daemon in pipewire wireplumber; do
  mkdir -p "$XDG_CONFIG_HOME/$daemon"
  sed 's/name = libpipewire-module-rt$/name = libpipewire-module-rt-left-out/' \
    "/usr/share/$daemon/$daemon.conf" >"$XDG_CONFIG_HOME/$daemon/$daemon.conf"
  if grep -q 'libpipewire-module-rt\([^-]\|$\)' "$XDG_CONFIG_HOME/$daemon/$daemon.conf"; then
    echo "wayland_stack.sh: cannot leave the real-time module out of $daemon's configuration" >&2
    exit 1
  fi
done

if [ "$form" = gnome-shell ]; then
  bus_config system "$run/system_bus" >"$dir/system_bus.conf"
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$run/system_bus
  export GSETTINGS_BACKEND=keyfile
  mkdir -p "$XDG_CONFIG_HOME/glib-2.0/settings"
  cat >"$XDG_CONFIG_HOME/glib-2.0/settings/keyfile" <<EOF
[org/gnome/desktop/interface]
enable-animations=false

[org/gnome/desktop/notifications]
show-banners=false
EOF
  export XDG_DESKTOP_PORTAL_DIR=$dir/portals
  mkdir -p "$XDG_DESKTOP_PORTAL_DIR"
  cp /usr/share/xdg-desktop-portal/portals/gnome.portal "$XDG_DESKTOP_PORTAL_DIR/"
  mkdir -p "$XDG_DATA_HOME/applications"
  cat >"$XDG_DATA_HOME/applications/zavo-test-client.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Zavo test client
Exec=false
NoDisplay=true
EOF
fi

names=()   # started programs, in order
declare -A pid_of

# The PIDs of every process below PID (children first, then theirs).
descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}

stop_all() {
  local i name pid left p
  for ((i = ${#names[@]} - 1; i >= 0; i--)); do
    name=${names[$i]}
    pid=${pid_of[$name]}
    # Taken before the program goes, while they are still its own.
    left=$(descendants "$pid")
    if kill -TERM "$pid" 2>/dev/null; then
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
    for p in $left; do kill -TERM "$p" 2>/dev/null || true; done
    for p in $left; do
      for _ in $(seq 1 30); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$p" 2>/dev/null || true
    done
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

# The shell's Overview, through its own property: left once it reads false,
# asked to go otherwise.
overview_left() {
  local shell=(gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell)
  "${shell[@]}" --method org.freedesktop.DBus.Properties.Get org.gnome.Shell OverviewActive 2>/dev/null |
    grep -q false && return 0
  "${shell[@]}" --method org.freedesktop.DBus.Properties.Set org.gnome.Shell OverviewActive "<false>" >/dev/null 2>&1
  return 1
}

trap 'fail "interrupted while it started"' TERM INT HUP

start bus dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile
wait_until bus test -S "$run/bus"
wait_until bus has_name org.freedesktop.DBus
if [ "$form" = gnome-shell ]; then
  start system-bus dbus-daemon --config-file="$dir/system_bus.conf" --nofork --nopidfile
  wait_until system-bus test -S "$run/system_bus"
fi

start pipewire pipewire
wait_until pipewire test -S "$run/pipewire-0"
start wireplumber wireplumber
wait_until wireplumber wireplumber_up

compositor_args=(--headless --wayland --wayland-display=wayland-0)
for m in "${monitors[@]}"; do compositor_args+=(--virtual-monitor "$m"); done
compositor=$form
start "$compositor" "$compositor" "${compositor_args[@]}"
wait_until "$compositor" has_name org.gnome.Mutter.ScreenCast
wait_until "$compositor" has_name org.gnome.Mutter.RemoteDesktop
if [ "$form" = gnome-shell ]; then
  wait_until "$compositor" has_name org.gnome.Shell.Introspect
  # The shell says so once its start (into the Overview) is over; the
  # Overview is left only then, or the start would show it again.
  wait_until "$compositor" grep -q 'GNOME Shell started at' "$logs/$compositor.log"
  wait_until "$compositor" overview_left
fi

# XWayland: the compositor names the display in its log and writes the cookie
# into the runtime folder; the first X client starts the server.
display=""
xauth=""
find_x() {
  display=$(sed -n 's/.*Using public X11 display \(:[0-9]*\).*/\1/p' "$logs/$compositor.log" | head -n 1)
  xauth=$(ls "$run"/.mutter-Xwaylandauth.* 2>/dev/null | head -n 1)
  [ -n "$display" ] && [ -n "$xauth" ]
}
wait_until "$compositor" find_x
wait_until "$compositor" xwayland_up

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
  echo "ZAVO_WAYLAND_FORM=$form"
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
