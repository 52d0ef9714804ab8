#!/usr/bin/env bash
# The main job: builds and installs the Python module (the cuda target where a GPU is
# present, the host target elsewhere; the library, the extension and the command, nothing
# else) and computes the winding number field of a real shape on a slice, printing a
# summary and writing a picture. Then the `vortan` command diagnoses a broken mesh (a hole,
# a flipped patch, intersecting parts) and pictures its winding-number grid.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$REPO_ROOT"

ensure_system_packages
if has_gpu; then
  export VORTAN_PLATFORM=cuda
else
  export VORTAN_PLATFORM=host
fi
log "building and installing the Python module ($VORTAN_PLATFORM target)"
scripts/install_python.sh
log "demo"
.venv/bin/python scripts/demo.py "$@"

log "vortan on a broken mesh"
demo=build/demo
.venv/bin/python scripts/broken_mesh.py "$demo/broken.ply"
.venv/bin/vortan info "$demo/broken.ply"
# 64^3 keeps the demo quick; the command takes --resolution 256 (or more) as well.
.venv/bin/vortan grid "$demo/broken.ply" --resolution 64 --output "$demo/broken_grid.npz" \
  --picture "$demo/broken_slices.png"
echo "picture: $REPO_ROOT/$demo/broken_slices.png (slices through the grid's centre; black line w = 1/2)"
