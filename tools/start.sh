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
HUB_PORT=4400
LOGGING_PORT=4500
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

# Every start in local mode registers itself under $state/users; the emulator is stopped by
# whichever of them ends last, not by the one that happened to start it while another drovik
# still uses it.
emulator_pid=""  # the emulator this start launched
local_state=""   # set while this start uses the local emulators
stop_emulator_group() {  # process group of an emulator that a start launched
  # Only an emulator: a stale pid may belong to anything by now.
  grep -qa "emulators:start" "/proc/$1/cmdline" 2>/dev/null || return 0
  # SIGINT lets the emulator export its accounts before it ends.
  kill -INT -- "-$1" 2>/dev/null || true
  local _
  for _ in $(seq 1 150); do kill -0 -- "-$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$1" 2>/dev/null || true
}
stop_emulators() {
  if [ -z "$local_state" ]; then
    [ -z "$emulator_pid" ] || stop_emulator_group "$emulator_pid"
    emulator_pid=""
    return 0
  fi
  rm -f "$local_state/users/$$"
  local user
  for user in "$local_state"/users/*; do
    [ -e "$user" ] || continue
    if kill -0 "${user##*/}" 2>/dev/null; then
      emulator_pid="" local_state=""
      return 0
    fi
    rm -f "$user"
  done
  local pid
  pid=$(cat "$local_state/emulator.pid" 2>/dev/null || true)
  [ -z "$pid" ] || stop_emulator_group "$pid"
  rm -f "$local_state/emulator.pid"
  emulator_pid="" local_state=""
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
 "firestore": {"host": "127.0.0.1", "port": $FIRESTORE_PORT}, "hub": {"host": "127.0.0.1", "port": $HUB_PORT},
 "logging": {"host": "127.0.0.1", "port": $LOGGING_PORT}, "ui": {"enabled": false}}}
JSON
    # Accounts are kept across restarts, so a saved sign-in still works next time. The
    # export at exit finds its hub through a file in the temporary directory named after the
    # project, which any other emulator of the same demo project (the tests') would replace
    # or remove: this one gets a temporary directory of its own.
    local import=()
    [ -f "$state/data/firebase-export-metadata.json" ] && import=(--import "$state/data")
    mkdir -p "$state/tmp"
    (cd "$state" && TMPDIR="$state/tmp" exec setsid firebase emulators:start --only "$only" --project "$PROJECT" "${import[@]}" \
      --export-on-exit "$state/data" >"$state/emulator.log" 2>&1) &
    emulator_pid=$!
    echo "$emulator_pid" > "$state/emulator.pid"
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
      rm -f "$state/emulator.pid"
      return 0
    fi
  fi
  local_state=$state
  mkdir -p "$state/users"
  : > "$state/users/$$"
  trap stop_emulators EXIT
  export FIREBASE_AUTH_EMULATOR_HOST=127.0.0.1:$AUTH_PORT
  if [ "$firestore" = yes ]; then
    export FIRESTORE_EMULATOR_HOST=127.0.0.1:$FIRESTORE_PORT
  else
    echo "drovik: the local document emulator cannot run here (it needs Java and a one-time download): feedback and user documents are unavailable" >&2
  fi
}

# Sourced (by the tests), only the functions above are wanted.
if (return 0 2>/dev/null); then return 0; fi

if backend_configured; then
  "$root/tools/setup.sh"
else
  "$root/tools/setup.sh" --local-backend
fi
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target drovik -j "$(nproc)" >/dev/null
backend_configured || start_local_backend
cd "$project"
if [ -z "$local_state" ]; then exec "$root/build/src/app/drovik"; fi
status=0
"$root/build/src/app/drovik" || status=$?
stop_emulators
exit "$status"
