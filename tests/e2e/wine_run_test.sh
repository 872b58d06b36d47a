#!/usr/bin/env bash
# A prefix whose set-up was cut short (its server killed part way: here, Wine's kernel32 gone
# and the prefix not marked ready) is made afresh by the next program started in it.
set -euo pipefail
wine_run=$1
worker=$2
prefix=$(mktemp -d)
export ORVANE_WINEPREFIX=$prefix DISPLAY=
trap '"$wine_run" --stop; rm -rf "$prefix"' EXIT
"$wine_run" --prepare
rm -f "$prefix/.orvane-ready" "$prefix/drive_c/windows/system32/kernel32.dll"
"$wine_run" --stop
# At the end of its input before any request the worker exits with 0.
"$wine_run" "$worker" </dev/null
test -f "$prefix/.orvane-ready"
