// Device-side facilities of the CUDA platform on the CPU: execution-space keywords,
// thread indices, block barriers, warp collectives, atomics, fences and cached loads.
//
// Each CUDA thread of a block is a fiber; all fibers of a block share one OS worker
// thread and run one at a time, switching at barriers, warp collectives and every so many
// spin points (atomics, fences, coherent loads), in the order HOSTCUDA_SCHEDULE sets. The
// executor (src/block_scheduler.cpp) points the thread-local state below at the running
// fiber before every switch.
#pragma once

#include <hostcuda/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>  // before __noinline__ below: libstdc++ spells that attribute the same way
#include <type_traits>

// ---------------------------------------------------------------------------------------
// Execution-space and storage keywords. Device and host code are the same C++ here.
#ifndef __global__
#define __global__
#endif
#ifndef __device__
#define __device__
#endif
#ifndef __host__
#define __host__
#endif
#ifndef __forceinline__
#define __forceinline__ inline __attribute__((always_inline))
#endif
#ifndef __noinline__
#define __noinline__ __attribute__((noinline))
#endif
#ifndef __constant__
#define __constant__
#endif
#ifndef __align__
#define __align__(n) alignas(n)
#endif
#ifndef __launch_bounds__
#define __launch_bounds__(...)
#endif
// One block runs on one OS worker at a time and all its fibers share that worker, so
// thread-local storage is exactly per-block storage.
#ifndef __shared__
#define __shared__ static thread_local
#endif

namespace hostcuda {
namespace detail {

// The indices of the running CUDA thread; one record per fiber.
struct ThreadIndices {
    uint3 thread_idx;
    uint3 block_idx;
    dim3 block_dim;
    dim3 grid_dim;
};

extern thread_local constinit const ThreadIndices* current_indices;
extern thread_local constinit unsigned char* current_dynamic_shared;
// Counts down the spin points (atomics, fences, coherent loads) a thread passes; at zero
// the thread lets the others of its block run.
extern thread_local constinit unsigned spin_points_left;

enum class CollectiveKind : std::uint8_t {
    shfl_idx,
    shfl_up,
    shfl_down,
    shfl_xor,
    ballot,
    any,
    all,
    syncwarp,
};

// Meets the other lanes of `mask` at a warp collective and returns this lane's result
// (the shuffled bits, or the ballot/vote result). `param` is the source lane, delta or
// lane mask of a shuffle.
std::uint64_t warp_collective(CollectiveKind kind, unsigned mask, std::uint64_t value,
                              int param, int width);
// Lanes of the calling warp converged at this call of __activemask.
unsigned warp_active_mask();
// Block barrier; returns the number of threads of the block whose predicate was non-zero.
int block_barrier(int predicate);
// Grid barrier of a cooperative launch.
void grid_barrier();
bool grid_is_cooperative();
// Lets the other threads of the block run before the caller continues.
void yield_thread();
// Called every so many spin points: yields when the caller is a thread of a block.
void spin_point_reached();

// Threads of a block share one OS thread and switch only where the code lets them, yet a
// GPU thread that waits for another thread of its block (a spin loop on an atomic, a
// flag read after a fence) gets there because its block's threads run independently.
// Every atomic, fence and coherent load is a spin point: every 64th lets the others run.
inline void spin_point() {
    if (--spin_points_left == 0) spin_point_reached();
}

template <typename T>
inline std::uint64_t to_lane_bits(const T& value) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8,
                  "warp shuffles move trivially copyable values of at most 8 bytes");
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof(T));
    return bits;
}

template <typename T>
inline T from_lane_bits(std::uint64_t bits, const T& like) {
    T value = like;
    std::memcpy(&value, &bits, sizeof(T));
    return value;
}

template <typename T>
inline T shuffle(CollectiveKind kind, unsigned mask, const T& var, int param, int width) {
    return from_lane_bits(warp_collective(kind, mask, to_lane_bits(var), param, width), var);
}

}  // namespace detail

// The block's dynamic shared memory: 16-byte aligned, as large as the launch asked for.
inline unsigned char* dynamic_shared_memory() { return detail::current_dynamic_shared; }

}  // namespace hostcuda

// ---------------------------------------------------------------------------------------
// Built-in variables.
#define threadIdx (::hostcuda::detail::current_indices->thread_idx)
#define blockIdx (::hostcuda::detail::current_indices->block_idx)
#define blockDim (::hostcuda::detail::current_indices->block_dim)
#define gridDim (::hostcuda::detail::current_indices->grid_dim)
inline constexpr int warpSize = 32;

// ---------------------------------------------------------------------------------------
// Block barriers.
inline void __syncthreads() { ::hostcuda::detail::block_barrier(0); }
inline int __syncthreads_count(int predicate) {
    return ::hostcuda::detail::block_barrier(predicate);
}
inline int __syncthreads_and(int predicate) {
    const int arrived = static_cast<int>(blockDim.x * blockDim.y * blockDim.z);
    return ::hostcuda::detail::block_barrier(predicate) == arrived;
}
inline int __syncthreads_or(int predicate) {
    return ::hostcuda::detail::block_barrier(predicate) != 0;
}

// ---------------------------------------------------------------------------------------
// Warp collectives. Every lane named in `mask` must reach the same collective with the
// same mask; the executor reports any other use.
inline void __syncwarp(unsigned mask = 0xffffffffu) {
    ::hostcuda::detail::warp_collective(::hostcuda::detail::CollectiveKind::syncwarp, mask, 0,
                                        0, 32);
}

template <typename T>
inline T __shfl_sync(unsigned mask, T var, int src_lane, int width = warpSize) {
    return ::hostcuda::detail::shuffle(::hostcuda::detail::CollectiveKind::shfl_idx, mask, var,
                                       src_lane, width);
}
template <typename T>
inline T __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
    return ::hostcuda::detail::shuffle(::hostcuda::detail::CollectiveKind::shfl_up, mask, var,
                                       static_cast<int>(delta), width);
}
template <typename T>
inline T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
    return ::hostcuda::detail::shuffle(::hostcuda::detail::CollectiveKind::shfl_down, mask, var,
                                       static_cast<int>(delta), width);
}
template <typename T>
inline T __shfl_xor_sync(unsigned mask, T var, int lane_mask, int width = warpSize) {
    return ::hostcuda::detail::shuffle(::hostcuda::detail::CollectiveKind::shfl_xor, mask, var,
                                       lane_mask, width);
}

inline unsigned __ballot_sync(unsigned mask, int predicate) {
    return static_cast<unsigned>(::hostcuda::detail::warp_collective(
        ::hostcuda::detail::CollectiveKind::ballot, mask, predicate != 0, 0, 32));
}
inline int __any_sync(unsigned mask, int predicate) {
    return static_cast<int>(::hostcuda::detail::warp_collective(
        ::hostcuda::detail::CollectiveKind::any, mask, predicate != 0, 0, 32));
}
inline int __all_sync(unsigned mask, int predicate) {
    return static_cast<int>(::hostcuda::detail::warp_collective(
        ::hostcuda::detail::CollectiveKind::all, mask, predicate != 0, 0, 32));
}
// Lanes run one at a time here, so "converged" is decided when the warp cannot go on: the
// lanes then waiting at this same call are the active ones. Always inlined, even without
// optimisation, so that each call site is its own call of warp_active_mask.
inline __attribute__((always_inline)) unsigned __activemask() {
    return ::hostcuda::detail::warp_active_mask();
}

// ---------------------------------------------------------------------------------------
// Atomics: real atomic read-modify-writes, because blocks run on different OS threads.
namespace hostcuda::detail {

template <typename T>
inline T atomic_fetch_add(T* address, T value) {
    spin_point();
    return std::atomic_ref<T>(*address).fetch_add(value);
}
template <typename T>
inline T atomic_fetch_sub(T* address, T value) {
    spin_point();
    return std::atomic_ref<T>(*address).fetch_sub(value);
}
template <typename T>
inline T atomic_exchange(T* address, T value) {
    spin_point();
    return std::atomic_ref<T>(*address).exchange(value);
}
template <typename T>
inline T atomic_compare_swap(T* address, T compare, T value) {
    spin_point();
    std::atomic_ref<T>(*address).compare_exchange_strong(compare, value);
    return compare;  // the old value, whether or not the swap happened
}
// Applies `update` to the stored value with a compare-exchange loop; returns the old value.
template <typename T, typename Update>
inline T atomic_update(T* address, Update update) {
    spin_point();
    std::atomic_ref<T> ref(*address);
    T old = ref.load();
    while (!ref.compare_exchange_weak(old, update(old))) {
    }
    return old;
}
// Bitwise read-modify-writes.
template <typename T>
inline T atomic_fetch_and(T* address, T value) {
    spin_point();
    return std::atomic_ref<T>(*address).fetch_and(value);
}
template <typename T>
inline T atomic_fetch_or(T* address, T value) {
    spin_point();
    return std::atomic_ref<T>(*address).fetch_or(value);
}
template <typename T>
inline T atomic_fetch_xor(T* address, T value) {
    spin_point();
    return std::atomic_ref<T>(*address).fetch_xor(value);
}
template <typename T>
inline T atomic_fetch_max(T* address, T value) {
    return atomic_update(address, [value](T old) { return old < value ? value : old; });
}
template <typename T>
inline T atomic_fetch_min(T* address, T value) {
    return atomic_update(address, [value](T old) { return value < old ? value : old; });
}

}  // namespace hostcuda::detail

inline int atomicAdd(int* a, int v) { return ::hostcuda::detail::atomic_fetch_add(a, v); }
inline unsigned atomicAdd(unsigned* a, unsigned v) {
    return ::hostcuda::detail::atomic_fetch_add(a, v);
}
inline unsigned long long atomicAdd(unsigned long long* a, unsigned long long v) {
    return ::hostcuda::detail::atomic_fetch_add(a, v);
}
inline float atomicAdd(float* a, float v) { return ::hostcuda::detail::atomic_fetch_add(a, v); }
inline double atomicAdd(double* a, double v) {
    return ::hostcuda::detail::atomic_fetch_add(a, v);
}

inline int atomicSub(int* a, int v) { return ::hostcuda::detail::atomic_fetch_sub(a, v); }
inline unsigned atomicSub(unsigned* a, unsigned v) {
    return ::hostcuda::detail::atomic_fetch_sub(a, v);
}

inline int atomicMax(int* a, int v) { return ::hostcuda::detail::atomic_fetch_max(a, v); }
inline unsigned atomicMax(unsigned* a, unsigned v) {
    return ::hostcuda::detail::atomic_fetch_max(a, v);
}
inline unsigned long long atomicMax(unsigned long long* a, unsigned long long v) {
    return ::hostcuda::detail::atomic_fetch_max(a, v);
}
inline int atomicMin(int* a, int v) { return ::hostcuda::detail::atomic_fetch_min(a, v); }
inline unsigned atomicMin(unsigned* a, unsigned v) {
    return ::hostcuda::detail::atomic_fetch_min(a, v);
}
inline unsigned long long atomicMin(unsigned long long* a, unsigned long long v) {
    return ::hostcuda::detail::atomic_fetch_min(a, v);
}

inline int atomicCAS(int* a, int compare, int v) {
    return ::hostcuda::detail::atomic_compare_swap(a, compare, v);
}
inline unsigned atomicCAS(unsigned* a, unsigned compare, unsigned v) {
    return ::hostcuda::detail::atomic_compare_swap(a, compare, v);
}
inline unsigned long long atomicCAS(unsigned long long* a, unsigned long long compare,
                                    unsigned long long v) {
    return ::hostcuda::detail::atomic_compare_swap(a, compare, v);
}
inline unsigned short atomicCAS(unsigned short* a, unsigned short compare, unsigned short v) {
    return ::hostcuda::detail::atomic_compare_swap(a, compare, v);
}

inline int atomicExch(int* a, int v) { return ::hostcuda::detail::atomic_exchange(a, v); }
inline unsigned atomicExch(unsigned* a, unsigned v) {
    return ::hostcuda::detail::atomic_exchange(a, v);
}
inline unsigned long long atomicExch(unsigned long long* a, unsigned long long v) {
    return ::hostcuda::detail::atomic_exchange(a, v);
}
inline float atomicExch(float* a, float v) { return ::hostcuda::detail::atomic_exchange(a, v); }

inline int atomicAnd(int* a, int v) { return ::hostcuda::detail::atomic_fetch_and(a, v); }
inline unsigned atomicAnd(unsigned* a, unsigned v) {
    return ::hostcuda::detail::atomic_fetch_and(a, v);
}
inline unsigned long long atomicAnd(unsigned long long* a, unsigned long long v) {
    return ::hostcuda::detail::atomic_fetch_and(a, v);
}
inline int atomicOr(int* a, int v) { return ::hostcuda::detail::atomic_fetch_or(a, v); }
inline unsigned atomicOr(unsigned* a, unsigned v) {
    return ::hostcuda::detail::atomic_fetch_or(a, v);
}
inline unsigned long long atomicOr(unsigned long long* a, unsigned long long v) {
    return ::hostcuda::detail::atomic_fetch_or(a, v);
}
inline int atomicXor(int* a, int v) { return ::hostcuda::detail::atomic_fetch_xor(a, v); }
inline unsigned atomicXor(unsigned* a, unsigned v) {
    return ::hostcuda::detail::atomic_fetch_xor(a, v);
}
inline unsigned long long atomicXor(unsigned long long* a, unsigned long long v) {
    return ::hostcuda::detail::atomic_fetch_xor(a, v);
}

// ((old >= limit) ? 0 : old + 1), as one atomic step.
inline unsigned atomicInc(unsigned* a, unsigned limit) {
    return ::hostcuda::detail::atomic_update(
        a, [limit](unsigned old) { return old >= limit ? 0u : old + 1u; });
}
// (((old == 0) || (old > limit)) ? limit : old - 1), as one atomic step.
inline unsigned atomicDec(unsigned* a, unsigned limit) {
    return ::hostcuda::detail::atomic_update(
        a, [limit](unsigned old) { return (old == 0u || old > limit) ? limit : old - 1u; });
}

// ---------------------------------------------------------------------------------------
// Fences. The threads of a block share one OS thread, so a block-scope fence only has to
// keep the compiler from reordering.
inline void __threadfence_block() {
    ::hostcuda::detail::spin_point();
    std::atomic_signal_fence(std::memory_order_seq_cst);
}
inline void __threadfence() {
    ::hostcuda::detail::spin_point();
    std::atomic_thread_fence(std::memory_order_seq_cst);
}
inline void __threadfence_system() {
    ::hostcuda::detail::spin_point();
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// ---------------------------------------------------------------------------------------
// Cache-hinted loads and stores: the hints mean nothing on the CPU. Loads that may see
// other threads' writes (all but __ldg's read-only data) are spin points, and for scalars
// relaxed atomic loads: blocks run on different OS threads, where a plain read of a word
// that another block updates atomically is a data race.
namespace hostcuda::detail {
template <typename T>
inline T coherent_load(const T* p) {
    spin_point();
    if constexpr ((std::is_arithmetic_v<T> || std::is_pointer_v<T>) && sizeof(T) <= 8) {
        return std::atomic_ref<T>(*const_cast<T*>(p)).load(std::memory_order_relaxed);
    } else {
        return *p;
    }
}
}  // namespace hostcuda::detail

template <typename T>
inline T __ldg(const T* p) { return *p; }
template <typename T>
inline T __ldcg(const T* p) { return ::hostcuda::detail::coherent_load(p); }
template <typename T>
inline T __ldca(const T* p) { return ::hostcuda::detail::coherent_load(p); }
template <typename T>
inline T __ldcs(const T* p) { return ::hostcuda::detail::coherent_load(p); }
template <typename T>
inline void __stcg(T* p, std::type_identity_t<T> v) { *p = v; }
template <typename T>
inline void __stcs(T* p, std::type_identity_t<T> v) { *p = v; }

// ---------------------------------------------------------------------------------------
// Timing and scheduling hints.
inline long long clock64() {
    return static_cast<long long>(
        std::chrono::steady_clock::now().time_since_epoch().count());
}
// A thread that waits for another thread of its own block must let it run.
inline void __nanosleep(unsigned) { ::hostcuda::detail::yield_thread(); }
