#!/usr/bin/env bash
# The start command's local mode, with the real binary in tmux panes: two starts at once share
# one identity emulator and both can sign in; the emulator outlives drovik, and a later start
# reuses it, or waits for it while it starts; its accounts are saved while it runs (a reboot
# keeps them) and at `--stop-backend` (even when another emulator of the same demo project came
# and went meanwhile), and come back at the next start; a failed download of the document
# emulator is not tried again at every start.
# Usage: local_mode_e2e.sh START_SH DROVIK TEST_EMULATOR_SH
set -euo pipefail
start_sh=$(realpath "$1")
drovik=$(realpath "$2")
test_emulator_sh=$(realpath "$3")
work=$(cd "$(mktemp -d)" && pwd -P)  # as the emulator's working directory reads in /proc
server="drovik-local-e2e-$$"
other="$work/other-emulator"
wait_seconds=10
# The emulator's start-up, on a loaded machine.
emulator_seconds=150

state="$work/home/state/drovik/emulators"
emulator_pid() { cat "$state/emulator.pid" 2>/dev/null || true; }
our_emulators() {
  local p
  for p in $(pgrep -x node); do
    grep -qa "emulators:start" "/proc/$p/cmdline" 2>/dev/null && [ "$(readlink "/proc/$p/cwd")" = "$state" ] && echo "$p"
  done
  return 0
}
finish() {
  tmux -L "$server" kill-server 2>/dev/null || true
  bash "$test_emulator_sh" stop "$other" 2>/dev/null || true
  # Every emulator in the test's state directory, also one a faulty start lost track of.
  local pid
  for pid in $(our_emulators); do kill -KILL -- "-$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap finish EXIT

mkdir -p "$work/home" "$work/project"
# shellcheck source=tmux_session.sh
source "$(dirname "${BASH_SOURCE[0]}")/tmux_session.sh"
tmux_config
emulator_fail() {
  echo "---- emulator log ----" >&2
  tail -n 20 "$state/emulator.log" >&2 2>/dev/null || true
  fail "$@"
}
# shellcheck source=../support/free_port.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/free_port.sh"
auth_port=$(free_port) firestore_port=$(free_port) hub_port=$(free_port) logging_port=$(free_port)
identity="http://127.0.0.1:$auth_port/identitytoolkit.googleapis.com/v1"

# The start command itself, with the test's ports and the binary already built: setting up
# and building are not under test here.
cat > "$work/start.sh" <<SCRIPT
source '$start_sh'
AUTH_PORT=$auth_port FIRESTORE_PORT=$firestore_port HUB_PORT=$hub_port LOGGING_PORT=$logging_port
SAVE_SECONDS=\${E2E_SAVE_SECONDS:-3600} binary='$drovik'
set_up() { :; }
build() { :; }
main "\$@"
SCRIPT

# Nothing leaves the machine: the document emulator's one-time download goes to a closed
# loopback port, so it cannot run here whether or not Java is installed.
cat > "$work/env.sh" <<ENV
export HOME='$work/home' XDG_STATE_HOME='$work/home/state' XDG_CONFIG_HOME='$work/home/config'
export DROVIK_LOG_FILE='$work/home/drovik.log' DROVIK_GA_MEASUREMENT_ID= DROVIK_GA_API_SECRET=
export DROVIK_PACKAGE_INDEX_URL=http://127.0.0.1:9/pypi/drovik/json BROWSER=true NO_UPDATE_NOTIFIER=1
export FIREBASE_REALTIME_URL=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9
export no_proxy=127.0.0.1,localhost NO_PROXY=127.0.0.1,localhost
cd '$work/project'
PS1='ready> '
ENV
# shellcheck source=/dev/null
source "$work/env.sh"
cd "$work"
# shellcheck source=/dev/null
source "$start_sh"  # its answers()

shell="env -i PATH=$PATH TERM=tmux-256color bash --norc --noprofile"
t new-session -d -s e2e -n first -x 160 -y 40 "$shell"
t new-window -d -t "=e2e:" -n second "$shell"
# The helpers of tmux_session.sh read the active window; these read a named one.
pane_shows() { t capture-pane -p -t "=e2e:$1" | grep -F -- "$2" > /dev/null; }
wait_pane() {  # window text seconds
  local _
  for _ in $(seq 1 $(($3 * 20))); do
    if pane_shows "$1" "$2"; then return 0; fi
    sleep 0.05
  done
  echo "---- screen of $1 ----" >&2
  t capture-pane -p -t "=e2e:$1" >&2 || true
  emulator_fail "\"$2\" never appeared in $1"
}
pane_keys() { local w=$1; shift; t send-keys -t "=e2e:$w" "$@"; }
start_in() {  # window, then extra environment
  local w=$1; shift
  pane_keys "$w" "clear; $* bash '$work/start.sh' 2> '$work/said-$w'; echo DROVIK-ENDED-$w status=\$?" Enter
}
# Sign-in works: /login offers its page instead of saying sign-in is not configured.
check_sign_in() {  # window
  wait_pane "$1" "Use Ctrl+Enter or Ctrl+S to submit multi-line inputs." "$emulator_seconds"
  if pane_shows "$1" "Sign-in is not configured"; then emulator_fail "$1 runs without sign-in: $(cat "$work/said-$1")"; fi
  pane_keys "$1" -l "/login"
  pane_keys "$1" Enter
  wait_pane "$1" "If the login page didn't automatically open, please visit: http://localhost:" "$wait_seconds"
}
quit() {  # window
  pane_keys "$1" C-q
  wait_pane "$1" "DROVIK-ENDED-$1 status=0" "$wait_seconds"
}
account() {  # REST call, email
  curl -sf -H 'Content-Type: application/json' "$identity/accounts:$1?key=any" \
    -d "{\"email\":\"$2\",\"password\":\"secret-123\",\"returnSecureToken\":true}" > /dev/null
}
emulators_running() { our_emulators | wc -l; }
saved() { grep -q "\"$1\"" "$state/data/auth_export/accounts.json" 2>/dev/null; }

step "an export ended between removing the saved accounts and renaming its copy: the newest finished copy is used"
# Copies named as the emulator names them; an unfinished copy has no metadata yet.
recovery_case() {  # saved-accounts-before | expected-after
  local dir=$work/recover
  rm -rf "$dir"
  mkdir -p "$dir/firebase-export-1700000000000AbCdEf/auth_export" "$dir/firebase-export-1600000000000AbCdEf/auth_export" \
    "$dir/firebase-export-1800000000000AbCdEf/auth_export"
  echo older > "$dir/firebase-export-1600000000000AbCdEf/auth_export/accounts.json"
  echo newest > "$dir/firebase-export-1700000000000AbCdEf/auth_export/accounts.json"
  echo unfinished > "$dir/firebase-export-1800000000000AbCdEf/auth_export/accounts.json"
  touch "$dir/firebase-export-1600000000000AbCdEf/firebase-export-metadata.json" \
    "$dir/firebase-export-1700000000000AbCdEf/firebase-export-metadata.json"
  if [ "$1" != none ]; then
    mkdir -p "$dir/data/auth_export" && echo "$1" > "$dir/data/auth_export/accounts.json"
    touch "$dir/data/firebase-export-metadata.json"
  fi
  recover_saved_accounts "$dir"
  [ "$(cat "$dir/data/auth_export/accounts.json")" = "$2" ] || fail "saved '$1': the accounts are '$(cat "$dir/data/auth_export/accounts.json")', not '$2'"
  if compgen -G "$dir/firebase-export-*" > /dev/null; then fail "saved '$1': copies were left: $(ls "$dir")"; fi
}
recovery_case none newest
recovery_case saved saved

for w in first second; do
  pane_keys "$w" "source '$work/env.sh'; clear" Enter
  wait_pane "$w" "ready>" "$wait_seconds"
done

step "two starts at once share one emulator, and both can sign in"
start_in first "E2E_SAVE_SECONDS=1 DROVIK_LOCAL_PORT=$(free_port)"
start_in second "E2E_SAVE_SECONDS=1 DROVIK_LOCAL_PORT=$(free_port)"
check_sign_in first
check_sign_in second
[ "$(emulators_running)" = 1 ] || emulator_fail "$(emulators_running) emulators run"
first_emulator=$(emulator_pid)
[ "$(cat "$work/said-first" "$work/said-second" | grep -c "starting the local identity emulator")" = 1 ] \
  || fail "not exactly one start started the emulator: $(cat "$work/said-first" "$work/said-second")"
# Once each: said while the emulator starts, the line is not said again before drovik.
if command -v java > /dev/null; then missing="its one-time download failed"; else missing="it needs Java"; fi
for w in first second; do
  [ "$(grep -c "cannot run here ($missing.*: feedback and user documents are unavailable" "$work/said-$w")" = 1 ] \
    || fail "$w did not say once that documents are unavailable because $missing: $(cat "$work/said-$w")"
done
account signUp kept@example.com || emulator_fail "no account could be made"
quit first
quit second

step "the emulator outlives drovik, and a later start reuses it"
answers "$auth_port" authEmulator || emulator_fail "the emulator stopped with drovik"
rm -f "$state/setup.log"
start_in first "DROVIK_LOCAL_PORT=$(free_port)"
check_sign_in first
[ "$(emulator_pid)" = "$first_emulator" ] || fail "a second emulator was started"
if grep -q "starting" "$work/said-first"; then fail "the later start said: $(cat "$work/said-first")"; fi
quit first

step "while it runs its accounts are saved, so a reboot keeps them"
for _ in $(seq 1 200); do saved kept@example.com && break; sleep 0.1; done
saved kept@example.com || emulator_fail "the account was not saved while the emulator ran"
kill -KILL -- "-$first_emulator"
for _ in $(seq 1 50); do answers "$auth_port" authEmulator || break; sleep 0.1; done

step "a start ended while the emulator starts leaves it to the next start, which waits for it"
start_in first "DROVIK_LOCAL_PORT=$(free_port)"
for _ in $(seq 1 200); do [ -n "$(emulator_pid)" ] && [ "$(emulator_pid)" != "$first_emulator" ] && break; sleep 0.05; done
second_emulator=$(emulator_pid)
[ "$second_emulator" != "$first_emulator" ] || fail "no new emulator was started"
answers "$auth_port" authEmulator && fail "the emulator answered already: the wait below proves nothing"
t kill-window -t "=e2e:first"  # its terminal closes
start_in second "DROVIK_LOCAL_PORT=$(free_port)"
check_sign_in second
[ "$(emulator_pid)" = "$second_emulator" ] || fail "the start did not wait for the emulator that was starting"
[ "$(emulators_running)" = 1 ] || emulator_fail "$(emulators_running) emulators run"

step "the accounts come back after the reboot, and the download is not tried again"
account signInWithPassword kept@example.com || emulator_fail "the account made before the reboot is gone"
[ ! -e "$state/setup.log" ] || fail "the document emulator's download was tried again"
account signUp later@example.com || emulator_fail "no account could be made"
quit second

step "another emulator of the same demo project comes and goes meanwhile"
bash "$test_emulator_sh" start "$other" > /dev/null
bash "$test_emulator_sh" stop "$other"

step "--stop-backend stops the emulator and saves its accounts"
saved later@example.com && fail "the account was saved before the stop: the check below proves nothing"
bash "$work/start.sh" --stop-backend 2> "$work/said-stop"
grep -q "the local emulator stopped" "$work/said-stop" || fail "the stop said: $(cat "$work/said-stop")"
kill -0 -- "-$second_emulator" 2>/dev/null && emulator_fail "the emulator's processes still run"
answers "$auth_port" authEmulator && emulator_fail "the emulator still answers"
saved later@example.com || emulator_fail "the accounts were not saved at the stop"
saved kept@example.com || emulator_fail "the earlier account was lost at the stop"
bash "$work/start.sh" --stop-backend 2> "$work/said-stop"
grep -q "no local emulator runs" "$work/said-stop" || fail "a second stop said: $(cat "$work/said-stop")"

echo "all local-mode checks passed"
