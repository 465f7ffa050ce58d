#!/usr/bin/env bash
# Compiles the model's sources with em++ as the web UI build does, so a change that
# breaks the UI side shows up in the native test run.
# usage: em_compile.sh <source root> <work dir> <source>...
set -euo pipefail
root=$1
work=$2
shift 2

# em++ cannot see /usr/include; give it a folder that holds only the JSON headers.
mkdir -p "$work/include"
ln -sfn /usr/include/nlohmann "$work/include/nlohmann"

export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}
# The first use fills emscripten's cache; keep it in the build tree when the system
# cache cannot be written.
if [ -z "${EM_CACHE:-}" ] && [ ! -w /usr/share/emscripten/cache ]; then
    export EM_CACHE=$work/em_cache
fi

status=0
for src in "$@"; do
    obj=$work/$(basename "$src" .cpp).o
    if ! em++ -std=c++20 -Wall -Wextra -I"$root" -I"$work/include" -c "$src" -o "$obj"; then
        echo "em++ failed on $src"
        status=1
    fi
done
exit $status
