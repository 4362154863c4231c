#!/usr/bin/env bash
# The main job: set up, build the release flavour and run the system's self-check.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
./build/release/tools/selfcheck/kvselfcheck
