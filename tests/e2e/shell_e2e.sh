#!/usr/bin/env bash
# End-to-end tests of the drovik binary: it runs in a shell in a tmux pane of its own tmux
# server, keys are sent with send-keys, and the screen is read with capture-pane.
# Usage: shell_e2e.sh DROVIK FAKE_BACKEND
set -euo pipefail

# shellcheck source=tmux_session.sh
source "$(dirname "${BASH_SOURCE[0]}")/tmux_session.sh"
e2e_begin shell "$1" "$2"

mkdir -p "$work/home" "$work/project dir"

# A quit that gives up on a task says so in the log; these look only at what a run added.
log_size() { stat -c %s "$work/home/drovik.log" 2>/dev/null || echo 0; }
left_no_task_since() {  # size of the log before the quit
  ! tail -c "+$(($1 + 1))" "$work/home/drovik.log" | grep -F "did not end in time" > /dev/null
}

# The token and identity services, for the signed-in run.
start_backend

# Everything outside points nowhere: no analytics, the package index and the backend at a
# closed port (9, discard, on loopback).
cat > "$work/env.sh" <<ENV
export HOME='$work/home' XDG_STATE_HOME='$work/home/state' DROVIK_LOG_FILE='$work/home/drovik.log'
export DROVIK_GA_MEASUREMENT_ID= DROVIK_GA_API_SECRET=
export DROVIK_PACKAGE_INDEX_URL=http://127.0.0.1:9/pypi/drovik/json
export DROVIK_TOKEN_BASE_URL=http://127.0.0.1:9 DROVIK_IDENTITY_BASE_URL=http://127.0.0.1:9
export DROVIK_FIREBASE_API_KEY=e2e DROVIK_FIREBASE_AUTH_DOMAIN=e2e.example DROVIK_FIREBASE_PROJECT_ID=e2e
export DROVIK_FIREBASE_STORAGE_BUCKET=e2e DROVIK_FIREBASE_MESSAGING_SENDER_ID=e2e DROVIK_FIREBASE_APP_ID=e2e
export DROVIK_FIREBASE_MEASUREMENT_ID=e2e
cd '$work/project dir'
PS1='ready> '
ENV

# ---- Start-up errors: one line on standard error, a failing status, no full screen.
step "start-up errors"
startup_error() {  # expected-text, then env assignments
  local expected=$1 output status
  shift
  set +e
  output=$(cd "$work/project dir" && env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_STATE_HOME="$work/home/state" \
    DROVIK_LOG_FILE="$work/home/drovik.log" "$@" "$drovik" < /dev/null 2>&1 >/dev/null)
  status=$?
  set -e
  [ "$status" -ne 0 ] || fail "start-up with $* should fail"
  [ "$(printf '%s\n' "$output" | wc -l)" -eq 1 ] || fail "more than one line for $*: $output"
  case "$output" in *"$expected"*) ;; *) fail "for $*: expected \"$expected\", got: $output" ;; esac
}
firebase=(DROVIK_FIREBASE_API_KEY=e2e DROVIK_FIREBASE_AUTH_DOMAIN=e2e DROVIK_FIREBASE_PROJECT_ID=e2e
  DROVIK_FIREBASE_STORAGE_BUCKET=e2e DROVIK_FIREBASE_MESSAGING_SENDER_ID=e2e DROVIK_FIREBASE_APP_ID=e2e
  DROVIK_FIREBASE_MEASUREMENT_ID=e2e)
startup_error "DROVIK_LOCAL_PORT" DROVIK_LOCAL_PORT=not-a-port "${firebase[@]}"
startup_error "DROVIK_SUMMARISER_RATE_LIMIT_DELAY" DROVIK_SUMMARISER_RATE_LIMIT_DELAY=nan "${firebase[@]}"
startup_error "token encodings are missing" DROVIK_ENCODINGS_DIR="$work/nowhere" "${firebase[@]}"
startup_error "authDomain, projectId, storageBucket, messagingSenderId, appId and measurementId are missing" \
  DROVIK_BACKEND_CONFIG="$work/none.yaml" DROVIK_FIREBASE_API_KEY=e2e
startup_error "DROVIK_APP_CONFIG_FILE" DROVIK_APP_CONFIG_FILE=/etc/hostname "${firebase[@]}"
startup_error "DROVIK_APP_CONFIG_FILE" DROVIK_APP_CONFIG_FILE=../outside.yaml "${firebase[@]}"
startup_error "standard input is not a terminal" "${firebase[@]}"
startup_error "DROVIK_LOG_FILE must be an absolute path" DROVIK_LOG_FILE=drovik.log "${firebase[@]}"
# The shipped binary has no hidden options for tests.
set +e
output=$("$drovik" --e2e-ask-yes-no 2>&1 < /dev/null)
status=$?
set -e
[ "$status" -eq 2 ] && [ "$output" = 'drovik: unknown option "--e2e-ask-yes-no" (try --help)' ] ||
  fail "an option missing from --help was taken (status $status): $output"

t new-session -d -s e2e -x 100 -y 32 "env -i PATH=/usr/bin:/bin TERM=tmux-256color bash --norc --noprofile"
keys "source '$work/env.sh'; clear" Enter
wait_for "ready>"

step "a user configuration that is not text stops the start with one line"
printf 'login:\n  token: \xff\n' > "$work/home/.drovik.yaml"
keys "clear; '$drovik' 2> '$work/stderr'; echo DROVIK-ENDED-0 status=\$?" Enter
wait_for "DROVIK-ENDED-0 status=1"
grep -F "not UTF-8" "$work/stderr" > /dev/null || fail "no clear line for a broken configuration: $(cat "$work/stderr")"
rm "$work/home/.drovik.yaml"

step "a log that cannot be created stops the start with one line naming it and its setting"
touch "$work/not-a-folder"
keys "clear; DROVIK_LOG_FILE='$work/not-a-folder/state/drovik.log' '$drovik' 2> '$work/stderr'; echo DROVIK-ENDED-1 status=\$?" Enter
wait_for "DROVIK-ENDED-1 status=1"
[ "$(wc -l < "$work/stderr")" -eq 1 ] && grep -F "cannot create the process log $work/not-a-folder/state/drovik.log: Not a directory (set DROVIK_LOG_FILE to put it elsewhere)" "$work/stderr" > /dev/null ||
  fail "no clear line for a log that cannot be created: $(cat "$work/stderr")"

# ---- First run: signed out.
keys "stty -a > '$work/stty-before'; clear; '$drovik'; s=\$?; stty -a > '$work/stty-after'; echo DROVIK-ENDED status=\$s" Enter

step "welcome text"
wait_for "Use Ctrl+Enter or Ctrl+S to submit multi-line inputs."
for line in "Welcome to drovik!" "(Preview Release)" "Working directory: $work/project dir" \
  "Make sure the working directory above is the project root." "  2. Initialise drovik using /init" \
  "Once ready, tell drovik your goal using /goal" "Enter /help for instructions."; do
  shows "$line" || fail "welcome line missing: $line"
done

step "/help"
type_text "/help"
keys Enter
wait_for "Detailed instructions are avaiable at"
wait_for "/feedback to send us feedback."

step "an unknown command with Ctrl+S, then with Ctrl+Enter"
type_text "/nope"
keys C-s
wait_for "Command not recognised. Type '/help' for a list of commands."
screen | tail -n 3 | grep -F '/nope' > /dev/null || fail "the unknown command should stay in the box"
keys C-Enter
for i in $(seq 1 100); do [ "$(count "Command not recognised")" -ge 2 ] && break; sleep 0.05; done
[ "$(count "Command not recognised")" -ge 2 ] || fail "Ctrl+Enter did not submit"
keys BSpace BSpace BSpace BSpace BSpace

step "Enter breaks a line that is no command; Ctrl+J submits like Ctrl+Enter"
type_text "first"
keys Enter
type_text "second"
wait_for "second"
before=$(count "Command not recognised")
keys C-j
for i in $(seq 1 100); do [ "$(count "Command not recognised")" -gt "$before" ] && break; sleep 0.05; done
[ "$(count "Command not recognised")" -gt "$before" ] || fail "Ctrl+J did not submit"
keys BSpace BSpace BSpace BSpace BSpace BSpace BSpace BSpace BSpace BSpace BSpace BSpace

step "/goal while signed out"
type_text "/goal"
keys Enter
wait_for "You must be logged in before you can run the /goal command. Login using /login"

step "a paste lands in the box and submits nothing"
helps=$(count "Detailed instructions")
t set-buffer -b e2e $'/help\npasted second line'
t paste-buffer -p -b e2e -t e2e
wait_for "pasted second line"
sleep 0.3
[ "$(count "Detailed instructions")" -eq "$helps" ] || fail "the paste ran /help"

step "Ctrl+Q leaves the terminal as it was"
keys C-q
wait_for "DROVIK-ENDED status=0"
cmp -s "$work/stty-before" "$work/stty-after" || fail "terminal settings changed: $(diff "$work/stty-before" "$work/stty-after")"
[ "$(stat -c %a "$work/home/.drovik.yaml")" = 600 ] || fail "the user configuration is not owner-only"
# The encodings were checked before the log was open; the log still says so.
grep -E "info tokenizer .* checked encoding o200k_base \(199998 tokens\) in [0-9.]+ ms" "$work/home/drovik.log" > /dev/null ||
  fail "the log does not say that the encodings were checked"

# ---- Second run: signed in automatically; a goal, its yes/no question, then recalled with Up.
step "automatic sign-in, /goal and Up"
printf 'login:\n  token: e2e-token\n' > "$work/home/.drovik.yaml"
keys "clear; stty -a > '$work/stty-before-3'; DROVIK_TOKEN_BASE_URL=http://127.0.0.1:$backend_port DROVIK_IDENTITY_BASE_URL=http://127.0.0.1:$backend_port '$drovik'; s=\$?; stty -a > '$work/stty-after-3'; echo DROVIK-ENDED-3 status=\$s" Enter
wait_for "You've been successfully logged in as e2e@example.com."
type_text "/goal"
keys Enter
wait_for "Please enter your goal (Press Up-Arrow for the last goal. Ctrl+S or Ctrl+Enter to submit.)"
type_text "Speed up the start"
keys Enter
type_text "  #file(src/*.cpp)"
keys C-s
# The goal starts with the project's initialisation, which asks a yes/no question.
wait_for "drovik has not been initialised for this codebase."
wait_for "Do you want to proceed?"
step "a yes/no answer: neither another key nor Enter answers; a capital N does"
type_text "x"
keys Enter
sleep 0.2
[ "$(count "Do you want to proceed?")" -eq 1 ] || fail "a key other than y or n answered"
type_text "N"
wait_for_count "Do you want to proceed?" 2
# The question asked again is left unanswered: Ctrl+Q ends the goal there, and the next
# start recalls the goal with Up.
keys C-q
wait_for "DROVIK-ENDED-3 status=0"
keys "clear; DROVIK_TOKEN_BASE_URL=http://127.0.0.1:$backend_port DROVIK_IDENTITY_BASE_URL=http://127.0.0.1:$backend_port '$drovik'; s=\$?; stty -a > '$work/stty-after-3'; echo DROVIK-ENDED-3b status=\$s" Enter
wait_for "You've been successfully logged in as e2e@example.com."
type_text "/goal"
keys Enter
wait_for "Please enter your goal"
keys Up
wait_for "  #file(src/*.cpp)"
screen | tail -n 4 | grep -F "Speed up the start" > /dev/null || fail "Up did not recall the goal into the box"
keys C-q
wait_for "DROVIK-ENDED-3b status=0"
cmp -s "$work/stty-before-3" "$work/stty-after-3" || fail "terminal settings changed after the third run"

# ---- A run without any backend settings, with a broken user configuration and a usage-event
# collector that never answers.
step "no backend: the welcome text, then a yellow line; /login and /goal refused"
printf 'login: [unclosed\n' > "$work/home/.drovik.yaml"
unset_backend="unset DROVIK_FIREBASE_API_KEY DROVIK_FIREBASE_AUTH_DOMAIN DROVIK_FIREBASE_PROJECT_ID"
unset_backend="$unset_backend DROVIK_FIREBASE_STORAGE_BUCKET DROVIK_FIREBASE_MESSAGING_SENDER_ID DROVIK_FIREBASE_APP_ID"
unset_backend="$unset_backend DROVIK_FIREBASE_MEASUREMENT_ID"
stalled="DROVIK_GA_MEASUREMENT_ID=G-E2E DROVIK_GA_API_SECRET=e2e DROVIK_ANALYTICS_BASE_URL=http://127.0.0.1:$backend_port"
keys "clear; ($unset_backend; $stalled '$drovik'; s=\$?; date +%s%N > '$work/ended-5'; echo DROVIK-ENDED-5 status=\$s)" Enter
wait_for "Sign-in is not configured: drovik has no backend settings"
for line in "Welcome to drovik!" "Use Ctrl+Enter or Ctrl+S to submit multi-line inputs." \
  "Error loading .drovik.yaml: Invalid YAML format." ".drovik.yaml is not valid YAML: it was kept as"; do
  shows "$line" || fail "line missing: $line"
done
welcome_row=$(screen | grep -nF "Use Ctrl+Enter or Ctrl+S" | cut -d: -f1)
notice_row=$(screen | grep -nF "Sign-in is not configured" | cut -d: -f1)
[ "$notice_row" -gt "$welcome_row" ] || fail "the sign-in notice should follow the welcome text"
copies=("$work"/home/.drovik.yaml.invalid-*)
[ "${#copies[@]}" -eq 1 ] && [ -f "${copies[0]}" ] || fail "no copy of the broken configuration was kept"
[ "$(cat "${copies[0]}")" = "login: [unclosed" ] || fail "the copy does not hold the broken file"
[ "$(stat -c %a "${copies[0]}")" = 600 ] || fail "the copy is not owner-only"
type_text "/login"
keys Enter
wait_for "Sign-in is not configured: the backend settings apiKey"
type_text "/goal"
keys Enter
wait_for "You must be logged in before you can run the /goal command. Login using /login"
step "quitting with usage events stalled"
sleep 0.3
log_before=$(log_size)
quit_at=$(date +%s%N)
keys C-q
wait_for "DROVIK-ENDED-5 status=0"
quit_ms=$(( ($(cat "$work/ended-5") - quit_at) / 1000000 ))
echo "  quitting took ${quit_ms} ms"
# The launcher's grace is 300 ms, but a loaded machine (or a sanitizer build) can take several
# times that to quit; a sender that waits for its stalled transfers takes their 10 s time-out.
# Whether the quit waited out its grace for a task is the log's to say, not the clock's.
[ "$quit_ms" -lt 5000 ] || fail "quitting took ${quit_ms} ms with the usage-event collector stalled"
left_no_task_since "$log_before" || fail "quitting with the usage-event collector stalled left a task behind"

# ---- Suspend and resume: the terminal is the shell's while drovik is stopped, and drovik's
# again, keys and all, after fg.
step "Ctrl+Z suspends with the terminal as it was; fg brings drovik back with its keys"
keys "clear; stty -a > '$work/stty-before-6'" Enter
keys "'$drovik'" Enter
wait_for "Use Ctrl+Enter or Ctrl+S to submit multi-line inputs."
shell_pid=$(t display -p -t e2e '#{pane_pid}')
drovik_pid=$(pgrep -P "$shell_pid" -x drovik || true)
[ -n "$drovik_pid" ] || fail "cannot find the running drovik"
type_text "typed before suspending"
keys C-z
wait_for "Stopped"
keys "stty -a > '$work/stty-suspended-6'; echo SUSPENDED-6" Enter
wait_for "SUSPENDED-6"
cmp -s "$work/stty-before-6" "$work/stty-suspended-6" ||
  fail "terminal settings while suspended: $(diff "$work/stty-before-6" "$work/stty-suspended-6")"
keys "fg" Enter
wait_for "typed before suspending"
shows "Welcome to drovik!" || fail "the screen was not drawn again after fg"
type_text " end"
keys Home
type_text "START "
keys End
type_text " FINISH"
wait_for "START typed before suspending end FINISH"
keys C-s
wait_for "Command not recognised"

step "a SIGTSTP from elsewhere suspends the same way; a long line wraps in the box"
kill -TSTP "$drovik_pid"
for i in $(seq 1 100); do [ "$(count "Stopped")" -ge 2 ] && break; sleep 0.05; done
[ "$(count "Stopped")" -ge 2 ] || fail "SIGTSTP did not suspend"
keys "fg" Enter
wait_for "START typed before suspending end FINISH"
long=""
for i in $(seq 1 30); do long+="word$i "; done
type_text "$long"
wait_for "word30"
shows "START typed before suspending" || fail "the start of a long line left the box"
log_before=$(log_size)
keys C-q
for i in $(seq 1 100); do kill -0 "$drovik_pid" 2>/dev/null || break; sleep 0.05; done
kill -0 "$drovik_pid" 2>/dev/null && fail "Ctrl+Q did not end drovik after fg"
left_no_task_since "$log_before" || fail "Ctrl+Q after fg left a task behind"
keys "s=\$?; stty -a > '$work/stty-after-6'; echo DROVIK-ENDED-6 status=\$s" Enter
wait_for "DROVIK-ENDED-6 status=0"
cmp -s "$work/stty-before-6" "$work/stty-after-6" || fail "terminal settings changed after suspend and resume"

step "Ctrl+Z gives the shell back also when a script started drovik, as tools/start.sh does"
printf '#!/usr/bin/env bash\n"%s"\necho WRAPPER-ENDED status=$?\n' "$drovik" > "$work/wrapper.sh"
chmod +x "$work/wrapper.sh"
keys "clear; '$work/wrapper.sh'" Enter
wait_for "Use Ctrl+Enter or Ctrl+S to submit multi-line inputs."
keys C-z
wait_for "Stopped"
keys "fg" Enter
wait_for "Welcome to drovik!"
keys C-q
wait_for "WRAPPER-ENDED status=0"

# ---- Third run: a crash signal still leaves the terminal as it was.
step "a crash restores the terminal"
keys "clear; ulimit -c 0; stty -a > '$work/stty-before-4'; '$drovik'; s=\$?; stty -a > '$work/stty-after-4'; echo DROVIK-ENDED-4 status=\$s" Enter
wait_for "Use Ctrl+Enter or Ctrl+S to submit multi-line inputs."
shell_pid=$(t display -p -t e2e '#{pane_pid}')
drovik_pid=$(pgrep -P "$shell_pid" -x drovik || true)
[ -n "$drovik_pid" ] || fail "cannot find the running drovik"
kill -SEGV "$drovik_pid"
wait_for "DROVIK-ENDED-4 status=139"
cmp -s "$work/stty-before-4" "$work/stty-after-4" || fail "terminal settings changed after a crash"

echo "all end-to-end checks passed"
