#!/usr/bin/env bash
# Fuzzes one target for a long run: builds the fuzz build (build-fuzz) if needed, then fuzzes
# TARGET for SECONDS (an hour by default) on one core. What it learns stays in
# build-fuzz/fuzz/long/TARGET, so the next run goes on from there; inputs that fail land in
# build-fuzz/fuzz/found. Inputs are kept to 4096 bytes, as in the brief runs: without a limit
# libFuzzer takes the largest seed (1-2 MB) as its limit and runs many times slower. The large
# seeds are read cut to that length here; ctest's <target>_seeds runs them whole. Extra
# arguments go to libFuzzer and win over these (-jobs=4, -max_len=65536, ...).
#
#   fuzz/run.sh yaml|markdown|patterns|tokenizer|response_model|goal_text [SECONDS] [libFuzzer flags...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target=${1:?usage: fuzz/run.sh TARGET [SECONDS] [libFuzzer flags...]}
seconds=${2:-3600}
shift $(($# < 2 ? $# : 2))
[ -f "$root/fuzz/${target}_fuzzer.cpp" ] || { echo "run.sh: no fuzz target called $target" >&2; exit 2; }

build=$root/build-fuzz
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DDROVIK_FUZZ=ON >/dev/null
cmake --build "$build" --target "${target}_fuzzer"

long=$build/fuzz/long/$target
mkdir -p "$long" "$build/fuzz/found"
exec "$build/fuzz/${target}_fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=4096 \
  -artifact_prefix="$build/fuzz/found/$target-" "$@" \
  "$long" "$root/fuzz/corpus/$target" "$build/fuzz/seeds/$target"
