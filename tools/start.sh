#!/usr/bin/env bash
# Sets up what is missing, builds drovik and starts it in the given project directory
# (default: the current one). Without backend settings it runs against local emulators of
# the identity and document services (the "local mode" of the README), started here and
# stopped again when drovik exits.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
project=$(cd "${1:-.}" && pwd)

AUTH_PORT=9099
FIRESTORE_PORT=8080
PROJECT=demo-drovik

backend_configured() {
  local name
  for name in API_KEY AUTH_DOMAIN PROJECT_ID STORAGE_BUCKET MESSAGING_SENDER_ID APP_ID MEASUREMENT_ID; do
    name=DROVIK_FIREBASE_$name
    [ -n "${!name:-}" ] && return 0
  done
  [ -n "${FIREBASE_AUTH_EMULATOR_HOST:-}" ] && return 0  # the user's own emulator
  local file=${DROVIK_BACKEND_CONFIG:-${XDG_CONFIG_HOME:-$HOME/.config}/drovik/backend.yaml}
  [ -e "$file" ]
}

# Whether an emulator answers on the port: both answer GET / with a short text of their own.
answers() {  # port, expected text
  local reply
  reply=$( (exec 3<>"/dev/tcp/127.0.0.1/$1" && printf 'GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3 && timeout 2 cat <&3) 2>/dev/null) || return 1
  [[ "$reply" == *"$2"* ]]
}

emulator_pid=""
stop_emulators() {
  [ -n "$emulator_pid" ] || return 0
  # SIGINT lets the emulator export its accounts before it ends.
  kill -INT -- "-$emulator_pid" 2>/dev/null || true
  local _
  for _ in $(seq 1 150); do kill -0 -- "-$emulator_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$emulator_pid" 2>/dev/null || true
  emulator_pid=""
}

start_local_backend() {
  local state=${XDG_STATE_HOME:-$HOME/.local/state}/drovik/emulators
  mkdir -p "$state"
  local only=auth firestore=no
  if answers "$AUTH_PORT" authEmulator; then
    echo "drovik: using the identity emulator already running on 127.0.0.1:$AUTH_PORT" >&2
    answers "$FIRESTORE_PORT" Ok && firestore=yes
  else
    if command -v java >/dev/null && firebase setup:emulators:firestore >"$state/setup.log" 2>&1; then
      only=auth,firestore firestore=yes
    fi
    cat > "$state/firebase.json" <<JSON
{"emulators": {"auth": {"host": "127.0.0.1", "port": $AUTH_PORT},
 "firestore": {"host": "127.0.0.1", "port": $FIRESTORE_PORT}, "ui": {"enabled": false}}}
JSON
    # Accounts are kept across restarts, so a saved sign-in still works next time.
    local import=()
    [ -f "$state/data/firebase-export-metadata.json" ] && import=(--import "$state/data")
    (cd "$state" && exec setsid firebase emulators:start --only "$only" --project "$PROJECT" "${import[@]}" \
      --export-on-exit "$state/data" >"$state/emulator.log" 2>&1) &
    emulator_pid=$!
    trap stop_emulators EXIT
    local _
    for _ in $(seq 1 600); do
      answers "$AUTH_PORT" authEmulator && break
      kill -0 "$emulator_pid" 2>/dev/null || break
      sleep 0.1
    done
    if ! answers "$AUTH_PORT" authEmulator; then
      echo "drovik: the local identity emulator did not start; see $state/emulator.log" >&2
      stop_emulators
      return 0
    fi
  fi
  export FIREBASE_AUTH_EMULATOR_HOST=127.0.0.1:$AUTH_PORT
  if [ "$firestore" = yes ]; then
    export FIRESTORE_EMULATOR_HOST=127.0.0.1:$FIRESTORE_PORT
  else
    echo "drovik: the local document emulator cannot run here (it needs Java and a one-time download): feedback and user documents are unavailable" >&2
  fi
}

if backend_configured; then
  "$root/tools/setup.sh"
else
  "$root/tools/setup.sh" --local-backend
fi
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target drovik -j "$(nproc)" >/dev/null
backend_configured || start_local_backend
cd "$project"
if [ -z "$emulator_pid" ]; then exec "$root/build/src/app/drovik"; fi
status=0
"$root/build/src/app/drovik" || status=$?
stop_emulators
exit "$status"
