#!/usr/bin/env bash
# Installs what drovik needs to build and run on Debian 12, and nothing that is already there.
# A second run with everything present returns in well under a second.
#   --local-backend  also the identity emulator, for a start without backend settings
#   --for-tests      also what only the tests need: the emulator, a headless browser and its
#                    driver, the identity vendor's scripts for the sign-in page, clang with
#                    libFuzzer for the fuzz targets, and clang-tidy and clang-format for the
#                    source checks
set -euo pipefail

local_backend=no
for_tests=no
for arg in "$@"; do
  case "$arg" in
  --local-backend) local_backend=yes ;;
  --for-tests) for_tests=yes local_backend=yes ;;
  *) printf 'setup: unknown option %s\n' "$arg" >&2; exit 2 ;;
  esac
done

PREFIX=${DROVIK_PREFIX:-/usr/local}
ENCODINGS_DIR=${DROVIK_ENCODINGS_DIR:-$PREFIX/share/drovik/encodings}
FTXUI_VERSION=5.0.0
FTXUI_SHA256=a2991cb222c944aee14397965d9f6b050245da849d8c5da7c72d112de2786b5b
TIKTOKEN_VERSION=1.0.22
TIKTOKEN_INTEGRITY=sha512-PKvy1rVF1RibfF3JlXBSP0Jrcw2uq3yXdgcEXtKTYn3QJ/cBRBHDnrJ5jHky+MENZ6DIPwNUGWpkVx+7joCpNA==
FIREBASE_TOOLS_VERSION=13.35.1
SIGNIN_SCRIPTS_DIR=${DROVIK_SIGNIN_SCRIPTS_DIR:-$PREFIX/share/drovik/signin-test-scripts}
FIREBASE_SDK_VERSION=9.6.10
FIREBASE_SDK_INTEGRITY=sha512-pnWXhH2J/O5To/TXEp7Dx1nSKkDRspl1bo4f4p6f2noVrn3lvz+cbQNM7DTT0xyA0RsNM/V7aSv3ZbAQj8Od3Q==
FIREBASEUI_VERSION=6.0.1
FIREBASEUI_INTEGRITY=sha512-SMNCFt/xns3mnvd0hImEDu7di5fqRU3MVyIaXpVEfg6v0bH6f3m+YybivU7KElRUT/47DHMn++D8MrZYYnoN5g==

PACKAGES=(g++ cmake ninja-build pkg-config git nodejs npm
  nlohmann-json3-dev libyaml-cpp-dev libcpp-httplib-dev libcurl4-openssl-dev libsqlite3-dev
  libpcre2-dev libssl-dev libspdlog-dev libmd4c-dev libmd4c-html0-dev
  libgtest-dev libgmock-dev libbenchmark-dev tmux file ca-certificates dpkg-dev openssl)
# The fuzz targets: clang with libFuzzer and the sanitizer runtimes; starting drovik does not
# need them.
FUZZ_PACKAGES=(clang-14 libclang-rt-14-dev)
# The source checks of the test command (run-clang-tidy-14 comes with clang-tidy-14); the
# ThreadSanitizer runtime for g++ (libtsan2) comes with g++ itself.
CHECK_PACKAGES=(clang-tidy-14 clang-format-14)
if [ "$for_tests" = yes ]; then PACKAGES+=("${FUZZ_PACKAGES[@]}" "${CHECK_PACKAGES[@]}"); fi

say() { printf 'setup: %s\n' "$*" >&2; }
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

apt_updated=no
apt_update() {
  if [ "$apt_updated" = no ]; then as_root apt-get update -qq; apt_updated=yes; fi
}

# The tests also drive the emulator with curl and find processes with pgrep, which a minimal
# Debian 12 (a container image) lacks.
if [ "$for_tests" = yes ]; then PACKAGES+=(chromium chromium-driver curl procps); fi

install_packages() {
  local needed=() missing=() pkg
  for pkg in "${PACKAGES[@]}"; do
    # node may come from another source than Debian's nodejs package; npm with it.
    if [ "$pkg" = nodejs ] && command -v node >/dev/null; then continue; fi
    if [ "$pkg" = npm ] && command -v npm >/dev/null; then continue; fi
    needed+=("$pkg")
  done
  # One query for all: one per package costs half a second.
  local -A installed=()
  local name status
  while read -r name status; do
    [ "$status" = "install ok installed" ] && installed[$name]=1
  done < <(dpkg-query -W -f='${Package} ${Status}\n' "${needed[@]}" 2>/dev/null || true)
  for pkg in "${needed[@]}"; do
    [ -n "${installed[$pkg]:-}" ] || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return
  say "installing ${missing[*]}"
  apt_update
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}

# FTXUI 5 is not in bookworm: build it from trixie's source package. The pin keeps every
# trixie binary out, so only the source entry is ever used.
enable_trixie_sources() {
  local list=/etc/apt/sources.list.d/drovik-trixie-src.sources
  local pin=/etc/apt/preferences.d/drovik-no-trixie-binaries
  [ -f "$list" ] && [ -f "$pin" ] && return
  local mirror
  mirror=$(grep -rhoE '^(URIs:|deb(-src)?) +https?://[^ ]+/debian/?( |$)' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null \
    | grep -oE 'https?://[^ ]+' | head -n1 || true)
  mirror=${mirror:-http://deb.debian.org/debian}
  as_root tee "$pin" >/dev/null <<PIN
Package: *
Pin: release n=trixie
Pin-Priority: -1
PIN
  as_root tee "$list" >/dev/null <<SRC
Types: deb-src
URIs: ${mirror%/}
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  apt_updated=no
}

install_ftxui() {
  local stamp=$PREFIX/share/drovik/ftxui-$FTXUI_VERSION.stamp
  [ -f "$stamp" ] && [ -d "$PREFIX/lib/cmake/ftxui" ] && return
  say "building FTXUI $FTXUI_VERSION from Debian's source package"
  enable_trixie_sources
  apt_update
  local work
  work=$(mktemp -d)
  trap 'rm -rf "$work"' RETURN
  chown _apt "$work" 2>/dev/null || true
  (cd "$work" && apt-get source -qq --download-only "ftxui=$FTXUI_VERSION*" >/dev/null 2>&1 \
    || apt-get source -qq --download-only ftxui >/dev/null)
  local tarball=$work/ftxui_$FTXUI_VERSION.orig.tar.gz
  [ -f "$tarball" ] || { say "trixie has no ftxui_$FTXUI_VERSION.orig.tar.gz"; return 1; }
  echo "$FTXUI_SHA256  $tarball" | sha256sum -c --quiet - \
    || { say "ftxui tarball checksum mismatch"; return 1; }
  mkdir "$work/src"
  tar -xzf "$tarball" -C "$work/src" --strip-components=1
  cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DFTXUI_BUILD_EXAMPLES=OFF -DFTXUI_BUILD_TESTS=OFF -DFTXUI_BUILD_DOCS=OFF \
    -DFTXUI_ENABLE_INSTALL=ON >/dev/null
  cmake --build "$work/build" >/dev/null
  as_root cmake --install "$work/build" >/dev/null
  as_root mkdir -p "$(dirname "$stamp")"
  as_root touch "$stamp"
}

# The byte-pair encodings ship in the tiktoken npm package; only its data files are kept.
install_encodings() {
  local stamp=$ENCODINGS_DIR/tiktoken-$TIKTOKEN_VERSION.stamp
  [ -f "$stamp" ] && return
  say "fetching byte-pair encodings from tiktoken@$TIKTOKEN_VERSION"
  local work
  work=$(mktemp -d)
  trap 'rm -rf "$work"' RETURN
  (cd "$work" && npm pack --silent "tiktoken@$TIKTOKEN_VERSION" >/dev/null 2>&1)
  local tgz=$work/tiktoken-$TIKTOKEN_VERSION.tgz
  [ -f "$tgz" ] || { say "npm pack tiktoken@$TIKTOKEN_VERSION failed"; return 1; }
  local actual
  actual="sha512-$(openssl dgst -sha512 -binary "$tgz" | base64 -w0)"
  [ "$actual" = "$TIKTOKEN_INTEGRITY" ] || { say "tiktoken package integrity mismatch"; return 1; }
  tar -xzf "$tgz" -C "$work" package/encoders/o200k_base.json package/encoders/cl100k_base.json \
    package/model_to_encoding.json
  as_root mkdir -p "$ENCODINGS_DIR"
  as_root install -m 0644 "$work/package/encoders/o200k_base.json" "$work/package/encoders/cl100k_base.json" \
    "$work/package/model_to_encoding.json" "$ENCODINGS_DIR/"
  as_root touch "$stamp"
}

# The version of the firebase command, from its package's manifest: asking the command itself
# takes two seconds.
installed_firebase_version() {
  local path dir
  path=$(command -v firebase) || return 0
  dir=$(dirname "$(readlink -f "$path")")
  while [ "$dir" != / ]; do
    if [ -f "$dir/package.json" ] && grep -q '"name": *"firebase-tools"' "$dir/package.json"; then
      sed -n 's/^  "version": *"\([^"]*\)".*/\1/p' "$dir/package.json" | head -n1
      return 0
    fi
    dir=$(dirname "$dir")
  done
  firebase --version 2>/dev/null || true
}

# The identity emulator of the vendor's local emulator suite.
install_emulator() {
  if [ "$(installed_firebase_version)" = "$FIREBASE_TOOLS_VERSION" ]; then return; fi
  say "installing firebase-tools@$FIREBASE_TOOLS_VERSION (the local identity emulator)"
  as_root npm install --global --silent --no-fund --no-audit "firebase-tools@$FIREBASE_TOOLS_VERSION" >/dev/null 2>&1 \
    || { say "npm install firebase-tools@$FIREBASE_TOOLS_VERSION failed"; return 1; }
}

# npm pack NAME@VERSION into $2, checked against its published integrity.
npm_pack_checked() {
  local wanted=$1 work=$2 integrity=$3 tgz actual
  (cd "$work" && npm pack --silent "$wanted" >/dev/null 2>&1)
  tgz=$(ls "$work"/*.tgz 2>/dev/null | head -n1)
  [ -n "$tgz" ] || { say "npm pack $wanted failed"; return 1; }
  actual="sha512-$(openssl dgst -sha512 -binary "$tgz" | base64 -w0)"
  [ "$actual" = "$integrity" ] || { say "$wanted package integrity mismatch"; return 1; }
  tar -xzf "$tgz" -C "$work"
  rm -f "$tgz"
}

# The sign-in page's scripts, laid out on the paths of the vendor's content network, so the
# browser tests serve them on loopback.
install_signin_scripts() {
  local stamp=$SIGNIN_SCRIPTS_DIR/firebase-$FIREBASE_SDK_VERSION-ui-$FIREBASEUI_VERSION.stamp
  [ -f "$stamp" ] && return
  say "fetching the sign-in page's scripts from firebase@$FIREBASE_SDK_VERSION and firebaseui@$FIREBASEUI_VERSION"
  local work
  work=$(mktemp -d)
  trap 'rm -rf "$work"' RETURN
  mkdir "$work/sdk" "$work/ui"
  npm_pack_checked "firebase@$FIREBASE_SDK_VERSION" "$work/sdk" "$FIREBASE_SDK_INTEGRITY"
  npm_pack_checked "firebaseui@$FIREBASEUI_VERSION" "$work/ui" "$FIREBASEUI_INTEGRITY"
  local sdk=$SIGNIN_SCRIPTS_DIR/firebasejs/$FIREBASE_SDK_VERSION ui=$SIGNIN_SCRIPTS_DIR/firebasejs/ui/$FIREBASEUI_VERSION
  as_root mkdir -p "$sdk" "$ui"
  as_root install -m 0644 "$work/sdk/package/firebase-app-compat.js" "$work/sdk/package/firebase-auth-compat.js" "$sdk/"
  as_root install -m 0644 "$work/ui/package/dist/firebaseui.js" "$ui/firebase-ui-auth.js"
  as_root install -m 0644 "$work/ui/package/dist/firebaseui.css" "$ui/firebase-ui-auth.css"
  as_root touch "$stamp"
}

install_packages
install_ftxui
install_encodings
if [ "$local_backend" = yes ]; then install_emulator; fi
if [ "$for_tests" = yes ]; then install_signin_scripts; fi
