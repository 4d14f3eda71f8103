#!/usr/bin/env bash
# The start command without a terminal or an emulator: its usage, the build's progress on the
# terminal, and the words of its warning when the local document emulator cannot run.
# Usage: start_command_e2e.sh START_SH
set -euo pipefail
start_sh=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "- $*"; }

run() {  # runs the command, leaving out, err and status
  status=0
  "$@" > "$work/out" 2> "$work/err" || status=$?
  out=$(cat "$work/out") err=$(cat "$work/err")
}

step "--help prints the usage on standard output and succeeds"
run bash "$start_sh" --help
[ "$status" = 0 ] || fail "--help ended with $status"
[[ "$out" == Usage:*"--stop-backend"*"build/src/app/drovik"* ]] || fail "--help printed: $out"
[ -z "$err" ] || fail "--help said on standard error: $err"

step "a wrong call prints the usage on standard error and ends with 2, starting nothing"
# Each would otherwise set up, build or stop something.
for call in "--bogus" "-x" "--help extra" "--stop-backend extra" "one two"; do
  # shellcheck disable=SC2086 # the call's words
  run bash "$start_sh" $call
  [ "$status" = 2 ] || fail "'$call' ended with $status"
  [ -z "$out" ] || fail "'$call' printed on standard output: $out"
  [[ "$err" == *"Usage:"* ]] || fail "'$call' said: $err"
done
run bash "$start_sh" --bogus
[[ "$err" == *"unknown option '--bogus'"* ]] || fail "an unknown option said: $err"

# The functions alone, with the build tool and Java replaced by scripts that say what they
# were asked.
# shellcheck source=/dev/null
source "$start_sh"
set +e  # the script's own setting, which the checks below do not want
root=$work/repo binary=$work/repo/build/src/app/drovik
mkdir -p "$root/build" "$work/bin" "$work/state"
touch "$root/build/build.ninja"
cat > "$work/bin/cmake" <<'FAKE'
#!/usr/bin/env bash
if [ "${*: -1}" = -n ]; then
  if [ -n "${UP_TO_DATE:-}" ]; then echo "ninja: no work to do."; else echo "[1/2] Building CXX object a.o"; fi
  exit 0
fi
echo "${NINJA_STATUS}Building CXX object a.o"
echo "${NINJA_STATUS}Linking CXX executable drovik"
FAKE
chmod +x "$work/bin/cmake"
PATH=$work/bin:$PATH

step "a build with work to do shows its progress on the terminal"
run build
[ "$status" = 0 ] || fail "the build ended with $status"
[ -z "$out" ] || fail "the build printed on standard output, which drovik's screen takes: $out"
[[ "$err" == *"drovik: building $binary (the first build takes several minutes)"* ]] || fail "the build said: $err"
[[ "$err" == *"Linking CXX executable drovik"* ]] || fail "the build's progress was not shown: $err"

step "an up-to-date build says nothing"
UP_TO_DATE=1 run build
[ -z "$out$err" ] || fail "an up-to-date build said: $out$err"

step "the warning about documents says which of Java and the download is missing"
our_emulator() { return 1; }
# A PATH without the machine's own Java, if it has one.
mkdir -p "$work/tools"
for tool in cat chmod find grep readlink rm touch; do ln -s "$(command -v "$tool")" "$work/tools/$tool"; done
# shellcheck disable=SC2123 # the search path is what is meant
PATH=$work/tools
run say_documents_unavailable "$work/state"
[[ "$err" == *"(it needs Java, which is not installed)"* ]] || fail "without Java: $err"
PATH=$work/bin:$work/tools
printf '#!/bin/sh\n' > "$work/bin/java"
chmod +x "$work/bin/java"
readlink -f "$work/bin/java" > "$work/state/firestore-unavailable"
run say_documents_unavailable "$work/state"
[[ "$err" == *"(its one-time download failed, see $work/state/setup.log; it is tried again at a start a day later)"* ]] \
  || fail "after a failed download: $err"
[[ "$err" == *"feedback and user documents are unavailable"* ]] || fail "the consequence is not said: $err"
touch -d '2 days ago' "$work/state/firestore-unavailable"
run say_documents_unavailable "$work/state"
[[ "$err" == *"(the running emulator belongs to another program, which started it without documents)"* ]] \
  || fail "with Java, no failed download and another program's emulator: $err"
[[ "$err" != *"--stop-backend"* ]] || fail "--stop-backend cannot stop another program's emulator: $err"
# Our own emulator, started without documents: this shell stands in for it.
our_emulator() { echo "$$"; }
run say_documents_unavailable "$work/state"
[[ "$err" == *"(the running emulator was started without it; tools/start.sh --stop-backend and a new start add it)"* ]] \
  || fail "with our own emulator started without documents: $err"

echo "all start-command checks passed"
