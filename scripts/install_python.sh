#!/usr/bin/env bash
# Creates the virtual environment .venv in the repository root if it is missing, installs
# the build and run-time dependencies that it lacks, and (re)installs the `vortan` package
# (vortan_module, and hostcuda on the host target) into it. Incremental: the CMake build
# folder under build/python/ persists, so a run with nothing changed only repackages.
#
#   scripts/install_python.sh                   what the package and the demo need
#   scripts/install_python.sh --with-test-deps  also what only the tests need: pytest, Dask
#                                               and Zarr, PyTorch, the CUDA binary utilities
#
# VORTAN_PLATFORM=host|cuda chooses the target; by default cuda where a GPU is present,
# host elsewhere.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
venv="$root/.venv"
python="$venv/bin/python"

with_test_deps=0
for argument in "$@"; do
  case "$argument" in
    --with-test-deps) with_test_deps=1 ;;
    *) echo "usage: $0 [--with-test-deps]" >&2; exit 2 ;;
  esac
done

if [[ ! -x "$python" ]]; then
  echo "-- creating $venv"
  if ! python3 -m venv "$venv"; then
    # Debian's interpreter keeps venv and ensurepip in a separate package.
    rm -rf "$venv"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    # Waits for the Debian lock (apt_get_waiting) rather than failing while another package
    # manager holds it.
    source "$root/scripts/common.sh"
    apt_get_waiting $sudo update -qq
    DEBIAN_FRONTEND=noninteractive apt_get_waiting $sudo install -y -qq python3-venv >/dev/null
    python3 -m venv "$venv"
  fi
fi

# Build requirements (pip runs the build without isolation, against these) and the
# package's run-time dependencies (pyproject.toml), Pillow for the demo's pictures, and with
# --with-test-deps the tests' own: each installed only when it cannot be imported.
declare -A requirement_of=(
  [nanobind]="nanobind>=2.2"
  [scikit_build_core]="scikit-build-core>=0.10"
  [numpy]="numpy"
  [PIL]="pillow"
  [trimesh]="trimesh"
  [scipy]="scipy"
  [tqdm]="tqdm"
  [matplotlib]="matplotlib"
  [skimage]="scikit-image"
)
if ((with_test_deps)); then
  # Dask and Zarr are the package's optional `distributed` extra (`vortan batch`, Zarr
  # grids): the demo runs neither.
  requirement_of+=(
    [pytest]="pytest"
    [dask]="dask"
    [distributed]="distributed"
    [zarr]="zarr"
  )
fi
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

if ((with_test_deps)); then
  # PyTorch, the optional dependency of vortan.torch, for its tests. PyPI's Linux wheel
  # declares the whole CUDA stack (2.8 GB with triton, cusolver and the CUDA Python
  # bindings); importing it and running on the CPU needs only the libraries that its own
  # libraries link, so the wheel is installed without its declared dependencies and those
  # libraries (versions as its requirements resolve) and its pure-Python dependencies beside
  # it: about 2.3 GB to download, once per pip cache.
  if ! "$python" -c "import torch" 2>/dev/null; then
    echo "-- installing into .venv: torch (without triton, cusolver and the CUDA bindings)"
    "$python" -m pip install -q --disable-pip-version-check --no-deps \
      torch==2.15.0 \
      nvidia-cuda-runtime==13.2.86 nvidia-cublas==13.4.1.3 nvidia-cufft==12.2.0.57 \
      nvidia-cufile==1.17.1.22 nvidia-cuda-cupti==13.2.86 nvidia-cuda-nvrtc==13.2.86 \
      nvidia-cusparse==12.7.10.12 nvidia-cusparselt-cu13==0.8.1 nvidia-nccl-cu13==2.30.7 \
      nvidia-cudnn-cu13==9.26.0.51 nvidia-nvshmem-cu13==3.7.2 nvidia-nvjitlink==13.5.79
    "$python" -m pip install -q --disable-pip-version-check filelock "typing-extensions>=4.13.0" \
      "sympy>=1.13.3" "networkx>=2.5.1" jinja2 "fsspec>=0.8.5"
  fi

  # The CUDA binary utilities that scripts/kernel_report.py reads the kernels with: the
  # toolkit's when it has them, else the registry's packages.
  nvcc_bin="$(dirname "$(command -v nvcc || echo /usr/local/cuda/bin/nvcc)")"
  if [[ ! -x "$nvcc_bin/cuobjdump" ]] &&
     ! compgen -G "$venv/lib/python*/site-packages/nvidia/cu*/bin/cuobjdump" >/dev/null; then
    echo "-- installing into .venv: nvidia-cuda-cuobjdump nvidia-cuda-nvdisasm"
    "$python" -m pip install -q --disable-pip-version-check nvidia-cuda-cuobjdump nvidia-cuda-nvdisasm
  fi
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
