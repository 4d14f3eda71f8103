# Helpers for the end-to-end scripts: one tmux server of the script's own (`$server`), a pane
# named e2e, and drovik's log under `$work/home`. Source it first; then a script run as
# `SCRIPT DROVIK FAKE_BACKEND ...` calls e2e_begin, any other sets `server` and `work` itself and
# calls tmux_config. `wait_seconds` (default 10) bounds every wait.

tmux_config() {
  cat > "$work/tmux.conf" <<'CONF'
set -s extended-keys on
set -s escape-time 0
set -g status off
CONF
}

# Sets drovik and fake_backend (absolute paths), work (a new directory), server
# ("drovik-NAME-e2e-PID") and backend_pid (empty until start_backend). At exit the tmux server
# and the fake backend are ended and work is removed.
e2e_begin() {  # name drovik fake_backend
  drovik=$(realpath "$2")
  fake_backend=$(realpath "$3")
  work=$(mktemp -d)
  server="drovik-$1-e2e-$$"
  backend_pid=""
  trap e2e_cleanup EXIT
  tmux_config
}
e2e_cleanup() {
  tmux -L "$server" kill-server 2>/dev/null || true
  if [ -n "$backend_pid" ]; then kill "$backend_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}

t() { tmux -L "$server" -f "$work/tmux.conf" "$@"; }
screen() { t capture-pane -p -t e2e; }
fail() {
  echo "FAILED: $*" >&2
  echo "---- screen ----" >&2
  screen >&2 || true
  echo "---- log ----" >&2
  tail -n 40 "$work/home/drovik.log" >&2 2>/dev/null || true
  exit 1
}
# Whether the screen shows `text` (a fixed string). grep reads everything: with pipefail an
# early exit could fail the capture with SIGPIPE.
shows() { screen | grep -F -- "$1" > /dev/null; }
count() { screen | grep -cF -- "$1" || true; }
# Waits until the screen shows `text`, at most `seconds` (default wait_seconds).
wait_for() {  # text [seconds]
  local text=$1 i
  for i in $(seq 1 $((${2:-${wait_seconds:-10}} * 20))); do
    if shows "$text"; then return 0; fi
    sleep 0.05
  done
  fail "\"$text\" never appeared"
}
# Waits until the screen shows `text` at least `n` times.
wait_for_count() {  # text n
  local text=$1 n=$2 i
  for i in $(seq 1 $((${wait_seconds:-10} * 20))); do
    if [ "$(count "$text")" -ge "$n" ]; then return 0; fi
    sleep 0.05
  done
  fail "\"$text\" appeared fewer than $n times"
}
keys() { t send-keys -t e2e "$@"; }
type_text() { t send-keys -t e2e -l -- "$1"; }
step() { echo "- $*"; }

# Starts the fake backend with the given environment assignments (NAME=value ...) and waits
# for the port it prints; sets backend_port and backend_pid.
start_backend() {  # [NAME=value ...]
  coproc BACKEND { env "$@" "$fake_backend"; }
  backend_pid=$BACKEND_PID
  read -r backend_port <&"${BACKEND[0]}"
  [ -n "$backend_port" ] || fail "the fake backend did not start"
}

# Writes $work/env.sh, which a pane sources before it starts drovik: a home in $work/home,
# usage events off, the update check at a closed port, the token, identity, OpenAI and Gemini
# services at the fake backend `url`, the seven backend settings, then each extra line given,
# and the working directory `project`.
fake_env() {  # url project [line ...]
  local url=$1 project=$2
  shift 2
  {
    cat <<ENV
export HOME='$work/home' XDG_STATE_HOME='$work/home/state' DROVIK_LOG_FILE='$work/home/drovik.log'
export DROVIK_GA_MEASUREMENT_ID= DROVIK_GA_API_SECRET=
export DROVIK_PACKAGE_INDEX_URL=http://127.0.0.1:9/pypi/drovik/json
export DROVIK_TOKEN_BASE_URL=$url DROVIK_IDENTITY_BASE_URL=$url DROVIK_OPENAI_BASE_URL=$url
export DROVIK_GEMINI_BASE_URL=$url
export OPENAI_API_KEY=sk-e2e GEMINI_API_KEY=gm-e2e
export DROVIK_FIREBASE_API_KEY=e2e DROVIK_FIREBASE_AUTH_DOMAIN=e2e.example DROVIK_FIREBASE_PROJECT_ID=e2e
export DROVIK_FIREBASE_STORAGE_BUCKET=e2e DROVIK_FIREBASE_MESSAGING_SENDER_ID=e2e DROVIK_FIREBASE_APP_ID=e2e
export DROVIK_FIREBASE_MEASUREMENT_ID=e2e
ENV
    if [ $# -gt 0 ]; then printf '%s\n' "$@"; fi
    printf "cd '%s'\nPS1='ready> '\n" "$project"
  } > "$work/env.sh"
}
