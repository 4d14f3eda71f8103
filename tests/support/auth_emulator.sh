#!/usr/bin/env bash
# Starts or stops one identity emulator (npm firebase-tools) for the tests that need it.
#   auth_emulator.sh start DIR   starts it on free loopback ports; DIR/host then holds host:port
#   auth_emulator.sh stop DIR    stops the emulator that `start DIR` started
set -euo pipefail
action=$1
dir=$2

# shellcheck source=free_port.sh
source "$(dirname "${BASH_SOURCE[0]}")/free_port.sh"

case "$action" in
start)
  command -v firebase >/dev/null || { echo "firebase-tools is not installed: run tools/setup.sh --for-tests" >&2; exit 1; }
  "$0" stop "$dir" 2>/dev/null || true
  mkdir -p "$dir"
  auth=$(free_port) hub=$(free_port) logging=$(free_port)
  cat > "$dir/firebase.json" <<JSON
{"emulators": {"auth": {"host": "127.0.0.1", "port": $auth}, "hub": {"host": "127.0.0.1", "port": $hub},
 "logging": {"host": "127.0.0.1", "port": $logging}, "ui": {"enabled": false}}}
JSON
  rm -f "$dir/host"
  # A process group of its own, so stop ends the emulator's children with it. Tests send
  # nothing off the machine: the CLI's message-of-the-day fetch goes to a closed loopback
  # port, and the update check is off.
  export FIREBASE_REALTIME_URL=http://127.0.0.1:9 NO_UPDATE_NOTIFIER=1
  (cd "$dir" && exec setsid firebase emulators:start --only auth --project demo-drovik > "$dir/emulator.log" 2>&1) &
  echo $! > "$dir/pid"
  for _ in $(seq 1 600); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$auth") 2>/dev/null; then
      echo "127.0.0.1:$auth" > "$dir/host"
      exit 0
    fi
    kill -0 "$(cat "$dir/pid")" 2>/dev/null || break
    sleep 0.1
  done
  echo "the identity emulator did not start; its log:" >&2
  cat "$dir/emulator.log" >&2
  "$0" stop "$dir"
  exit 1
  ;;
stop)
  [ -f "$dir/pid" ] || exit 0
  pid=$(cat "$dir/pid")
  kill -TERM -- "-$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 -- "-$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$pid" 2>/dev/null || true
  rm -f "$dir/pid" "$dir/host"
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
