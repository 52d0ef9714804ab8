#!/usr/bin/env bash
# The test command: installs what is missing, compiles and links the cuda target, builds
# the host target and runs every C++ and Python test on it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$REPO_ROOT"

ensure_system_packages
build_cuda
build_host

status=0
log "C++ tests (host target)"
ctest --test-dir build/host --output-on-failure -j "$JOBS" || status=1

if [ -x scripts/install_python.sh ]; then
  log "Python package and tests (host target)"
  scripts/install_python.sh
  .venv/bin/python -m pytest tests/python -q -p no:cacheprovider || status=1
fi
exit $status
