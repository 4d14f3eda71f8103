#!/usr/bin/env bash
# End-to-end test of one goal: the drovik binary in a tmux pane of its own tmux server, signed
# in automatically against a fake token service, with fake OpenAI and Gemini services on
# loopback scripted for one goal. The project is not initialised, so the goal initialises it
# first; then the selection, two questions answered with multi-line text, a proposal refused
# with feedback and then accepted, and a change set that modifies one file, creates one and
# deletes one. The fake services refuse the first request of each of the goal's four LLM steps
# with HTTP 429, which the clients' own retries must absorb.
# Usage: goal_e2e.sh DROVIK FAKE_BACKEND
set -euo pipefail

# shellcheck source=tmux_session.sh
source "$(dirname "${BASH_SOURCE[0]}")/tmux_session.sh"
e2e_begin goal "$1" "$2"

project="$work/project"
mkdir -p "$work/home" "$project/notes"
printf 'print("hi")\n' > "$project/main.py"
printf 'def old():\n    return 0\n' > "$project/old.py"
printf '# Greeter\n' > "$project/README.md"
printf 'outside\n' > "$work/outside.py"
printf 'login:\n  token: e2e-token\n' > "$work/home/.drovik.yaml"
wait_seconds=20

start_backend E2E_TRANSIENT_429=1
fake="http://127.0.0.1:$backend_port"

fake_env "$fake" "$project"

# Tall enough that the whole goal stays on screen.
t new-session -d -s e2e -x 120 -y 200 "env -i PATH=/usr/bin:/bin TERM=tmux-256color bash --norc --noprofile"
keys "source '$work/env.sh'; clear" Enter
wait_for "ready>"
keys "clear; '$drovik'; echo DROVIK-ENDED status=\$?" Enter
wait_for "You've been successfully logged in as e2e@example.com."

step "/goal on a project that is not initialised: the initialisation comes first"
type_text "/goal"
keys Enter
wait_for "Please enter your goal"
type_text "Greet the world"
keys Enter
type_text "#ignore(notes/)"
keys C-s
wait_for "Initialisation will now begin which might take some time"
wait_for "(Y) Proceed"
type_text "y"
wait_for "Codebase initialized successfully!"

step "the goal echoed, the selection, the first question"
wait_for "Q1: Which greeting should it print?"
shows "../outside.py" && fail "a path outside the project reached the selection"
type_text "Say hello,"
keys Enter
type_text "to the whole world."
keys C-s
wait_for "Q2: Anything else?"
type_text "No tests."
keys Enter
type_text "Keep it short."
keys C-s

step "the answers echoed, the proposal refused with feedback"
wait_for "First plan: edit main.py."
wait_for "(N) Provide feedback to generate a new proposal."
type_text "n"
wait_for "Please enter your feedback on the proposed solution."
type_text "Only the helper, please."
keys C-s
wait_for "Here's a revised proposal:"
wait_for_count "(N) Provide feedback to generate a new proposal." 2

step "the revised proposal accepted: the change set is written and explained"
type_text "y"
wait_for "Task completed! Keep droviking!"

# The goal's lines, in this order, each the whole line on screen (the spinner line aside).
expected=(
  "drovik has not been initialised for this codebase."
  "Initialisation will now begin which might take some time, please be patient, this only needs to be done once."
  "Codebase initialized successfully!"
  "Working on the following goal:"
  "Greet the world"
  "#ignore(notes/)"
  "Relevant files:"
  "  - main.py"
  "  - old.py"
  "Please provide answers to the following questions (Ctrl+S/Ctrl+Enter to submit):"
  "Q1: Which greeting should it print?"
  "Q2: Anything else?"
  "Clarifications:"
  "Q1: Which greeting should it print?"
  "A1: Say hello,"
  "to the whole world."
  "Q2: Anything else?"
  "A2: No tests."
  "Keep it short."
  "Relevant files:"
  "  - main.py"
  "  - old.py"
  "Here's the proposed solution:"
  "First plan: edit main.py."
  "Do you accept the proposal?"
  "  (Y) Proceed with writing code."
  "  (N) Provide feedback to generate a new proposal."
  "Please enter your feedback on the proposed solution."
  "Here's a revised proposal:"
  "Do you accept the proposal?"
  "  (Y) Proceed with writing code."
  "  (N) Provide feedback to generate a new proposal."
  "Applying code changes..."
  "Explanation of code changes:"
  "main.py"
  "src/util.py"
  "New helper."
  "old.py"
  "No longer used."
  "3 changes applied."
  "Task completed! Keep droviking!🤘"
)
screen | sed -e 's/^ //' -e 's/[[:space:]]*$//' > "$work/screen.txt"
line=0
for want in "${expected[@]}"; do
  found=$(awk -v from="$line" -v want="$want" 'NR > from && $0 == want { print NR; exit }' "$work/screen.txt")
  [ -n "$found" ] || fail "line missing or out of order: \"$want\" (after line $line)"
  line=$found
done
grep -F "Revised plan: add" "$work/screen.txt" > /dev/null || fail "the revised proposal is not shown"
grep -F "Prints the greeting from" "$work/screen.txt" > /dev/null || fail "the explanation of main.py is not shown"
grep -F "Failed to complete goal." "$work/screen.txt" && fail "the goal failed"

step "each refused request retried once, each retry one warning line"
retries=$(grep -c "answered HTTP 429; retry 1 of 2" "$work/home/drovik.log" || true)
[ "$retries" = 4 ] || fail "expected 4 retries after HTTP 429 in the log, found $retries"
grep -F "retry 2 of 2" "$work/home/drovik.log" && fail "a step needed a second retry"
grep -E "sk-e2e|gm-e2e" "$work/home/drovik.log" && fail "a key reached the log"

step "the files on disk"
# Byte for byte, the last line break included.
printf 'from src.util import greeting\n\nprint(greeting())\n' | cmp -s - "$project/main.py" || fail "main.py: $(cat "$project/main.py")"
printf 'def greeting():\n    return "hello, world"\n' | cmp -s - "$project/src/util.py" || fail "src/util.py: $(cat "$project/src/util.py")"
[ -f "$project/.drovik/config.yaml" ] || fail "the goal did not leave the project initialised"
[ ! -e "$project/old.py" ] || fail "old.py was not deleted"
[ "$(cat "$project/README.md")" = "# Greeter" ] || fail "README.md changed"
[ "$(cat "$work/outside.py")" = "outside" ] || fail "a file outside the project changed"
# A leftover temporary file has a random name (".drovik-" and six characters): the listings are exact.
[ "$(cd "$project" && LC_ALL=C ls -A | grep -v '^\.drovik$' | tr '\n' ' ')" = "README.md main.py notes src " ] ||
  fail "unexpected files in the project: $(ls -A "$project")"
[ "$(ls -A "$project/src")" = "util.py" ] || fail "unexpected files in src/: $(ls -A "$project/src")"

step "the prompt is free again: /help runs, Ctrl+Q quits"
type_text "/help"
keys Enter
wait_for "Detailed instructions are avaiable at"
keys C-q
wait_for "DROVIK-ENDED status=0"

echo "all end-to-end checks of a goal passed"
