#!/usr/bin/env bash
# Takes the pictures of docs/agent.md from the agent's desktop test: the
# agent on Xvfb with twm and trayer, against a test service on a temporary
# service root, in Russian and English (needs root for the service).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TARN_BUILD:-$top/build/release}
bash "$top/scripts/tarn.sh" deps
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target agent_desktop_test
mkdir -p "$top/docs/agent"
TARN_AGENT_SHOTS="$top/docs/agent" "$build/bin/agent_desktop_test"
ls "$top/docs/agent"
