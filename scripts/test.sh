#!/usr/bin/env bash
# The test command: installs what is missing, compiles and links the cuda target (library,
# benchmarks, Python binding), builds the host target and runs every C++ and Python test
# on it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$REPO_ROOT"

ensure_system_packages
log "Python environment and package"
scripts/install_python.sh
build_cuda
build_host

status=0
log "C++ tests (host target)"
ctest --test-dir build/host --output-on-failure -j "$JOBS" || status=1
log "Python tests"
.venv/bin/python -m pytest tests/python -q -p no:cacheprovider || status=1
exit $status
