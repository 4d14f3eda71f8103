#!/usr/bin/env bash
# End-to-end test of "/init": the drovik binary in a tmux pane of its own tmux server, signed
# in automatically against a fake token service, with a fake model on loopback that answers
# the summary requests. The user answers "n" after editing the configuration, then "y".
# Usage: init_e2e.sh DROVIK FAKE_BACKEND
set -euo pipefail

# shellcheck source=tmux_session.sh
source "$(dirname "${BASH_SOURCE[0]}")/tmux_session.sh"
e2e_begin init "$1" "$2"

project="$work/small project"
mkdir -p "$work/home" "$project/src" "$project/node_modules/dep"
printf 'print("hello")\n' > "$project/main.py"
printf 'def helper():\n    return 1\n' > "$project/src/helper.py"
printf '# Small project\n' > "$project/README.md"
printf 'module.exports = 1;\n' > "$project/node_modules/dep/index.js"
printf 'node_modules/' > "$project/.gitignore"
printf 'login:\n  token: e2e-token\n' > "$work/home/.drovik.yaml"

start_backend
fake="http://127.0.0.1:$backend_port"

fake_env "$fake" "$project"

t new-session -d -s e2e -x 110 -y 60 "env -i PATH=/usr/bin:/bin TERM=tmux-256color bash --norc --noprofile"
keys "source '$work/env.sh'; clear" Enter
wait_for "ready>"
keys "clear; '$drovik'; echo DROVIK-ENDED status=\$?" Enter
wait_for "You've been successfully logged in as e2e@example.com."

step "/init writes the configuration, marks .gitignore and shows the counts"
type_text "/init"
keys Enter
wait_for "(N) I've modified.drovik/config.yaml, give me a new count"
for line in "Created .drovik/config.yaml" "Run /init again if you modify this file." "Added .drovik/ to .gitignore" \
  "Based on the currently defined .drovik/config.yaml file" "Total files to analyse: 4" "  .py: 2" "  .md: 1" \
  "  .yaml: 1" "Do you want to proceed?" "(Y) Proceed"; do
  shows "$line" || fail "line missing: $line"
done
[ -f "$project/.drovik/config.yaml" ] || fail "no configuration file"
[ "$(cat "$project/.gitignore")" = $'node_modules/\n.drovik/' ] || fail ".gitignore: $(cat "$project/.gitignore")"

step "a key other than y or n answers nothing"
type_text "x"
sleep 0.2
[ "$(count "Total files to analyse")" -eq 1 ] || fail "a key other than y or n answered"

step "an edit of the configuration, then n: a fresh count"
printf -- "- '*.md'\n" >> "$project/.drovik/config.yaml"
type_text "n"
wait_for "Total files to analyse: 3"
wait_for_count "(N) I've modified.drovik/config.yaml, give me a new count" 2
[ "$(count "Based on the currently defined")" -eq 1 ] || fail "the notice was printed again"

step "y: the first summaries, then the success line"
type_text "y"
wait_for "Codebase initialized successfully!"
for line in "New/modified files to index and analyse: 3" "] Analysed: main.py" "] Analysed: src/helper.py"; do
  shows "$line" || fail "line missing: $line"
done
shows "Analysed: README.md" && fail "an ignored file was summarised"
[ -f "$project/.drovik/summaries.db" ] || fail "no summary store after /init"

step "the prompt is free again: /help runs"
type_text "/help"
keys Enter
wait_for "Detailed instructions are avaiable at"
keys C-q
wait_for "DROVIK-ENDED status=0"

echo "all end-to-end checks of /init passed"
