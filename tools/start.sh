#!/usr/bin/env bash
# Sets up what is missing, builds drovik and starts it in the given project directory
# (default: the current one). Without backend settings it runs against a local emulator of
# the identity service (the "local mode" of the README): started here when none runs, and
# left running for the next start, as development emulators usually are.
#   tools/start.sh [PROJECT]        start drovik
#   tools/start.sh --stop-backend   stop the local emulator, saving its accounts
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

AUTH_PORT=9099
FIRESTORE_PORT=8080
HUB_PORT=4400
LOGGING_PORT=4500
PROJECT=demo-drovik
# While the emulator runs its accounts are saved this often when they changed, so a reboot
# (which ends it without the save at stop) loses at most this much.
SAVE_SECONDS=10
# The emulator takes about 20 s to start; a slow machine gets more.
START_SECONDS=120
# A failed one-time download of the document emulator is not tried again for this long.
FIRESTORE_RETRY_MINUTES=1440
binary=$root/build/src/app/drovik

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

set_up() { "$root/tools/setup.sh" "$@"; }

# Configuring again costs a second each start; ninja configures again by itself when a
# CMakeLists.txt changed.
build() {
  [ -f "$root/build/build.ninja" ] \
    || cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$root/build" --target drovik -j "$(nproc)" >/dev/null
}

# The state directory, as the emulator's working directory reads in /proc.
state_dir() {
  local dir=${XDG_STATE_HOME:-$HOME/.local/state}/drovik/emulators
  mkdir -p "$dir" && (cd "$dir" && pwd -P)
}

# One HTTP/1.0 exchange on loopback, without curl (a plain install lacks it); the whole
# reply, headers included, on stdout.
http() {  # seconds port method path [body]
  local body=${5:-}
  (exec 3<>"/dev/tcp/127.0.0.1/$2" \
    && LC_ALL=C printf '%s %s HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Bearer owner\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s' \
      "$3" "$4" "${#body}" "$body" >&3 \
    && timeout "$1" cat <&3) 2>/dev/null
}

# Whether an emulator answers on the port: both answer GET / with a short text of their own.
answers() {  # port, expected text
  local reply
  reply=$(http 2 "$1" GET /) || return 1
  [[ "$reply" == *"$2"* ]]
}

# The emulator a start launched in this state directory, if it still runs: a stale pid may
# belong to anything by now.
our_emulator() {  # state
  local pid
  pid=$(cat "$1/emulator.pid" 2>/dev/null) || return 1
  [ -n "$pid" ] && grep -qa "emulators:start" "/proc/$pid/cmdline" 2>/dev/null \
    && [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$1" ] && echo "$pid"
}

# SIGINT lets the emulator save its accounts before it ends; then the rest of its process
# group (the saver, which ignores SIGINT as a background job) goes.
stop_emulator_group() {  # pid
  kill -INT -- "-$1" 2>/dev/null || true
  local _
  for _ in $(seq 1 300); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -TERM -- "-$1" 2>/dev/null || true
  for _ in $(seq 1 20); do kill -0 -- "-$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$1" 2>/dev/null || true
}

# Runs beside the emulator, in its process group: saves the accounts whenever they changed,
# through the same export the emulator does at a clean stop.
save_accounts_periodically() {  # emulator pid, state
  local pid=$1 data=$2/data reply accounts saved="" body
  data=${data//\\/\\\\}
  body="{\"path\":\"${data//\"/\\\"}\",\"initiatedBy\":\"drovik-start\"}"
  while sleep "$SAVE_SECONDS"; do
    kill -0 "$pid" 2>/dev/null || return 0
    reply=$(http 10 "$AUTH_PORT" GET "/identitytoolkit.googleapis.com/v1/projects/$PROJECT/accounts:batchGet?maxResults=-1") \
      || continue
    # The reply's headers carry the time.
    accounts=$(sed '1,/^\r$/d' <<<"$reply" | cksum)
    [ "$accounts" != "$saved" ] || continue
    http 30 "$HUB_PORT" POST /_admin/export "$body" | head -n1 | grep -q ' 200 ' && saved=$accounts
  done
}

# The export replaces the saved accounts by renaming a finished copy over them; ended between
# the removal and the rename (a reboot), the finished copy is all there is.
recover_saved_accounts() {  # state
  local copy latest=""
  if [ ! -f "$1/data/firebase-export-metadata.json" ]; then
    # Named after the time: the last in order is the newest.
    for copy in "$1"/firebase-export-*/firebase-export-metadata.json; do [ -f "$copy" ] && latest=$copy; done
    if [ -n "$latest" ]; then
      rm -rf "$1/data"
      mv "$(dirname "$latest")" "$1/data"
    fi
  fi
  rm -rf "$1"/firebase-export-*
}

# Whether the document emulator can run: it needs Java and a one-time download, which is not
# tried again at every start once it failed.
firestore_possible() {  # state
  local failed=$1/firestore-unavailable java
  java=$(command -v java) || return 1
  java=$(readlink -f "$java")
  if [ -n "$(find "$failed" -mmin "-$FIRESTORE_RETRY_MINUTES" 2>/dev/null)" ] && [ "$(cat "$failed")" = "$java" ]; then
    return 1
  fi
  if firebase setup:emulators:firestore >"$1/setup.log" 2>&1; then
    rm -f "$failed"
    return 0
  fi
  echo "$java" > "$failed"
  return 1
}

launch_emulator() {  # state; prints the pid
  local state=$1 only=auth
  recover_saved_accounts "$state"
  firestore_possible "$state" && only=auth,firestore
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
  # A session of its own: it outlives the terminal and this start. The lock stays here.
  # shellcheck disable=SC2016 # the emulator's shell expands these
  (cd "$state" && TMPDIR="$state/tmp" exec setsid bash -c "$(declare -f http save_accounts_periodically)
    AUTH_PORT=$AUTH_PORT HUB_PORT=$HUB_PORT PROJECT=$PROJECT SAVE_SECONDS=$SAVE_SECONDS"'
    save_accounts_periodically "$$" "$1" &
    shift; exec "$@"' emulator "$state" \
    firebase emulators:start --only "$only" --project "$PROJECT" "${import[@]}" --export-on-exit "$state/data" \
    </dev/null >"$state/emulator.log" 2>&1 9>&-) &
  echo $!
}

# Makes sure the local emulator runs: reuses a running one, waits for one that is starting,
# or starts one. Under a lock, so two starts at once share one emulator; an emulator that
# never answers is stopped again rather than left running unseen.
start_local_backend() {
  local state
  state=$(state_dir)
  (
    flock 9
    answers "$AUTH_PORT" authEmulator && exit 0
    pid=$(our_emulator "$state") || {
      echo "drovik: starting the local identity emulator; it keeps running for the next start (tools/start.sh --stop-backend stops it)" >&2
      pid=$(launch_emulator "$state")
      echo "$pid" > "$state/emulator.pid"
    }
    for _ in $(seq 1 $((START_SECONDS * 10))); do
      answers "$AUTH_PORT" authEmulator && exit 0
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    echo "drovik: the local identity emulator did not start; see $state/emulator.log" >&2
    stop_emulator_group "$pid"
    rm -f "$state/emulator.pid"
  ) 9>"$state/lock"
}

use_local_backend() {
  if ! answers "$AUTH_PORT" authEmulator; then return 0; fi
  export FIREBASE_AUTH_EMULATOR_HOST=127.0.0.1:$AUTH_PORT
  if answers "$FIRESTORE_PORT" Ok; then
    export FIRESTORE_EMULATOR_HOST=127.0.0.1:$FIRESTORE_PORT
  else
    echo "drovik: the local document emulator cannot run here (it needs Java and a one-time download): feedback and user documents are unavailable" >&2
  fi
}

stop_local_backend() {
  local state pid
  state=$(state_dir)
  (
    flock 9
    if pid=$(our_emulator "$state"); then
      stop_emulator_group "$pid"
      echo "drovik: the local emulator stopped; its accounts are saved in $state/data" >&2
    else
      echo "drovik: no local emulator runs" >&2
    fi
    rm -f "$state/emulator.pid"
  ) 9>"$state/lock"
}

main() {
  if [ "${1:-}" = --stop-backend ]; then
    stop_local_backend
    return
  fi
  local project starting
  project=$(cd "${1:-.}" && pwd)
  if backend_configured; then
    set_up
    build
  else
    set_up --local-backend
    # The emulator's start-up overlaps the build.
    start_local_backend &
    starting=$!
    build
    wait "$starting" || true
    use_local_backend
  fi
  cd "$project"
  exec "$binary"
}

# Sourced (by the tests), only the functions above are wanted.
if (return 0 2>/dev/null); then return 0; fi
main "$@"
