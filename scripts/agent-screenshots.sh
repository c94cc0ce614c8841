#!/usr/bin/env bash
# Draws the control agent's dialog in its states, in Russian and English,
# into docs/agent/ (offscreen; no desktop needed).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TARN_BUILD:-$top/build/release}
bash "$top/scripts/tarn.sh" deps
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target tarn2ctl_shots
mkdir -p "$top/docs/agent"
"$build/bin/tarn2ctl_shots" "$top/docs/agent"
ls "$top/docs/agent"
