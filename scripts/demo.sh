#!/usr/bin/env bash
# The main job: builds the library (the host target here, the cuda target where a GPU is
# present), installs the Python module and computes the winding number field of a real
# shape on a slice, printing a summary and writing a picture.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$REPO_ROOT"

ensure_system_packages
if has_gpu; then
  build_cuda
  export VORTAN_PLATFORM=cuda
else
  build_host
  export VORTAN_PLATFORM=host
fi
scripts/install_python.sh
log "demo"
.venv/bin/python scripts/demo.py "$@"
