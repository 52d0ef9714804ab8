#!/usr/bin/env bash
# The test command: installs what is missing (the tests' own dependencies too), compiles and
# links the cuda target (library, benchmarks, Python binding), checks its traversal PTX for
# implicit contraction (scripts/check_ptx.py) and reports its kernels' cost, failing on a
# spill (scripts/kernel_report.py), builds the host target and runs every C++ and Python test
# on it: the C++ suites in the default thread order and again with the threads of each block
# and the blocks of each grid in reverse and in a seeded random order (HOSTCUDA_SCHEDULE); the
# Python suite with the native CPU execution, then with the emulated kernels in each of
# those orders; and the C++ suites once more built with AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$REPO_ROOT"
# OpenMP's default busy waiting makes native CPU work several times slower when the suites
# run two at a time on 2 cores: idle threads sleep instead.
export OMP_WAIT_POLICY=passive

ensure_system_packages --with-test-deps
log "Python environment and package, with the tests' dependencies"
scripts/install_python.sh --with-test-deps
build_cuda
log "PTX of the traversal: no float operation left to implicit contraction"
.venv/bin/python scripts/check_ptx.py build/cuda
log "Kernels' registers, occupancy and instruction mix (sm_${CUDA_ARCH}); no spills"
.venv/bin/python scripts/kernel_report.py build/cuda
build_host

# Another seed each day, the same all day; HOSTCUDA_TEST_SEED repeats a run.
seed="${HOSTCUDA_TEST_SEED:-$(date +%Y%m%d)}"
status=0
log "C++ tests (host target)"
ctest --test-dir build/host --output-on-failure -j "$JOBS" || status=1
log "Python tests (native CPU execution)"
.venv/bin/python -m pytest tests/python -q -p no:cacheprovider || status=1
# The thread orders only change the emulated kernels, so the Python suite runs in them
# with VORTAN_HOST_EXECUTION=emulated: the CUDA code path through the binding stays tested.
for schedule in index reverse "random:$seed"; do
  if [ "$schedule" != index ]; then
    log "C++ tests, threads and blocks in $schedule order"
    HOSTCUDA_SCHEDULE="$schedule" ctest --test-dir build/host --output-on-failure -j "$JOBS" \
      || status=1
  fi
  log "Python tests, emulated kernels, threads and blocks in $schedule order"
  HOSTCUDA_SCHEDULE="$schedule" VORTAN_HOST_EXECUTION=emulated \
    .venv/bin/python -m pytest tests/python -q -p no:cacheprovider || status=1
done
build_host_sanitized
log "C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer"
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$REPO_ROOT/scripts/ubsan.supp" \
  ctest --test-dir build/host-sanitize --output-on-failure -j "$JOBS" || status=1
exit $status
