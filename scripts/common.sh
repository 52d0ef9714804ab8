# Shared steps of the README commands: install what is missing, configure, build.
# Sourced by scripts/demo.sh and scripts/test.sh; every step is quick when nothing changed.

REPO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${JOBS:-2}"
CUDA_ARCH="${VORTAN_CUDA_ARCH:-80}"   # one architecture for development builds

log() { printf '\n==> %s\n' "$*"; }

# apt_get_waiting [sudo] <apt-get arguments>: apt-get that waits up to
# VORTAN_APT_LOCK_TIMEOUT seconds (default 600) for the Debian package lock when another
# package manager holds it (an unattended upgrade on a fresh machine, say) instead of
# failing at once, and says what to do when it still fails.
apt_get_waiting() {
  local sudo=()
  if [ "${1:-}" = sudo ]; then sudo=(sudo); shift; fi
  local timeout="${VORTAN_APT_LOCK_TIMEOUT:-600}"
  if ! "${sudo[@]}" env DEBIAN_FRONTEND="${DEBIAN_FRONTEND:-}" \
      apt-get -o DPkg::Lock::Timeout="$timeout" "$@"; then
    echo "error: apt-get $* failed. If another package manager held the Debian lock for" \
         "more than ${timeout} s, wait for it to finish (or raise VORTAN_APT_LOCK_TIMEOUT)" \
         "and run the command again." >&2
    return 1
  fi
}

# ensure_system_packages [--with-test-deps]: the library's build tools and libraries and
# Graphviz (the demo's tree picture); with the flag also GoogleTest for the C++ suites.
ensure_system_packages() {
  local wanted=(cmake ninja-build g++ ccache libboost-context-dev graphviz libsleef-dev)
  if [ "${1:-}" = --with-test-deps ]; then
    wanted+=(libgtest-dev libgmock-dev)
  fi
  local missing=()
  for pkg in "${wanted[@]}"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  if ((${#missing[@]})); then
    log "installing ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    apt_get_waiting $sudo update -qq
    DEBIAN_FRONTEND=noninteractive apt_get_waiting $sudo install -y -qq "${missing[@]}" >/dev/null
  fi
  if ! command -v nvcc >/dev/null 2>&1 && [ -x /usr/local/cuda/bin/nvcc ]; then
    export PATH="/usr/local/cuda/bin:$PATH"
  fi
}

has_gpu() {
  command -v nvidia-smi >/dev/null 2>&1 && nvidia-smi -L >/dev/null 2>&1
}

# cache_holds <build dir> <-DNAME=VALUE...>: whether the folder's CMake cache already has
# every one of these settings.
cache_holds() {
  local cache="$REPO_ROOT/$1/CMakeCache.txt"; shift
  [ -f "$cache" ] || return 1
  local setting
  for setting in "${@#-D}"; do
    awk -v name="${setting%%=*}" -v value="${setting#*=}" '
      index($0, name ":") == 1 && substr($0, index($0, "=") + 1) == value { found = 1 }
      END { exit !found }' "$cache" || return 1
  done
}

# configure_and_build <build dir> <-DNAME=VALUE...>: configures on first use and whenever
# a setting asked for differs from the folder's cache (a Python environment that appeared
# since, another architecture), then builds.
configure_and_build() {
  local dir="$1"; shift
  if [ ! -f "$REPO_ROOT/$dir/build.ninja" ] || ! cache_holds "$dir" "$@"; then
    cmake -S "$REPO_ROOT" -B "$REPO_ROOT/$dir" -G Ninja "$@"
  fi
  cmake --build "$REPO_ROOT/$dir" -j "$JOBS"
}

build_host() {
  log "building the host target"
  configure_and_build build/host -DVORTAN_PLATFORM=host
}

# The host target once more with AddressSanitizer and UndefinedBehaviorSanitizer, in its
# own folder (without benchmarks and Python); it runs the C++ suites.
build_host_sanitized() {
  log "building the host target with AddressSanitizer and UndefinedBehaviorSanitizer"
  configure_and_build build/host-sanitize -DVORTAN_PLATFORM=host \
    -DVORTAN_SANITIZE=address,undefined -DVORTAN_BUILD_BENCH=OFF
}

# The Python binding is compiled and linked too when the virtual environment exists
# (its stubs need an importable module, hence a GPU: they are left out here).
build_cuda() {
  log "compiling and linking the cuda target (sm_${CUDA_ARCH})"
  local python_args=()
  if [ -x "$REPO_ROOT/.venv/bin/python" ]; then
    python_args=(-DVORTAN_BUILD_PYTHON=ON -DVORTAN_PYTHON_STUBS=OFF
                 -DPython_EXECUTABLE="$REPO_ROOT/.venv/bin/python")
  fi
  configure_and_build build/cuda -DVORTAN_PLATFORM=cuda \
    -DCMAKE_CUDA_ARCHITECTURES="$CUDA_ARCH" -DVORTAN_BUILD_TESTS=OFF "${python_args[@]}"
}
