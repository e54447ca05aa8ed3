#!/usr/bin/env bash
# Installs what is missing, builds a preset (dev unless given) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-dev}

./scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" -j2
