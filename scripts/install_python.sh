#!/usr/bin/env bash
# Creates the virtual environment .venv in the repository root if it is missing, installs
# the build and test dependencies that it lacks, and (re)installs the `vortan` package
# (vortan_module, and hostcuda on the host target) into it. Incremental: the CMake build
# folder under build/python/ persists, so a run with nothing changed only repackages.
#
# VORTAN_PLATFORM=host|cuda chooses the target; by default cuda where a GPU is present,
# host elsewhere.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
venv="$root/.venv"
python="$venv/bin/python"

if [[ ! -x "$python" ]]; then
  echo "-- creating $venv"
  if ! python3 -m venv "$venv"; then
    # Debian's interpreter keeps venv and ensurepip in a separate package.
    rm -rf "$venv"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq python3-venv >/dev/null
    python3 -m venv "$venv"
  fi
fi

# Build requirements (pip runs the build without isolation, against these), the command
# line's libraries and test requirements, each installed only when it cannot be imported.
declare -A requirement_of=(
  [nanobind]="nanobind>=2.2"
  [scikit_build_core]="scikit-build-core>=0.10"
  [numpy]="numpy"
  [pytest]="pytest"
  [PIL]="pillow"
  [trimesh]="trimesh"
  [scipy]="scipy"
  [tqdm]="tqdm"
  [matplotlib]="matplotlib"
)
missing=()
for module in "${!requirement_of[@]}"; do
  if ! "$python" -c "import $module" 2>/dev/null; then
    missing+=("${requirement_of[$module]}")
  fi
done
if ((${#missing[@]})); then
  echo "-- installing into .venv: ${missing[*]}"
  "$python" -m pip install -q --disable-pip-version-check "${missing[@]}"
fi

# The CUDA binary utilities that scripts/kernel_report.py reads the kernels with: the
# toolkit's when it has them, else the registry's packages.
nvcc_bin="$(dirname "$(command -v nvcc || echo /usr/local/cuda/bin/nvcc)")"
if [[ ! -x "$nvcc_bin/cuobjdump" ]] &&
   ! compgen -G "$venv/lib/python*/site-packages/nvidia/cu*/bin/cuobjdump" >/dev/null; then
  echo "-- installing into .venv: nvidia-cuda-cuobjdump nvidia-cuda-nvdisasm"
  "$python" -m pip install -q --disable-pip-version-check nvidia-cuda-cuobjdump nvidia-cuda-nvdisasm
fi

if [[ -z "${VORTAN_PLATFORM:-}" ]]; then
  if command -v nvidia-smi >/dev/null && nvidia-smi -L >/dev/null 2>&1; then
    VORTAN_PLATFORM=cuda
  else
    VORTAN_PLATFORM=host
  fi
fi
export VORTAN_PLATFORM
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

echo "-- building and installing the Python package (target: $VORTAN_PLATFORM)"
"$python" -m pip install --disable-pip-version-check --no-build-isolation --no-deps \
  --config-settings="build-dir=build/python/$VORTAN_PLATFORM/{wheel_tag}" \
  "$root"
