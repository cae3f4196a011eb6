#!/usr/bin/env bash
# Sets up and runs the main job: loads the module as a host does, creates an
# object, releases it and waits for the module to report itself unlocked.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build/bin/safearchive-demo
