#!/usr/bin/env bash
# Sets up what is missing, builds drovik and starts it in the given project directory
# (default: the current one).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
project=$(cd "${1:-.}" && pwd)
"$root/tools/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target drovik -j "$(nproc)" >/dev/null
cd "$project"
exec "$root/build/src/app/drovik"
