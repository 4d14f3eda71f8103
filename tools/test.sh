#!/usr/bin/env bash
# Sets up what is missing, checks the sources (clang-format, clang-tidy), builds, and runs every
# test: once in an optimised build and once under AddressSanitizer and UndefinedBehaviorSanitizer;
# builds the threaded tests under ThreadSanitizer and runs them; then builds the fuzz targets with
# clang and runs each on its seeds and briefly fuzzing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh" --for-tests
jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  cmake -S "$root" -B "$root/$dir" -G Ninja "$@" >/dev/null
  cmake --build "$root/$dir" -j "$jobs"
  (cd "$root/$dir" && ctest --output-on-failure -j "$jobs" --timeout 300)
}

# Every C++ file as .clang-format has it, and .clang-tidy's checks as errors over the compile
# database of the normal build's configuration. That database is configured on its own, without
# precompiled headers: clang would take g++'s .gch files for its own and stop.
check_sources() {
  (cd "$root" && find src tests bench fuzz -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) -print0 \
    | xargs -0 clang-format-14 --dry-run -Werror)
  cmake -S "$root" -B "$root/build-tidy" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON >/dev/null
  # run-clang-tidy prints each command it runs, and clang a count of the warnings it hid in
  # headers outside the tree; only the findings are worth reading.
  # The product's code and its benchmarks; the tests' own code would double the check's time.
  run-clang-tidy-14 -p "$root/build-tidy" -j "$jobs" -quiet "$root/src/" "$root/bench/" 2>&1 \
    | sed -E '/^clang-tidy-14 /d; /^[0-9]+ warnings? generated\.$/d'
}

check_sources
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DDROVIK_SANITIZE=ON
# Only the tests that start threads (cmake/tsan_tests.cmake), one ctest entry per executable.
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDROVIK_TSAN=ON >/dev/null
cmake --build "$root/build-tsan" -j "$jobs" --target tsan_tests
(cd "$root/build-tsan" && ctest --output-on-failure -j "$jobs" -L tsan)
(cd "$root" && cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DDROVIK_FUZZ=ON >/dev/null)
cmake --build "$root/build-fuzz" -j "$jobs" --target fuzz
(cd "$root/build-fuzz" && ctest --output-on-failure -j "$jobs" -L fuzz)
