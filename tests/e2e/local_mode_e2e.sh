#!/usr/bin/env bash
# The start command's local mode, with its own functions: the identity emulator started,
# reused while it runs and stopped when the last drovik using it ends, its accounts kept in the state directory across restarts (even when
# another emulator of the same demo project comes and goes meanwhile), stopped at the end,
# and one line when the document emulator cannot run.
# Usage: local_mode_e2e.sh START_SH TEST_EMULATOR_SH
set -euo pipefail
start_sh=$(realpath "$1")
test_emulator_sh=$(realpath "$2")
work=$(mktemp -d)
other="$work/other-emulator"
second_pid=""
finish() {
  # The second drovik waits for a go that a failed check never gives.
  [ -z "$second_pid" ] || kill "$second_pid" 2>/dev/null || true
  bash "$test_emulator_sh" stop "$other" 2>/dev/null || true
  stop_emulators 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

fail() {
  echo "FAILED: $*" >&2
  tail -n 20 "$state/emulator.log" >&2 2>/dev/null || true
  exit 1
}
free_port() {
  node -e 'const s = require("net").createServer(); s.listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); });'
}

# Nothing leaves the machine: the document emulator's one-time download goes to a closed
# loopback port, so it cannot run here whether or not Java is installed.
export HOME="$work/home" XDG_STATE_HOME="$work/home/state" NO_UPDATE_NOTIFIER=1
export FIREBASE_REALTIME_URL=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost
mkdir -p "$HOME"
unset FIREBASE_AUTH_EMULATOR_HOST FIRESTORE_EMULATOR_HOST

# shellcheck source=/dev/null
source "$start_sh" "$work"
# The start sets its own exit trap; the test's clean-up, which includes it, stays in force.
start_local() {
  start_local_backend
  trap finish EXIT
}
trap finish EXIT
AUTH_PORT=$(free_port) FIRESTORE_PORT=$(free_port) HUB_PORT=$(free_port) LOGGING_PORT=$(free_port)
state="$XDG_STATE_HOME/drovik/emulators"
identity="http://127.0.0.1:$AUTH_PORT/identitytoolkit.googleapis.com/v1"

echo "- without backend settings the identity emulator starts, and one line says documents are unavailable"
start_local 2>"$work/said"
[ -n "$emulator_pid" ] || fail "no emulator was started: $(cat "$work/said")"
[ "${FIREBASE_AUTH_EMULATOR_HOST:-}" = "127.0.0.1:$AUTH_PORT" ] || fail "FIREBASE_AUTH_EMULATOR_HOST is '${FIREBASE_AUTH_EMULATOR_HOST:-}'"
[ -z "${FIRESTORE_EMULATOR_HOST:-}" ] || fail "FIRESTORE_EMULATOR_HOST is set without a document emulator"
[ "$(wc -l < "$work/said")" = 1 ] || fail "expected one line, got: $(cat "$work/said")"
grep -q "feedback and user documents are unavailable" "$work/said" || fail "the line says: $(cat "$work/said")"

curl -sf -H 'Content-Type: application/json' "$identity/accounts:signUp?key=any" \
  -d '{"email":"kept@example.com","password":"secret-123"}' > /dev/null || fail "no account could be made"

echo "- a second start reuses the running emulator and starts nothing"
# Another drovik of the user's, in a process of its own, until it is told to end.
bash -c 'source "$0" "$1"; AUTH_PORT=$2 FIRESTORE_PORT=$3 HUB_PORT=$4 LOGGING_PORT=$5
  start_local_backend 2>"$1/said-again"; echo "pid=$emulator_pid" > "$1/second-started"
  while [ ! -e "$1/second-go" ]; do sleep 0.1; done
  stop_emulators; touch "$1/second-ended"' \
  "$start_sh" "$work" "$AUTH_PORT" "$FIRESTORE_PORT" "$HUB_PORT" "$LOGGING_PORT" &
second_pid=$!
for _ in $(seq 1 100); do [ -s "$work/second-started" ] && break; sleep 0.1; done
[ "$(cat "$work/second-started" 2>/dev/null)" = "pid=" ] || fail "a second emulator was started"
grep -q "already running" "$work/said-again" || fail "the reuse was not said: $(cat "$work/said-again")"

echo "- another emulator of the same demo project comes and goes meanwhile"
bash "$test_emulator_sh" start "$other" > /dev/null
bash "$test_emulator_sh" stop "$other"

echo "- the drovik that started the emulator ends first: the other one still has it"
stop_emulators
answers "$AUTH_PORT" authEmulator || fail "the emulator was stopped under the drovik still using it"

echo "- when the last one ends the emulator stops and keeps its accounts"
touch "$work/second-go"
for _ in $(seq 1 300); do [ -e "$work/second-ended" ] && break; sleep 0.1; done
[ -e "$work/second-ended" ] || fail "the second drovik's end never finished"
if answers "$AUTH_PORT" authEmulator; then fail "the emulator still answers after the last drovik ended"; fi
[ -f "$state/data/firebase-export-metadata.json" ] || fail "the accounts were not kept in $state/data"

echo "- the next start brings the accounts back"
start_local 2>/dev/null
curl -sf -H 'Content-Type: application/json' "$identity/accounts:signInWithPassword?key=any" \
  -d '{"email":"kept@example.com","password":"secret-123","returnSecureToken":true}' > /dev/null \
  || fail "the account made before the restart is gone"
stop_emulators

echo "all local-mode checks passed"
