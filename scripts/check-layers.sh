#!/usr/bin/env bash
# Fails on an include that runs against the layering of docs/architecture.md: every folder of
# src/ may include only itself and the folders below it, and the Linux-side code (host,
# tools, the Python extension, native tests, fuzz targets) only the portable folders.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# folder: the folders its files may include besides itself
declare -A allowed=(
  [src/core]=""
  [src/codecs]=""
  [src/vst2]=""
  [src/win32]="core codecs"
  [src/editor]="core codecs vst2 win32"
  [src/session]="core codecs vst2 win32 editor"
  [src/worker]="core codecs vst2 win32 editor session"
)
portable="core codecs vst2"
# Linux-side folders: the portable folders, and the session and the request loop (whose logic
# the native tests and fuzz targets drive through the in-process fake plug-in) only for those.
declare -A linux_side=(
  [tests/host]="$portable"
  [examples/host]=""
  [host]="$portable"
  [tools]="$portable"
  [fuzz]="$portable session worker"
  [tests/unit]="$portable editor session worker"
  [tests/fake]="$portable editor session"
  [tests/e2e]="$portable"
  [tests/cli]="$portable"
  [tests/lv2]="$portable"
  [lv2]="$portable"
  [python]="$portable"
)

failures=0
check() {
  local file=$1 own=$2 permitted=$3
  while IFS= read -r included; do
    local top=${included%%/*}
    [ -d "src/$top" ] || continue  # not one of our source folders
    [ "$top" = "$own" ] && continue
    if [[ " $permitted " != *" $top "* ]]; then
      echo "$file includes \"$included\": ${own:-this folder} may not include $top/"
      failures=$((failures + 1))
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
}

for folder in "${!allowed[@]}"; do
  own=${folder#src/}
  while IFS= read -r -d '' file; do check "$file" "$own" "${allowed[$folder]}"; done \
    < <(find "$folder" \( -name '*.cpp' -o -name '*.hpp' \) -print0)
done
for folder in "${!linux_side[@]}"; do
  [ -d "$folder" ] || continue
  while IFS= read -r -d '' file; do
    case "$file" in *_win.cpp | *_win.hpp) continue ;; esac  # Windows-side files of the folder
    check "$file" "" "${linux_side[$folder]}"
  done < <(find "$folder" \( -name '*.cpp' -o -name '*.hpp' \) -print0)
done
# The LV2 bridge is built on the host library and the portable folders, nothing else of ours.
while IFS= read -r -d '' file; do
  while IFS= read -r included; do
    case "${included%%/*}" in core | codecs | vst2 | host | lv2) ;; *)
      echo "$file includes \"$included\": the LV2 bridge may include only host/ and the portable folders"
      failures=$((failures + 1)) ;;
    esac
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find lv2 \( -name '*.cpp' -o -name '*.hpp' \) -print0)
# Windows-only code stays in Windows-only files: no <windows.h> in a portable file.
while IFS= read -r file; do
  case "$file" in src/win32/* | *_win.cpp | *_win.hpp) continue ;; esac
  echo "$file includes <windows.h> but is not a Windows-only file"
  failures=$((failures + 1))
done < <(grep -rlE '#[[:space:]]*include[[:space:]]*<windows\.h>' src host tools 2>/dev/null || true)

if [ "$failures" -gt 0 ]; then
  echo "$failures include(s) against the layering"
  exit 1
fi
echo "layering: every include points down"
