#!/usr/bin/env bash
# "/login" end to end: drovik in a tmux pane against the identity emulator, the sign-in page
# in a headless Chromium driven over WebDriver, then a restart that signs in by itself.
# Usage: login_e2e.sh DROVIK FAKE_BACKEND SIGNIN_BROWSER EMULATOR_HOST_FILE
set -euo pipefail

# shellcheck source=tmux_session.sh
source "$(dirname "${BASH_SOURCE[0]}")/tmux_session.sh"
# shellcheck source=../support/free_port.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/free_port.sh"
e2e_begin login "$1" "$2"
signin_browser=$(realpath "$3")
emulator_host=$(cat "$4")

mkdir -p "$work/home" "$work/project"

# The usage-event collector (and a closed package index, so nothing leaves the machine).
start_backend E2E_EVENTS_FILE="$work/events"
port=$(free_port)

# The browser drovik opens only notes the address; the test's own browser then signs in.
cat > "$work/browser.sh" <<SCRIPT
#!/bin/sh
printf '%s\n' "\$1" > '$work/opened-url'
SCRIPT
chmod +x "$work/browser.sh"

# No backend settings at all: the emulator host alone gives the demo project.
cat > "$work/env.sh" <<ENV
export HOME='$work/home' XDG_STATE_HOME='$work/home/state' XDG_CONFIG_HOME='$work/home/config'
export DROVIK_LOG_FILE='$work/home/drovik.log' DROVIK_LOGGING_LEVEL=debug
export DROVIK_GA_MEASUREMENT_ID=G-E2E DROVIK_GA_API_SECRET=e2e-secret DROVIK_ANALYTICS_BASE_URL=http://127.0.0.1:$backend_port
export DROVIK_PACKAGE_INDEX_URL=http://127.0.0.1:9/pypi/drovik/json
export FIREBASE_AUTH_EMULATOR_HOST=$emulator_host DROVIK_LOCAL_PORT=$port BROWSER='$work/browser.sh'
cd '$work/project'
PS1='ready> '
ENV

t new-session -d -s e2e -x 160 -y 40 "env -i PATH=/usr/bin:/bin:/usr/local/bin TERM=tmux-256color bash --norc --noprofile"
keys "source '$work/env.sh'; clear" Enter
wait_for "ready>"

step "/login prints the link, and the browser flow signs in"
keys "clear; '$drovik'; echo DROVIK-ENDED-1 status=\$?" Enter
wait_for "Use Ctrl+Enter or Ctrl+S to submit multi-line inputs."
type_text "/login"
keys Enter
wait_for "If the login page didn't automatically open, please visit: http://localhost:$port"
for _ in $(seq 1 100); do [ -s "$work/opened-url" ] && break; sleep 0.05; done
[ "$(cat "$work/opened-url" 2>/dev/null)" = "http://localhost:$port" ] || fail "the browser was not opened at the sign-in page"
env DROVIK_TEST_GAPI_STUB="$E2E_GAPI_STUB" "$signin_browser" "http://localhost:$port" || fail "the browser sign-in failed"
wait_for "You've been successfully logged in as " 20
email=$(screen | sed -n "s/.*You've been successfully logged in as \([^ ]*\)\.[[:space:]]*\$/\1/p" | head -n1)
case "$email" in *@*) ;; *) fail "no e-mail address in the confirmation: '$email'" ;; esac

step "the refresh token is stored, readable by its owner only"
for _ in $(seq 1 100); do grep -q '^  token: ' "$work/home/.drovik.yaml" 2>/dev/null && break; sleep 0.05; done
grep -q '^  token: ..*' "$work/home/.drovik.yaml" || fail "no token in the user configuration: $(cat "$work/home/.drovik.yaml")"
[ "$(stat -c %a "$work/home/.drovik.yaml")" = 600 ] || fail "the user configuration is not owner-only"
if grep -F "$(sed -n 's/^  token: //p' "$work/home/.drovik.yaml")" "$work/home/drovik.log" > /dev/null; then
  fail "the refresh token reached the log"
fi

keys C-q
wait_for "DROVIK-ENDED-1 status=0"

step "the usage event of the sign-in was sent"
grep -F '"dc_login_success"' "$work/events" > /dev/null || fail "no sign-in event: $(cat "$work/events" 2>/dev/null)"

step "a restart signs in by itself"
keys "clear; '$drovik'; echo DROVIK-ENDED-2 status=\$?" Enter
wait_for "You've been successfully logged in as $email." 20
keys C-q
wait_for "DROVIK-ENDED-2 status=0"

echo "all sign-in end-to-end checks passed"
