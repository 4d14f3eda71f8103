#!/usr/bin/env bash
# End-to-end test of Ctrl+Q while work is under way: the drovik binary in a tmux pane of its own
# tmux server, signed in automatically against a fake token service, with fake OpenAI and Gemini
# services on loopback that hold one answer back when told to. Ctrl+Q goes in while the scan of
# "/init" waits for `file`, while the held request waits during the summary refresh of "/init"
# and during each model step of a goal, and while a change set of many files is written. Each
# time drovik must be gone at once, having ended its work itself (no task left behind, no run
# of `file` outliving it), with the summary store holding only whole groups and every file
# either whole or not written.
# Usage: stop_e2e.sh DROVIK FAKE_BACKEND
set -euo pipefail

# shellcheck source=tmux_session.sh
source "$(dirname "${BASH_SOURCE[0]}")/tmux_session.sh"
e2e_begin stop "$1" "$2"

project="$work/project"
mkdir -p "$work/home" "$project"
for n in 1 2 3 4 5 6 7 8; do printf 'def f%s():\n    return %s\n' "$n" "$n" > "$project/mod$n.py"; done
printf 'print("hi")\n' > "$project/main.py"
printf 'login:\n  token: e2e-token\n' > "$work/home/.drovik.yaml"
control="$work/control"
: > "$control"
wait_seconds=20
# The launcher's grace for background tasks is 300 ms, and a task the stop does not reach is
# reported by the log line checked below; the bound only catches a quit that hangs on a
# request the fake holds, and leaves room for a loaded machine or a sanitizer build.
limit_ms=5000

start_backend E2E_CONTROL_FILE="$control"
fake="http://127.0.0.1:$backend_port"

# Groups of two files, summarised one after the other, so a held group follows whole ones.
fake_env "$fake" "$project" "export DROVIK_SUMMARISER_MAX_WORKERS=1 DROVIK_FILE_BATCH_TOKEN_LIMIT=24"

t new-session -d -s e2e -x 120 -y 60 "env -i PATH=/usr/bin:/bin TERM=tmux-256color bash --norc --noprofile"
keys "source '$work/env.sh'; clear" Enter
wait_for "ready>"

run=0
# Starts drovik afresh, with the given environment assignments, and waits for the automatic
# sign-in.
start() {  # [NAME=value ...]
  run=$((run + 1))
  : > "$work/home/drovik.log"
  keys "clear; env $* '$drovik'; s=\$?; date +%s%N > '$work/ended-$run'; echo DROVIK-ENDED-$run status=\$s" Enter
  wait_for "You've been successfully logged in as e2e@example.com."
}
# Waits until the fake holds a request for `name`.
wait_held() {  # name
  local i
  for i in $(seq 1 $((wait_seconds * 20))); do
    if grep -qxF "held $1" "$control.held" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  fail "no request for $1 was held"
}
# Waits until the test `[ FLAG PATH ]` holds, or fails saying what never happened.
wait_path() {  # flag path what
  local i
  for i in $(seq 1 $((wait_seconds * 100))); do
    if [ "$1" "$2" ]; then return 0; fi
    sleep 0.01
  done
  fail "$3"
}
# Ctrl+Q; then drovik must end within the limit, by itself.
quit_and_time() {  # what
  local quit_at ms
  quit_at=$(date +%s%N)
  keys C-q
  wait_for "DROVIK-ENDED-$run status=0"
  ms=$(( ($(cat "$work/ended-$run") - quit_at) / 1000000 ))
  echo "  Ctrl+Q $1: drovik gone after ${ms} ms"
  [ "$ms" -lt "$limit_ms" ] || fail "quitting $1 took ${ms} ms"
  ! grep -F "did not end in time" "$work/home/drovik.log" > /dev/null || fail "quitting $1 left a task behind"
  ! grep -F "a background task failed" "$work/home/drovik.log" > /dev/null || fail "quitting $1 was logged as a failure"
}
# Begins a goal; the project is initialised by the first run.
goal() {
  type_text "/goal"
  keys Enter
  wait_for "Please enter your goal"
  type_text "Greet the world"
  keys C-s
}
answer_questions() {
  wait_for "Q1: Which greeting should it print?"
  type_text "Say hello."
  keys C-s
  wait_for "Q2: Anything else?"
  type_text "No."
  keys C-s
}

step "/init: Ctrl+Q while the scan waits for \`file\`"
# A \`file\` that notes its process id and then waits, with no child of its own, until it is
# killed: opening a FIFO that no one writes blocks. Runs that drovik left behind are ended
# here, also when a check fails.
end_slow_file_runs() {
  local pid
  for pid in $(cat "$work/slow-file/pids" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
}
trap 'end_slow_file_runs; e2e_cleanup' EXIT
mkdir -p "$work/slow-file"
mkfifo "$work/slow-file/gate"
printf '#!/bin/sh\necho $$ >> %s\nread x < %s\n' "'$work/slow-file/pids'" "'$work/slow-file/gate'" \
  > "$work/slow-file/file"
chmod +x "$work/slow-file/file"
start "PATH=$work/slow-file:/usr/bin:/bin"
type_text "/init"
keys Enter
wait_path -s "$work/slow-file/pids" "the scan never ran \`file\`"
quit_and_time "while the scan waits for \`file\`"
left=""
for pid in $(cat "$work/slow-file/pids"); do
  if kill -0 "$pid" 2>/dev/null; then
    left="$left $pid"
    kill -9 "$pid"
  fi
done
[ -z "$left" ] || fail "runs of \`file\` outlived drovik:$left"
echo "  every run of \`file\` ended with drovik"

step "/init: Ctrl+Q while the third group of summaries is awaited"
echo "hold Summaries 2" > "$control"
start
type_text "/init"
keys Enter
wait_for "(Y) Proceed"
type_text "y"
wait_held Summaries
quit_and_time "during the summaries of /init"
# The store holds the two groups answered, each whole, and nothing of the held one.
stored=$(python3 - "$project/.drovik/summaries.db" <<'PY'
import json, sqlite3, sys
rows = sqlite3.connect(sys.argv[1]).execute("SELECT path, checksum, data FROM summaries ORDER BY path").fetchall()
for path, checksum, data in rows:
    assert checksum and json.loads(data)["summary"] == "About " + path, path
print(" ".join(path for path, _, _ in rows))
PY
) || fail "the summary store cannot be read whole"
answered=$(grep '^answered ' "$control.held" | cut -d' ' -f2- | tr ' ' '\n' | sort | tr '\n' ' ' | sed 's/ $//')
[ "$(grep -c '^answered ' "$control.held")" -eq 2 ] || fail "two groups should have been answered"
[ "$stored" = "$answered" ] || fail "the store holds \"$stored\", the answered groups \"$answered\""
echo "  the store holds the two answered groups whole: $stored"

for held in IgnoreResponse SelectionsAndIgnore Questions Proposal CodeChanges; do
  step "a goal: Ctrl+Q while the $held request is awaited"
  echo "hold $held 0" > "$control"
  start
  goal
  case $held in
    Proposal) answer_questions ;;
    CodeChanges)
      answer_questions
      wait_for "(N) Provide feedback to generate a new proposal."
      type_text "y"
      ;;
  esac
  wait_held "$held"
  quit_and_time "during the $held request"
  ! grep -F "Failed to complete goal." "$work/home/drovik.log" > /dev/null || fail "the goal was reported as failed"
done

step "a goal: Ctrl+Q while a change set of many files is written"
count=4000
echo "many $count" > "$control"
start
goal
answer_questions
wait_for "(N) Provide feedback to generate a new proposal."
type_text "y"
wait_path -e "$project/many/file_0.txt" "the change set was never written"
quit_and_time "while $count files were written"
written=$(find "$project/many" -type f | wc -l)
echo "  $written of $count files were written before the stop"
[ "$written" -lt "$count" ] || fail "the write was not stopped: every file was written"
# Every file whole: the same lines, the last one included; no temporary file beside them.
whole=$(find "$project/many" -type f -name 'file_*.txt' -exec cmp -s "$project/many/file_0.txt" {} \; -print | wc -l)
[ "$whole" -eq "$written" ] || fail "$((written - whole)) files are not whole or not the change set's"
[ "$(wc -l < "$project/many/file_0.txt")" -eq 64 ] || fail "file_0.txt is cut short"

echo "all end-to-end checks of quitting during work passed"
