#!/usr/bin/env bash
# The main job: set up, build the release flavour, run the system's self-check, then bring a
# tunnel up from the client to a strongSwan gateway in network namespaces of its own and down
# again (scripts/mainjob.sh; root only). Options go to scripts/mainjob.sh: --rekey, --anchors.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "${KV_JOBS:-$(nproc)}"
./build/release/tools/selfcheck/kvselfcheck
exec bash scripts/mainjob.sh "$@"
