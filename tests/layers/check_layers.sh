#!/usr/bin/env bash
# Fails when a source file includes a header of a layer above its own. Usage:
#   check_layers.sh SRC_DIR LAYER...   (layers lowest first)
set -u
src=$1; shift
declare -A rank
i=0
for layer in "$@"; do rank[$layer]=$i; i=$((i + 1)); done

status=0
while IFS= read -r file; do
  own=${file#"$src"/}; own=${own%%/*}
  [ -n "${rank[$own]+x}" ] || { echo "$file: folder '$own' is not a known layer"; status=1; continue; }
  while IFS= read -r target; do
    [ -n "${rank[$target]+x}" ] || continue  # generated headers such as version.h
    if [ "${rank[$target]}" -gt "${rank[$own]}" ]; then
      echo "$file includes $target/, a layer above $own/"
      status=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z_]*\)\/.*/\1/p' "$file")
done < <(find "$src" -name '*.h' -o -name '*.cpp' -o -name '*.inc')
[ $status -eq 0 ] && echo "every include points down"
exit $status
