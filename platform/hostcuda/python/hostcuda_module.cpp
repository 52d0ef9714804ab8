// Python companion module `hostcuda`: what a GPU framework gives Python, on the emulated
// devices of the host platform layer. It copies NumPy arrays to a device and back, makes
// and destroys streams and waits for the devices. Device arrays are exported through
// DLPack with device type CUDA, so the engine module takes them like any framework's.
#include <hostcuda/runtime.h>
#include <hostcuda/testing.h>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using DeviceArray = nb::ndarray<nb::array_api, nb::device::cuda>;
using HostInput = nb::ndarray<nb::ro, nb::c_contig, nb::device::cpu>;
using AnyDeviceInput = nb::ndarray<nb::ro, nb::device::cuda>;
using HostArray = nb::ndarray<nb::numpy>;

class RuntimeOutOfMemory : public std::bad_alloc {
public:
    explicit RuntimeOutOfMemory(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Raises the runtime's failure as a Python exception: MemoryError for allocations,
// RuntimeError otherwise.
void check(cudaError_t code, const char* call) {
    if (code == cudaSuccess) {
        return;
    }
    (void)cudaGetLastError();  // a raised failure is not also left behind
    std::string message = std::string(call) + ": " + cudaGetErrorString(code);
    if (code == cudaErrorMemoryAllocation) {
        throw RuntimeOutOfMemory(message);
    }
    throw std::runtime_error(message);
}

// Selects a device for a scope and restores the caller's device on every exit.
class ScopedDevice {
public:
    explicit ScopedDevice(int device) {
        check(cudaGetDevice(&previous_), "cudaGetDevice");
        check(cudaSetDevice(device), "cudaSetDevice");
    }
    ~ScopedDevice() { (void)cudaSetDevice(previous_); }
    ScopedDevice(const ScopedDevice&) = delete;
    ScopedDevice& operator=(const ScopedDevice&) = delete;

private:
    int previous_ = 0;
};

struct DeviceAllocation {
    void* data;
    int device;
};

void free_device_allocation(void* p) noexcept {
    auto* allocation = static_cast<DeviceAllocation*>(p);
    int previous = 0;
    (void)cudaGetDevice(&previous);
    (void)cudaSetDevice(allocation->device);
    (void)cudaFree(allocation->data);  // waits for the device, as a framework's free would
    (void)cudaSetDevice(previous);
    delete allocation;
}

DeviceArray to_device(const HostInput& array, int device) {
    const std::size_t bytes = array.nbytes();
    void* data = nullptr;
    if (bytes > 0) {
        ScopedDevice on_device(device);
        check(cudaMalloc(&data, bytes), "cudaMalloc");
        const cudaError_t copied =
            cudaMemcpy(data, array.data(), bytes, cudaMemcpyHostToDevice);
        if (copied != cudaSuccess) {
            (void)cudaFree(data);
            check(copied, "cudaMemcpy");
        }
    } else {
        // Validate the ordinal even when there is nothing to copy.
        ScopedDevice on_device(device);
    }
    auto allocation = std::make_unique<DeviceAllocation>(DeviceAllocation{data, device});
    nb::capsule owner(allocation.get(), &free_device_allocation);
    allocation.release();
    std::vector<std::size_t> shape(array.ndim());
    for (std::size_t i = 0; i < array.ndim(); ++i) {
        shape[i] = array.shape(i);
    }
    return DeviceArray(data, shape.size(), shape.data(), owner, nullptr, array.dtype(),
                       nb::device::cuda::value, device);
}

// Copies any CUDA array back to the host, strides included, once every piece of work
// enqueued on its device (on any stream) has finished.
HostArray to_host(const AnyDeviceInput& array) {
    const std::size_t ndim = array.ndim();
    const std::size_t itemsize = array.itemsize();
    std::vector<std::size_t> shape(ndim);
    std::vector<std::int64_t> strides(ndim);
    // The element span [low, high) that the strides reach, relative to the first element.
    std::int64_t low = 0;
    std::int64_t high = 1;
    bool empty = false;
    for (std::size_t i = 0; i < ndim; ++i) {
        shape[i] = array.shape(i);
        strides[i] = array.stride(i);
        if (shape[i] == 0) {
            empty = true;
            continue;
        }
        const std::int64_t reach = static_cast<std::int64_t>(shape[i] - 1) * strides[i];
        (reach < 0 ? low : high) += reach;
    }
    const std::size_t span_bytes = empty ? 0 : static_cast<std::size_t>(high - low) * itemsize;

    std::unique_ptr<std::byte[]> buffer(new std::byte[std::max<std::size_t>(span_bytes, 1)]);
    if (span_bytes > 0) {
        ScopedDevice on_device(array.device_id());
        check(cudaDeviceSynchronize(), "cudaDeviceSynchronize");
        const auto* first = static_cast<const std::byte*>(array.data()) +
                            low * static_cast<std::int64_t>(itemsize);
        check(cudaMemcpy(buffer.get(), first, span_bytes, cudaMemcpyDeviceToHost),
              "cudaMemcpy");
    }
    std::byte* origin = buffer.get() - low * static_cast<std::int64_t>(itemsize);
    nb::capsule owner(buffer.get(), [](void* p) noexcept { delete[] static_cast<std::byte*>(p); });
    buffer.release();
    return HostArray(origin, ndim, shape.data(), owner, strides.data(), array.dtype(),
                     nb::device::cpu::value, 0);
}

int device_count() {
    int count = 0;
    check(cudaGetDeviceCount(&count), "cudaGetDeviceCount");
    return count;
}

void synchronize() {
    const int count = device_count();
    for (int device = 0; device < count; ++device) {
        ScopedDevice on_device(device);
        check(cudaDeviceSynchronize(), "cudaDeviceSynchronize");
    }
}

std::uint64_t create_stream(int device) {
    ScopedDevice on_device(device);
    cudaStream_t stream = nullptr;
    check(cudaStreamCreate(&stream), "cudaStreamCreate");
    return reinterpret_cast<std::uintptr_t>(stream);
}

void destroy_stream(std::uint64_t handle) {
    check(cudaStreamDestroy(reinterpret_cast<cudaStream_t>(static_cast<std::uintptr_t>(handle))),
          "cudaStreamDestroy");
}

}  // namespace

NB_MODULE(hostcuda, m) {
    m.doc() =
        "Emulated CUDA devices of the host platform layer: copies between NumPy and\n"
        "device arrays (exported through DLPack as CUDA arrays), streams and\n"
        "synchronisation. The device count comes from HOSTCUDA_DEVICE_COUNT, read at\n"
        "the first use of the runtime.";

    m.def("to_device", &to_device, "array"_a, "device"_a = 0,
          "Copy a host array to device `device` as a C-contiguous CUDA array\n"
          "(DLPack device type CUDA). Returns once the copy is complete.");
    m.def("to_host", &to_host, "array"_a,
          "Copy a CUDA DLPack array to a NumPy array, after all work enqueued on\n"
          "its device has finished.");
    m.def("synchronize", &synchronize, "Wait until every device has finished all its work.");
    m.def("device_count", &device_count, "Number of emulated devices.");
    m.def("create_stream", &create_stream, "device"_a = 0,
          "Create a stream on device `device`; returns its raw 64-bit handle.");
    m.def("destroy_stream", &destroy_stream, "handle"_a,
          "Destroy a stream made by create_stream. Enqueued work still completes.");

    m.def("fail_allocation", &hostcuda::testing::fail_allocation, "k"_a,
          "Make the k-th device allocation from now fail with out-of-memory\n"
          "(1 is the next one); 0 disables.");
    m.def("live_allocations", &hostcuda::testing::live_allocations, "device"_a,
          "Number of device allocations of `device` not yet freed.");
    m.def("live_bytes", &hostcuda::testing::live_bytes, "device"_a,
          "Bytes of device memory of `device` not yet freed.");
    m.def("peek_at_last_error", [] { return cudaGetErrorName(cudaPeekAtLastError()); },
          "The calling thread's last runtime error by name (\"cudaSuccess\" when none),\n"
          "left in place: a failure that an operation handled must not linger here.");
}
