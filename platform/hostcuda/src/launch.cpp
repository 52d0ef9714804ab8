// Launch validation and queueing of grids for the executor.
#include <hostcuda/launch.h>

#include "device_registry.h"
#include "executor.h"
#include "last_error.h"
#include "schedule.h"
#include "streams.h"

#include <atomic>
#include <cstring>
#include <utility>

namespace hostcuda::detail {
namespace {

// Looks at each axis on its own first, since a zero axis would make the thread product 0 and pass
// the limit below. submit_launch runs this before validate_cooperative, which relies on the
// result.
cudaError_t validate_shape(dim3 grid, dim3 block) {
    const unsigned int grid_dims[3] = {grid.x, grid.y, grid.z};
    const unsigned int block_dims[3] = {block.x, block.y, block.z};
    for (int axis = 0; axis < 3; ++axis) {
        if (grid_dims[axis] == 0 || grid_dims[axis] > max_grid_dims[axis] ||
            block_dims[axis] == 0 || block_dims[axis] > max_block_dims[axis]) {
            return cudaErrorInvalidConfiguration;
        }
    }
    // The leading 1ull makes the product 64 bits wide from the first multiplication; in 32 bits a
    // block of 65536 x 65536 x 1 would wrap to 0.
    unsigned long long threads = 1ull * block.x * block.y * block.z;
    return threads > static_cast<unsigned long long>(max_threads_per_block)
               ? cudaErrorInvalidConfiguration
               : cudaSuccess;
}

// Accepts a grid only if all its blocks can be resident together: with 8 resident blocks per
// multiprocessor and 4 multiprocessors, 32 blocks pass and 33 are refused. Expects a shape that
// passed validate_shape, so that the 32-bit thread product below stays within the block limit.
cudaError_t validate_cooperative(const Device& device, dim3 grid, dim3 block,
                                 std::size_t dynamic_shared_bytes) {
    if (!device.cooperative_launch.load()) {
        return cudaErrorNotSupported;
    }
    int threads = static_cast<int>(block.x * block.y * block.z);
    unsigned long long resident =
        1ull * static_cast<unsigned long long>(
                   resident_blocks_per_multiprocessor(threads, dynamic_shared_bytes)) *
        static_cast<unsigned long long>(device.multiprocessor_count.load());
    unsigned long long blocks = 1ull * grid.x * grid.y * grid.z;
    return blocks > resident ? cudaErrorCooperativeLaunchTooLarge : cudaSuccess;
}

}  // namespace

// Cuts the name out of the signature and strips its wrapping, so "[with auto Kernel = (& scale)]"
// gives "scale". Text without the marker comes back whole.
std::string kernel_name_from_signature(const char* pretty_function) {
    // GCC: "const char* hostcuda::detail::kernel_name() [with auto Kernel = NAME]".
    std::string text = pretty_function;
    const char* marker = "Kernel = ";
    std::size_t start = text.find(marker);
    if (start == std::string::npos) {
        return text;
    }
    start += std::strlen(marker);
    // The last bracket is taken, so a name that contains brackets itself is not cut short.
    std::size_t end = text.rfind(']');
    std::string name = text.substr(start, end == std::string::npos || end < start ? std::string::npos
                                                                                   : end - start);
    // A pointer may be spelt "& name" or "(& name)".
    while (!name.empty() && (name.front() == '(' || name.front() == '&' || name.front() == ' ')) {
        name.erase(0, 1);
    }
    // A closing parenthesis goes only when its opening one was stripped above: "scale)" becomes
    // "scale", while "run(int)" stays.
    while (!name.empty() && name.back() == ')' && name.find('(') == std::string::npos) {
        name.pop_back();
    }
    return name;
}

cudaError_t submit_launch(const char* kernel_name, dim3 grid, dim3 block,
                          std::size_t dynamic_shared_bytes, cudaStream_t handle,
                          bool cooperative, std::function<void()> body) {
    if (cudaError_t status = validate_shape(grid, block); status != cudaSuccess) {
        return record_error(status);
    }
    if (dynamic_shared_bytes > max_shared_bytes_per_block) {
        return record_error(cudaErrorInvalidValue);
    }
    // The stream is read only after resolve_stream has succeeded, so the order of the two
    // conditions matters.
    std::shared_ptr<Stream> stream;
    // A kernel runs on the current device; a stream of another device is not a handle
    // that device knows.
    if (resolve_stream(handle, &stream) != cudaSuccess || stream->device != current_device()) {
        return record_error(cudaErrorInvalidResourceHandle);
    }
    if (cooperative) {
        if (cudaError_t status = validate_cooperative(device(stream->device), grid, block,
                                                      dynamic_shared_bytes);
            status != cudaSuccess) {
            return record_error(status);
        }
    }
    GridLaunch launch;
    launch.kernel_name = kernel_name;
    launch.grid = grid;
    launch.block = block;
    launch.dynamic_shared_bytes = dynamic_shared_bytes;
    launch.cooperative = cooperative;
    launch.device = stream->device;
    // Every launch shuffles differently, yet a run with the same seed repeats itself.
    static std::atomic<std::uint64_t> launches{0};
    const Schedule schedule = current_schedule();
    launch.order = schedule.order;
    // Numbers start at 1 and are shared by all host threads. A launch rejected above takes no
    // number and so does not shift the seeds of later ones.
    launch.seed = derive_seed(schedule.seed, launches.fetch_add(1) + 1);
    launch.body = std::move(body);
    // The closure owns the launch, body included, but kernel_name is only a pointer, so its text
    // must outlive the queued work.
    enqueue_on(*stream, [launch = std::move(launch)] { run_grid(launch); });
    return cudaSuccess;
}

}  // namespace hostcuda::detail
