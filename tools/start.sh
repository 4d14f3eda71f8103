#!/usr/bin/env bash
# Sets up what is missing, builds drovik and starts it in the given project directory
# (default: the current one). Without backend settings it runs against a local emulator of
# the identity service (the "local mode" of the README): started here when none runs, and
# left running for the next start, as development emulators usually are.
# `tools/start.sh --help` shows how to call it.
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

usage() {
  cat <<'USAGE'
Usage: tools/start.sh [PROJECT]        set up, build and start drovik in PROJECT (default: here)
       tools/start.sh --stop-backend   stop the local emulator, saving its accounts
       tools/start.sh --help           show this
The binary is build/src/app/drovik. Without backend settings drovik runs against a local
identity emulator, which this starts and leaves running for the next start.
USAGE
}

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

# A line on standard error from the emulator's start-up, which runs beside the build: on a
# terminal it first clears the build's progress line, which ninja rewrites in place, so that
# the two do not share a line.
tell() {
  if [ -t 2 ]; then printf '\r\033[K' >&2; fi
  echo "drovik: $*" >&2
}

# Configuring again costs a second each start; ninja configures again by itself when a
# CMakeLists.txt changed. The first build takes minutes: its progress shows on the terminal
# (on standard error, as every other line of this script), where it stays above drovik's
# full screen; an up-to-date build says nothing.
build() {
  [ -f "$root/build/build.ninja" ] \
    || cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  local plan
  plan=$(cmake --build "$root/build" --target drovik -- -n 2>&1) || true
  [[ "$plan" == *"ninja: no work to do."* ]] && return 0
  echo "drovik: building $binary (the first build takes several minutes)" >&2
  NINJA_STATUS="drovik: building [%f/%t] " cmake --build "$root/build" --target drovik -j "$(nproc)" >&2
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

# Whether the last download of the document emulator failed, less than a day ago, with the
# Java installed now.
firestore_download_failed() {  # state
  local failed=$1/firestore-unavailable java
  java=$(command -v java) || return 1
  java=$(readlink -f "$java")
  [ -n "$(find "$failed" -mmin "-$FIRESTORE_RETRY_MINUTES" 2>/dev/null)" ] && [ "$(cat "$failed")" = "$java" ]
}

# Whether the document emulator can run: it needs Java and a one-time download, which is not
# tried again at every start once it failed.
firestore_possible() {  # state
  local failed=$1/firestore-unavailable java
  java=$(command -v java) || return 1
  java=$(readlink -f "$java")
  firestore_download_failed "$1" && return 1
  if firebase setup:emulators:firestore >"$1/setup.log" 2>&1; then
    rm -f "$failed"
    return 0
  fi
  echo "$java" > "$failed"
  return 1
}

launch_emulator() {  # state, the emulators to run; prints the pid
  local state=$1 only=$2
  recover_saved_accounts "$state"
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

# The status of start_local_backend when it said already that documents are unavailable.
SAID_DOCUMENTS_UNAVAILABLE=3

# Makes sure the local emulator runs: reuses a running one, waits for one that is starting,
# or starts one. Under a lock, so two starts at once share one emulator; an emulator that
# never answers is stopped again rather than left running unseen.
start_local_backend() {
  local state
  state=$(state_dir)
  (
    flock 9
    answers "$AUTH_PORT" authEmulator && exit 0
    said=0
    pid=$(our_emulator "$state") || {
      tell "starting the local identity emulator; it keeps running for the next start (tools/start.sh --stop-backend stops it)"
      only=auth,firestore
      firestore_possible "$state" || {
        # Said while the build runs, this stays in view above its progress line; said after
        # it, drovik's full screen would cover it at once.
        only=auth
        say_documents_unavailable "$state"
        said=$SAID_DOCUMENTS_UNAVAILABLE
      }
      pid=$(launch_emulator "$state" "$only")
      echo "$pid" > "$state/emulator.pid"
    }
    for _ in $(seq 1 $((START_SECONDS * 10))); do
      answers "$AUTH_PORT" authEmulator && exit "$said"
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    tell "the local identity emulator did not start; see $state/emulator.log"
    stop_emulator_group "$pid"
    rm -f "$state/emulator.pid"
  ) 9>"$state/lock"
}

# Why the document emulator does not answer, in the user's terms.
firestore_missing_reason() {  # state
  local pid
  if ! command -v java >/dev/null; then
    echo "it needs Java, which is not installed"
  elif firestore_download_failed "$1"; then
    echo "its one-time download failed, see $1/setup.log; it is tried again at a start a day later"
  elif ! pid=$(our_emulator "$1"); then
    echo "the running emulator belongs to another program, which started it without documents"
  elif ! grep -qa firestore "/proc/$pid/cmdline"; then
    echo "the running emulator was started without it; tools/start.sh --stop-backend and a new start add it"
  else
    echo "it did not start, see $1/emulator.log"
  fi
}

say_documents_unavailable() {  # state
  tell "the local document emulator cannot run here ($(firestore_missing_reason "$1")): feedback and user documents are unavailable"
}

# Waits while our emulator's document emulator starts: the identity emulator answers first.
wait_for_documents() {
  local pid _
  pid=$(our_emulator "$(state_dir)") && grep -qa firestore "/proc/$pid/cmdline" || return 0
  for _ in $(seq 1 $((START_SECONDS * 10))); do
    answers "$FIRESTORE_PORT" Ok && return 0
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
}

use_local_backend() {  # whether the warning about documents was said already
  if ! answers "$AUTH_PORT" authEmulator; then return 0; fi
  export FIREBASE_AUTH_EMULATOR_HOST=127.0.0.1:$AUTH_PORT
  wait_for_documents
  if answers "$FIRESTORE_PORT" Ok; then
    export FIRESTORE_EMULATOR_HOST=127.0.0.1:$FIRESTORE_PORT
  elif [ "$1" = no ]; then
    say_documents_unavailable "$(state_dir)"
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
  case "${1:-}" in
  --help | -h)
    [ $# = 1 ] || { usage >&2; return 2; }
    usage
    return
    ;;
  --stop-backend)
    [ $# = 1 ] || { usage >&2; return 2; }
    stop_local_backend
    return
    ;;
  -*)
    echo "drovik: unknown option '$1'" >&2
    usage >&2
    return 2
    ;;
  esac
  [ $# -le 1 ] || { usage >&2; return 2; }
  local project starting status=0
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
    wait "$starting" || status=$?
    if [ "$status" = "$SAID_DOCUMENTS_UNAVAILABLE" ]; then use_local_backend yes; else use_local_backend no; fi
  fi
  cd "$project"
  exec "$binary"
}

# Sourced (by the tests), only the functions above are wanted.
if (return 0 2>/dev/null); then return 0; fi
main "$@"
