#!/usr/bin/env bash
# The start command's local mode, with its own functions: the identity emulator started,
# reused while it runs, its accounts kept in the state directory across restarts (even when
# another emulator of the same demo project comes and goes meanwhile), stopped at the end,
# and one line when the document emulator cannot run.
# Usage: local_mode_e2e.sh START_SH TEST_EMULATOR_SH
set -euo pipefail
start_sh=$(realpath "$1")
test_emulator_sh=$(realpath "$2")
work=$(mktemp -d)
other="$work/other-emulator"
finish() {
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
trap finish EXIT
AUTH_PORT=$(free_port) FIRESTORE_PORT=$(free_port) HUB_PORT=$(free_port) LOGGING_PORT=$(free_port)
state="$XDG_STATE_HOME/drovik/emulators"
identity="http://127.0.0.1:$AUTH_PORT/identitytoolkit.googleapis.com/v1"

echo "- without backend settings the identity emulator starts, and one line says documents are unavailable"
start_local_backend 2>"$work/said"
[ -n "$emulator_pid" ] || fail "no emulator was started: $(cat "$work/said")"
[ "${FIREBASE_AUTH_EMULATOR_HOST:-}" = "127.0.0.1:$AUTH_PORT" ] || fail "FIREBASE_AUTH_EMULATOR_HOST is '${FIREBASE_AUTH_EMULATOR_HOST:-}'"
[ -z "${FIRESTORE_EMULATOR_HOST:-}" ] || fail "FIRESTORE_EMULATOR_HOST is set without a document emulator"
[ "$(wc -l < "$work/said")" = 1 ] || fail "expected one line, got: $(cat "$work/said")"
grep -q "feedback and user documents are unavailable" "$work/said" || fail "the line says: $(cat "$work/said")"

curl -sf -H 'Content-Type: application/json' "$identity/accounts:signUp?key=any" \
  -d '{"email":"kept@example.com","password":"secret-123"}' > /dev/null || fail "no account could be made"

echo "- a second start reuses the running emulator and starts nothing"
reused=$( (emulator_pid=""; start_local_backend 2>"$work/said-again"; echo "pid=$emulator_pid") )
[ "$reused" = "pid=" ] || fail "a second emulator was started"
grep -q "already running" "$work/said-again" || fail "the reuse was not said: $(cat "$work/said-again")"

echo "- another emulator of the same demo project comes and goes meanwhile"
bash "$test_emulator_sh" start "$other" > /dev/null
bash "$test_emulator_sh" stop "$other"

echo "- at the end the emulator stops and keeps its accounts"
stop_emulators
if answers "$AUTH_PORT" authEmulator; then fail "the emulator still answers after the stop"; fi
[ -f "$state/data/firebase-export-metadata.json" ] || fail "the accounts were not kept in $state/data"

echo "- the next start brings the accounts back"
start_local_backend 2>/dev/null
curl -sf -H 'Content-Type: application/json' "$identity/accounts:signInWithPassword?key=any" \
  -d '{"email":"kept@example.com","password":"secret-123","returnSecureToken":true}' > /dev/null \
  || fail "the account made before the restart is gone"
stop_emulators

echo "all local-mode checks passed"
