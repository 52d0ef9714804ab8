// The Python extension module `vortan_module`: the `VortanEngine` class over one engine
// backend. Arrays cross as DLPack arrays of device type CUDA; the binding checks what the
// parameter types cannot express (devices agreeing, lengths matching) and hands raw
// device pointers, counts and the device ordinal to the backend.
#include "backend_limits.h"
#include "device_allocation.h"
#if defined(VORTAN_HOST_PLATFORM)
#include "cpu/parallel.h"
#endif
#include "normal_solver.h"
#include "scoped_device.h"
#include "utils.h"
#include "vortan_cuda.h"

#if defined(__NVCC__)
// nanobind's loop over a function's arguments compares an unsigned index with a count of
// zero for functions without arguments (`_execution`); nvcc warns about it, and warnings
// are errors on the cuda target.
#pragma nv_diag_suppress 186
#endif
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/function.h>
#include <nanobind/stl/array.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Array parameters: any DLPack producer, C order, resident on a CUDA device. Implicit
// conversion (nanobind's default) may copy to fix dtype or order, never the device.
template <typename Scalar, typename Shape>
using CudaArray = nb::ndarray<nb::array_api, Scalar, Shape, nb::c_contig, nb::device::cuda>;

using TriangleArray = CudaArray<float, nb::shape<-1, 3, 3>>;
using Vec3Array = CudaArray<float, nb::shape<-1, 3>>;
using IndexArray = CudaArray<std::uint32_t, nb::shape<-1, 3>>;
using ScalarArray = CudaArray<float, nb::shape<-1>>;
// Results have no fixed shape type so that (Q,) and (N, 3) share one wrapper.
using ResultArray = nb::ndarray<nb::array_api, float, nb::c_contig, nb::device::cuda>;
using IndexResultArray = nb::ndarray<nb::array_api, std::int64_t, nb::c_contig, nb::device::cuda>;

// Owner of a query result handed to Python. Besides the pointer and the query stream it
// keeps the device: a raw handle of 0 names the legacy default stream of the *current*
// device, and a stream destroyed meanwhile makes the free fall back to the current
// device, so the free must run with the result's device selected.
struct ResultHolder {
    // Taken from a DeviceArray by wrap_result and freed once, by release_result. The struct has no
    // destructor of its own, so deleting a holder without going through release_result leaves the
    // device memory untouched.
    void* data;
    // Copied from the array's own deleter, so that the CudaDeleter rebuilt in release_result frees
    // on the stream the original deleter would have used.
    cudaStream_t stream;
    int device;
};

// Cleanup function of the capsule made in wrap_result: it runs once the last array or DLPack
// consumer sharing the capsule lets go, which can be long after the query. It is noexcept because
// it is called from Python's object teardown, where a C++ exception has no caller to reach.
void release_result(void* p) noexcept {
    auto* holder = static_cast<ResultHolder*>(p);
    {
        // The inner braces end the device selection before the holder is deleted. The holder
        // itself must outlive the free, since the device, the stream and the pointer are all read
        // from it.
        vortan_cuda::ScopedDevice on_result_device(holder->device);
        CudaDeleter{holder->stream}(holder->data);
    }
    delete holder;
}

// Hands a backend result to Python as a DLPack-capable CUDA array on `device`. The array
// owns only its device memory, so it stays valid after the engine is gone.
template <typename Element>
nb::ndarray<nb::array_api, Element, nb::c_contig, nb::device::cuda> wrap_result(
    DeviceArray<Element> result, std::initializer_list<std::size_t> shape, int device) {
    // The holder only copies the pointer here; `result` still owns the memory. If the allocation
    // or the capsule below throws, `result` frees the device memory and the holder goes as a plain
    // struct, so there is neither a leak nor a double free.
    auto holder = std::make_unique<ResultHolder>(
        ResultHolder{result.get(), result.get_deleter().stream, device});
    // Once this constructor returns, the capsule will call release_result on the holder. The two
    // release() calls that follow cannot throw, so there is no point at which two owners could
    // both free the memory after a failure.
    nb::capsule owner(holder.get(), &release_result);
    // From here the capsule frees the memory.
    holder.release();
    // The DeviceArray must give up the pointer now that the capsule owns it; otherwise its
    // destructor at the end of this function would free memory Python is about to use.
    Element* data = result.release();
    // Passing `owner` makes the array hold a reference to the capsule, which ties the memory to
    // the array's lifetime. The empty braces stand for the strides: nanobind then derives C-order
    // ones from the shape, so {10, 3} gets strides of 3 and 1 elements.
    return nb::ndarray<nb::array_api, Element, nb::c_contig, nb::device::cuda>(
        data, shape, owner, {}, nb::dtype<Element>(), nb::device::cuda::value, device);
}

// What a broken or hostile DLPack producer can claim and no parameter type rules out,
// refused before any device work with the argument's name (ValueError in Python): a
// null data pointer under a non-empty shape, which the kernels would read through, and
// a device ordinal this process does not have.
template <typename Array>
void check_array(const Array& array, const char* name) {
    // Saturating: a claimed shape whose product wraps (to 0, say) must not pass for empty.
    uint64_t elements = 1;
    // The product starts at 1, so a (5, 3) array counts 15 elements and a (0, 3) array counts 0.
    // With 2^63 rows of 3, plain 64-bit arithmetic would wrap to 2^63; the saturating product
    // stays at UINT64_MAX instead and is caught below.
    for (std::size_t axis = 0; axis < array.ndim(); ++axis) {
        elements = saturating_product(elements, static_cast<uint64_t>(array.shape(axis)));
    }
    // UINT64_MAX is the mark of a saturated product, so it has to be tested before the count is
    // used for anything else, the message of the next check included.
    if (elements == UINT64_MAX) {
        throw std::invalid_argument(std::string(name) +
                                    ": the array's shape claims more than 2^64 elements.");
    }
    // An empty array may carry a null pointer: producers commonly export one for zero elements,
    // and there is nothing to read through it. Only a null pointer with a positive count is
    // refused.
    if (elements != 0 && array.data_handle() == nullptr) {
        throw std::invalid_argument(std::string(name) + ": the array has " +
                                    std::to_string(elements) +
                                    " elements but a null data pointer.");
    }
    // The count is asked from the runtime at each check. If asking fails, that error is thrown as
    // a CudaRuntimeError, so a broken driver or runtime is not reported to the caller as a bad
    // device ordinal in their array.
    int devices = 0;
    const cudaError_t counted = vortan_cuda::report_cuda_error(cudaGetDeviceCount(&devices),
                                                               __FILE__, __LINE__);
    if (counted != cudaSuccess) {
        (void)cudaGetLastError();  // raised here, not by the next launch
        throw vortan_cuda::CudaRuntimeError(counted);
    }
    // With two devices the ordinals 0 and 1 pass, and -1 or 2 are refused. The device comparisons
    // made later by the callers can therefore assume that the ordinals they compare exist.
    if (array.device_id() < 0 || array.device_id() >= devices) {
        throw std::invalid_argument(std::string(name) + ": the array claims CUDA device " +
                                    std::to_string(array.device_id()) +
                                    ", which does not exist (device ordinals run from 0 to " +
                                    std::to_string(devices - 1) + ").");
    }
}

// The engine's work runs without the interpreter lock, so that other Python threads go
// on meanwhile: the arrays it reads stay alive through the call's arguments, and every
// Python object (results, errors) is made after the lock is taken back.
template <typename Work>
auto without_gil(Work&& work) {
    // The return value is built before `released` is destroyed, so it comes into being without the
    // lock: `work` must return plain C++ objects such as a DeviceArray or a backend pointer, and
    // must not touch Python objects. When `work` throws, unwinding takes the lock back before
    // nanobind turns the exception into a Python one.
    nb::gil_scoped_release released;
    return work();
}

// The solver's default targets, 0.5 at every point, on the points' device: a
// stream-ordered allocation on that device's legacy default stream, which orders after
// the solve's own (blocking) stream; the solve drains its stream before it returns.
class DefaultTargets {
public:
    // Needs a device ordinal that exists; solve_normals passes that of `pc` after check_array has
    // accepted it. A count of 0 is allowed and skips the fill.
    DefaultTargets(std::size_t count, int device) : device_(device) {
        // Must come before the allocation: the null stream passed to the buffer below means the
        // default stream of whichever device is selected at that moment.
        vortan_cuda::ScopedDevice on_points_device(device);
        // Filled before it is kept: released on the points' device should the fill fail.
        vortan_cuda::StreamBuffer<float> targets(count, nullptr);
        // With 1000 points this writes 1000 floats of 0.5; with none there is no memory to write
        // to.
        if (count > 0) {
            vortan_cuda::thrust_fill_float(targets.get(), count, 0.5f);
        }
        // When a constructor throws, its object's destructor does not run. A local buffer covers
        // that case: it is destroyed before `on_points_device`, being declared after it, and so
        // still with the right device selected. Only a filled buffer reaches the member.
        targets_ = std::move(targets);
    }
    // Runs on whichever thread and current device the solve ends with, so the points' device has
    // to be selected again before the buffer is freed.
    ~DefaultTargets() {
        vortan_cuda::ScopedDevice on_points_device(device_);
        // The explicit reset is needed: members are destroyed after the destructor's body, when
        // `on_points_device` is already gone and another device may be selected again.
        targets_.reset();
    }
    // Declaring the copy operations deleted also suppresses the implicit moves. The object can
    // therefore not be relocated, and solve_normals builds it in place inside its optional.
    DefaultTargets(const DefaultTargets&) = delete;
    DefaultTargets& operator=(const DefaultTargets&) = delete;
    // The pointer is valid only as long as this object, so the owner has to stay in scope until
    // the solve has returned.
    const float* data() const { return targets_.get(); }

private:
    int device_;
    // Starts as an empty buffer, which lets the constructor do its work on a local one and move it
    // in as the last step.
    vortan_cuda::StreamBuffer<float> targets_{0, nullptr};
};

}  // namespace

// One engine: exactly one backend is set; every method dispatches on the mode.
struct VortanEngine {
    // Set by the constructors to match the pointer they fill. with_backend dereferences the
    // pointer this flag selects without testing it, so changing the flag alone would lead to a
    // null dereference.
    bool is_triangle_mode = false;
    // Member order makes the default destructor release the triangle backend first,
    // then the point backend.
    std::unique_ptr<VortanBackend<PointNormal>> point_backend;
    // Null in point mode, just as point_backend is null in triangle mode. Code that goes to one of
    // the pointers directly has to test is_triangle_mode first.
    std::unique_ptr<VortanBackend<Triangle>> triangle_backend;

    // Takes over the backend. The pointer's type chooses between the two constructors, so the mode
    // cannot be given wrongly by the caller. The unique_ptr members make an engine movable but not
    // copyable.
    explicit VortanEngine(std::unique_ptr<VortanBackend<Triangle>> backend)
        : is_triangle_mode(true), triangle_backend(std::move(backend)) {}
    explicit VortanEngine(std::unique_ptr<VortanBackend<PointNormal>> backend)
        : is_triangle_mode(false), point_backend(std::move(backend)) {}

    // Calls `query` with the active backend.
    template <typename Query>
    decltype(auto) with_backend(Query&& query) const {
        // Both branches are compiled whatever the mode, so `query` must be valid for both backend
        // types. With decltype(auto) the two returns must also deduce the same type, which is why
        // the query functions wrap their results into a ResultArray inside the lambda. A generic
        // lambda taking `const auto&` fits.
        if (is_triangle_mode) {
            return query(*triangle_backend);
        }
        return query(*point_backend);
    }

    int device() const {
        // The ordinal comes from the backend and is not stored a second time here, so the two
        // cannot drift apart.
        return with_backend([](const auto& backend) { return backend.device_id(); });
    }

    // A query reads the backend's arrays from the query's device: both must agree.
    void check_query_device(int query_device) const {
        // Called after check_array, so a made-up ordinal has been reported by then and this
        // message is left for real but different devices. The array is refused and not copied
        // across: an engine on device 0 rejects queries on device 1, and the caller moves them.
        if (query_device != device()) {
            throw std::runtime_error(
                "Queries must reside on the same CUDA device as the engine.");
        }
    }
};

namespace {

// The texts in this part of the file are adjacent string literals joined into one, so each line
// has to carry its own \n. The leading spaces inside the quotes are shown as they stand.
constexpr const char* kModuleDoc =
    "GPU-accelerated Differentiable Winding Number Field library.\n"
    "\n"
    "        Compatible with any framework supporting DLPack / Array API \n"
    "        (PyTorch, JAX, CuPy, etc.). All inputs must reside on the same \n"
    "        CUDA device.";

// The signature texts help() shows are written here only: tests/python/test_interface.py
// reads every text passed to nb::sig from this file and checks the module and the stub
// patterns (cmake/vortan_module.stub-patterns) against them.
constexpr const char* kTrianglesSig =
    "def __init__(self, triangles: Array[N, 3, 3; float32; cuda]) -> None";
// Shown for the one-argument constructor. The failures raised by check_array (a null pointer, an
// impossible shape, an unknown device) come before the coordinate check named here, because they
// are made before the backend is built.
constexpr const char* kTrianglesDoc =
    "Initialize the engine from a triangle soup.\n"
    "\n"
    "Args:\n"
    "    triangles: (N, 3, 3) float32 CUDA array of N triangles, each given by\n"
    "        its three vertices. Vertices are to be ordered counter-clockwise\n"
    "        when seen from the front.\n"
    "\n"
    "Raises:\n"
    "    ValueError: a vertex coordinate is NaN or infinite (the message names\n"
    "        the first such triangle).";

constexpr const char* kMeshSig =
    "def __init__(self, vertices: Array[M, 3; float32; cuda], "
    "triange_indices: Array[N, 3; uint32; cuda]) -> None";
// M and N are independent, so there is no length rule between the two arrays; a cube is 8 vertices
// and 12 index rows, for example.
constexpr const char* kMeshDoc =
    "Initialize the engine from a soup of N triangles over M shared vertices.\n"
    "\n"
    "Args:\n"
    "    vertices: (M, 3) float32 CUDA array of vertex positions.\n"
    "    triangle_indices: (N, 3) uint32 CUDA array; each row holds the indices\n"
    "        of the three vertices of one triangle. Vertices are to be ordered\n"
    "        counter-clockwise when seen from the front.\n"
    "\n"
    "Raises:\n"
    "    ValueError: a vertex coordinate is NaN or infinite (the message names\n"
    "        the first such vertex).";

constexpr const char* kPointsSig =
    "def __init__(self, points: Array[N, 3; float32; cuda], "
    "normals: Array[N, 3; float32; cuda]) -> None";
// Both arrays share the one N, which init_from_points enforces. The length of a normal carries the
// area, so normals scaled to unit length would describe a different surface.
constexpr const char* kPointsDoc =
    "Initialize the engine from a point cloud with scaled normals.\n"
    "\n"
    "Args:\n"
    "    points: (N, 3) float32 CUDA array of point positions.\n"
    "    normals: (N, 3) float32 CUDA array of scaled normals.\n"
    "        The scaled normal direction is the orientation,\n"
    "        the scale the associated voronoi area.\n"
    "\n"
    "Raises:\n"
    "    ValueError: a point or normal coordinate is NaN or infinite (the\n"
    "        message names the first such point or normal).";

// nanobind shows a text given through nb::sig as it is and does not compare it with the bound
// arguments. The defaults here (0.2, 2e-2, 100, -1) repeat those given in NB_MODULE, so a change
// to one has to be made in the other, and in the docstring below where it quotes them.
constexpr const char* kSolveNormalsSig =
    "def solve_normals(pc: Array[N, 3; float32; cuda], extra_points: Array[K, 3; float32; "
    "cuda], extra_wn: Array[K; float32; cuda], pc_wn: Optional[Array[N; float32; cuda]] = "
    "None, alpha_extra: float = 0.2, *, tolerance: float = 2e-2, max_iterations: int = 100, "
    "beta: float32 = -1, epsilon: float32 = -1, exact: bool = False, "
    "progress: Optional[Callable[[int, float, float], None]] = None) -> VortanEngine";
// The stopping rule is relative: with a tolerance of 0.02 and a gradient of 5 at zero normals, the
// solve stops once the gradient has fallen to 0.1. That same relative gradient is the third
// argument of `progress` and the number in the RuntimeWarning.
constexpr const char* kSolveNormalsDoc =
    "Solve for scaled normals that best satisfy winding-number constraints.\n"
    "\n"
    "Args:\n"
    "    pc: (N, 3) float32 CUDA array of source points.\n"
    "    extra_points: (K, 3) float32 CUDA array of query points whose winding\n"
    "        numbers are known.\n"
    "    extra_wn: (K,) float32 CUDA array of target winding numbers at\n"
    "        extra_points.\n"
    "    pc_wn: (N,) float32 CUDA array of target winding numbers at the source\n"
    "        points; 0.5 for all points when None.\n"
    "    alpha_extra: weight of the extra constraints against the point-cloud\n"
    "        constraints. Default 0.2.\n"
    "    tolerance: the solve stops when the gradient of the objective has\n"
    "        fallen to this fraction of its value at zero normals.\n"
    "    max_iterations: at most this many iterations; stopping there before\n"
    "        the tolerance is met issues a RuntimeWarning.\n"
    "    beta, epsilon: accuracy and regularisation of the winding numbers the\n"
    "        solve evaluates, as for compute; a negative epsilon selects 0.4\n"
    "        times sqrt(A / N), A the surface area of the points' bounding box:\n"
    "        about half their spacing, where the solve converges fastest.\n"
    "    exact: evaluate them by summing over all points (O(N^2) per\n"
    "        iteration), the reference.\n"
    "    progress: called as progress(iteration, residual, gradient) after\n"
    "        each iteration, with |b - Ax|/|b| and the objective's relative\n"
    "        gradient.\n"
    "\n"
    "The solve is conjugate gradients on the normal equations from zero\n"
    "normals: it tends to the least-squares solution of minimum norm.\n"
    "\n"
    "Returns:\n"
    "    A new VortanEngine over the points with the solved scaled normals.\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: extra_wn does not have one value per extra point.\n"
    "    ValueError: a non-finite coordinate or target, a negative\n"
    "        alpha_extra or tolerance.";

constexpr const char* kScaledNormalsSig =
    "@property\n"
    "def scaled_normals(self) -> Array[N, 3]";
constexpr const char* kScaledNormalsDoc =
    "A copy of the stored scaled normals, an (N, 3) float32 CUDA array.";

constexpr const char* kComputeSig =
    "def compute(self, queries: Array[N, 3; flaot32; cuda], beta: float32 = -1, "
    "epsilon: float32 = -1, stream: uint64_t = 0) -> Array";
// The defaults for beta and epsilon belong to the backend: the binding passes a negative value
// through unchanged, so the numbers quoted here are not set anywhere in this file.
constexpr const char* kComputeDoc =
    "Winding numbers at the query points, approximated through the tree.\n"
    "\n"
    "Args:\n"
    "    queries: (N, 3) float32 CUDA array of query points.\n"
    "    beta: controls the degree of approximation: a group of primitives\n"
    "        farther than beta times its radius is replaced by its expansion.\n"
    "        Larger is more precise and slower. Any negative number selects\n"
    "        the default, 2.0 for point clouds and 2.3 for triangles.\n"
    "    epsilon: regularisation scale for point clouds only: at distance at\n"
    "        least 2 * epsilon the potential is unregularised, below it is\n"
    "        smoothly damped to a finite maximum. Any negative number selects\n"
    "        the default 1/250.\n"
    "    stream: raw 64-bit handle of the CUDA stream to run on, for example\n"
    "        the value a framework reports for its current stream. Default 0\n"
    "        (the default stream).\n"
    "\n"
    "Returns:\n"
    "    (N,) float32 CUDA array of winding numbers; NaN at a query with a\n"
    "    NaN or infinite coordinate (and only there).";

constexpr const char* kClosestPointSig =
    "def closest_point(self, queries: Array[N, 3; float32, cuda], stream: uint64_t = 0) "
    "-> tuple[Array, Array, Array]";
// The three arrays are separate allocations with separate owners, so a caller may keep the
// distances and drop the points and the indices.
constexpr const char* kClosestPointDoc =
    "The nearest primitive to each query point, found through the tree.\n"
    "\n"
    "For triangles the distance is to the closest point of the nearest triangle\n"
    "(its interior, an edge or a vertex); for point clouds it is the distance to the\n"
    "nearest point. Exact up to float rounding at any scale; among primitives at the\n"
    "same distance the one with the lowest index wins.\n"
    "\n"
    "Args:\n"
    "    queries: (N, 3) float32 CUDA array of query points.\n"
    "    stream: raw 64-bit handle of the CUDA stream to run on. Default 0 (the\n"
    "        default stream).\n"
    "\n"
    "Returns:\n"
    "    A tuple of CUDA arrays: distance (N,) float32, closest point (N, 3)\n"
    "    float32 and the nearest primitive's index in the input (N,) int64 (a\n"
    "    triangle's, or a point's). A query with a NaN or infinite coordinate gets\n"
    "    NaN, a NaN point and -1; an engine without primitives gives +inf, NaN\n"
    "    points and -1.";

constexpr const char* kSignedDistanceSig =
    "def signed_distance(self, queries: Array[N, 3; float32, cuda], beta: float32 = -1, "
    "epsilon: float32 = -1, stream: uint64_t = 0, truncate: float32 = inf) -> Array";
// The sign and the magnitude come from different computations: the distance from the nearest
// primitive, the sign from the winding number. With w = 0.45 from the coarse pass the value is
// within 0.1 of 1/2 and is evaluated again; with w = 0.9 the point is inside without a second
// look.
constexpr const char* kSignedDistanceDoc =
    "Signed distances: the distance of closest_point, negative inside.\n"
    "\n"
    "Inside is where the winding number w exceeds 1/2, with w from the same\n"
    "approximation as compute at this beta (robust to holes, flipped and\n"
    "intersecting faces). Only w's side of 1/2 is needed: w is first evaluated\n"
    "coarsely, and again at beta only where the coarse value lies within 0.1 of 1/2.\n"
    "For point clouds the distance is to the nearest point.\n"
    "\n"
    "Args:\n"
    "    queries: (N, 3) float32 CUDA array of query points.\n"
    "    beta, epsilon: as for compute (negative selects the defaults).\n"
    "    stream: raw 64-bit handle of the CUDA stream to run on. Default 0.\n"
    "    truncate: clamp |d| to this distance, >= 0 (a truncated field);\n"
    "        primitives farther than it are not searched for. Default inf (no\n"
    "        clamp); 0 leaves only the sign (+0 outside, -0 inside).\n"
    "\n"
    "Returns:\n"
    "    (N,) float32 CUDA array; NaN at a query with a NaN or infinite\n"
    "    coordinate; +inf (clamped to truncate) for an engine without primitives.\n"
    "\n"
    "Raises:\n"
    "    ValueError: truncate is NaN or negative (-inf included), or more\n"
    "        queries than one call supports; before any work.";

constexpr const char* kGridSig =
    "def grid(self, origin: tuple[float, float, float], spacing: tuple[float, float, float], "
    "shape: tuple[int, int, int], beta: float32 = -1, epsilon: float32 = -1, stream: uint64_t = 0, "
    "block_start: Optional[tuple[int, int, int]] = None, "
    "block_shape: Optional[tuple[int, int, int]] = None) -> Array";
// Cell (2, 0, 1) of a grid with origin (0, 0, 0) and spacing (0.5, 0.5, 0.25) lies at (1, 0,
// 0.25). Blocks keep the indices of the whole grid, so a caller can fill a large array piece by
// piece without shifting the origin, which could change the rounding of the coordinates.
constexpr const char* kGridDoc =
    "Winding numbers at the cells of a regular grid, the far field shared\n"
    "between neighbouring cells (faster than compute on the same points, with\n"
    "its accuracy).\n"
    "\n"
    "Args:\n"
    "    origin: (x, y, z) of cell (0, 0, 0).\n"
    "    spacing: (hx, hy, hz), finite and positive: cell (i, j, k) lies at\n"
    "        origin + (i, j, k) * spacing (each coordinate one float32 fused\n"
    "        multiply-add).\n"
    "    shape: (NX, NY, NZ) cells, at least one along every axis.\n"
    "    beta, epsilon: as for compute (negative: the defaults).\n"
    "    stream: raw 64-bit handle of the CUDA stream to run on; default 0.\n"
    "    block_start, block_shape: with both given, only the block of\n"
    "        block_shape cells from block_start is computed and returned, with\n"
    "        the same values as in the whole grid (bit for bit), so a large grid\n"
    "        runs block by block in bounded memory. Default: the whole grid.\n"
    "\n"
    "Returns:\n"
    "    (NX, NY, NZ) (or block_shape) float32 CUDA array, x slowest.\n"
    "\n"
    "Raises:\n"
    "    ValueError: a non-finite origin, a spacing that is not finite and\n"
    "    positive, a shape or block with no cell along an axis, more than 2^24\n"
    "    cells along an axis, a block outside the grid, or a block of more than\n"
    "    2^31 cells (counted without overflow); before any work.\n"
    "    MemoryError: the device has no room for the result or the working set;\n"
    "    nothing is left allocated and the next call works.";

constexpr const char* kBruteForceSig =
    "def brute_force(self, queries: Array[N, 3; float32, cuda], epsilon: float32 = -1, "
    "stream: uint64_t = 0)-> Array";
constexpr const char* kBruteForceDoc =
    "Exact winding numbers by summing over all primitives, O(N^2).\n"
    "\n"
    "Args:\n"
    "    queries: (N, 3) float32 CUDA array of query points.\n"
    "    epsilon: regularisation scale for point clouds only: at distance at\n"
    "        least 2 * epsilon the potential is unregularised, below it is\n"
    "        smoothly damped to a finite maximum. Any negative number selects\n"
    "        the default 1/250.\n"
    "    stream: raw 64-bit handle of the CUDA stream to run on, for example\n"
    "        the value a framework reports for its current stream. Default 0\n"
    "        (the default stream).\n"
    "\n"
    "Returns:\n"
    "    (N,) float32 CUDA array of winding numbers; NaN at a query with a\n"
    "    NaN or infinite coordinate (and only there).";

constexpr const char* kGradientSig =
    "def gradient(self, queries: Array[Q, 3; float32; cuda], beta: float32 = -1, "
    "epsilon: float32 = -1, stream: uint64_t = 0) -> Array[Q, 3; float32; cuda]";
// The default beta differs from that of compute for point clouds (2.3 against 2.0). To compare a
// value with its gradient under the same tree decisions, the caller has to pass one explicit beta
// to both.
constexpr const char* kGradientDoc =
    "Gradients of the winding number with respect to the query position,\n"
    "approximated through the tree: the near primitives' exact gradients and\n"
    "the far groups' expansions differentiated.\n"
    "\n"
    "Args:\n"
    "    queries: (Q, 3) float32 CUDA array of query points.\n"
    "    beta: as for compute (an explicit beta takes the decisions compute\n"
    "        takes); any negative number selects the default, 2.3 for both\n"
    "        kinds (a gradient converges more slowly than the value).\n"
    "    epsilon: regularisation scale for point clouds, as for compute; the\n"
    "        gradient is that of the damped potential.\n"
    "    stream: raw 64-bit handle of the CUDA stream to run on. Default 0.\n"
    "\n"
    "Returns:\n"
    "    (Q, 3) float32 CUDA array, in the inverse unit of the coordinates; a\n"
    "    row of NaN at a query with a NaN or infinite coordinate.";

constexpr const char* kGradientBruteForceSig =
    "def gradient_brute_force(self, queries: Array[Q, 3; float32; cuda], epsilon: float32 = "
    "-1, stream: uint64_t = 0) -> Array[Q, 3; float32; cuda]";
constexpr const char* kGradientBruteForceDoc =
    "Exact gradients of the winding number with respect to the query position:\n"
    "every primitive's closed-form gradient summed, O(N Q). The reference for\n"
    "gradient, as brute_force is for compute.\n"
    "\n"
    "Args:\n"
    "    queries: (Q, 3) float32 CUDA array of query points.\n"
    "    epsilon: regularisation scale for point clouds, as for brute_force.\n"
    "    stream: raw 64-bit handle of the CUDA stream to run on. Default 0.\n"
    "\n"
    "Returns:\n"
    "    (Q, 3) float32 CUDA array; a row of NaN at a query with a NaN or\n"
    "    infinite coordinate.";

constexpr const char* kGradScaledNormalsSig =
    "def grad_scaled_normals(self, grad_output: Array[Q; float32; cuda], "
    "queries: Array[Q, 3; float32; cuda], beta: float32 = -1, epsilon: float32 = -1, "
    "stream: uint64_t = 0) -> Array[N, 3; float32; cuda]";
// The roles are reversed against compute: there the sum runs over primitives for each query, here
// over queries for each point. The result therefore has one row per point, whatever the number of
// queries.
constexpr const char* kGradScaledNormalsDoc =
    "Vector-Jacobian product of a scalar loss through the winding numbers at the\n"
    "query points with respect to the scaled normals: sum over q of\n"
    "grad_output[q] * dw(q)/dn_i for every point i. Subject to change.\n"
    "\n"
    "The sum over the queries is evaluated with a tree over the queries (a group\n"
    "of them farther than beta times its radius from a point is replaced by its\n"
    "moments), O((N + Q) log); grad_scaled_normals_brute_force sums every pair.\n"
    "\n"
    "Args:\n"
    "    grad_output: (Q,) float32 CUDA array, the gradient of the loss with\n"
    "        respect to the winding numbers at the queries.\n"
    "    queries: (Q, 3) float32 CUDA array of the query points.\n"
    "    beta: accuracy parameter as for compute; negative selects the default.\n"
    "    epsilon: regularisation scale as for compute; negative selects the\n"
    "        default 1/250.\n"
    "    stream: raw 64-bit handle of the CUDA stream to run on. Default 0.\n"
    "\n"
    "Returns:\n"
    "    (N, 3) float32 CUDA array in the order and units of the points. A query\n"
    "    with a NaN or infinite coordinate takes no part.\n"
    "\n"
    "Raises:\n"
    "    ValueError: grad_output does not hold one value per query.\n"
    "    RuntimeError: an array on another device than the engine, or an engine\n"
    "        made of triangles.";

constexpr const char* kGradPointsSig =
    "def grad_points(self, grad_output: Array[Q; float32; cuda], "
    "queries: Array[Q, 3; float32; cuda], beta: float32 = -1, epsilon: float32 = -1, "
    "stream: uint64_t = 0) -> Array[float32; cuda]";
// The shape of the result depends on how the engine was built, which is why the signature names no
// dimensions; grad_points_of makes the choice.
constexpr const char* kGradPointsDoc =
    "Vector-Jacobian product of a scalar loss through the winding numbers at the\n"
    "query points with respect to the source positions: sum over q of\n"
    "grad_output[q] * dw(q)/dx for every source position x. Subject to change.\n"
    "\n"
    "The sum over the queries is evaluated with a tree over the queries, O((N +\n"
    "Q) log); grad_points_brute_force sums every pair.\n"
    "\n"
    "Args:\n"
    "    grad_output: (Q,) float32 CUDA array, the gradient of the loss with\n"
    "        respect to the winding numbers at the queries.\n"
    "    queries: (Q, 3) float32 CUDA array of the query points.\n"
    "    beta: accuracy parameter as for compute; negative selects the default.\n"
    "    epsilon: regularisation scale for point clouds, as for compute.\n"
    "    stream: raw 64-bit handle of the CUDA stream to run on. Default 0.\n"
    "\n"
    "Returns:\n"
    "    float32 CUDA array in the caller's order and units: (N, 3) per point of\n"
    "    a point cloud, (M, 3) per vertex of an indexed mesh (summed over the\n"
    "    triangles using it), (N, 3, 3) per triangle and vertex of a soup.\n"
    "\n"
    "Raises:\n"
    "    ValueError: grad_output does not hold one value per query.\n"
    "    RuntimeError: an array on another device than the engine.";

constexpr const char* kGradScaledNormalsBruteForceSig =
    "def grad_scaled_normals_brute_force(self, grad_output: Array[Q; float32; cuda], "
    "queries: Array[Q, 3; float32; cuda], epsilon: float32 = -1, stream: uint64_t = 0) -> "
    "Array[N, 3; float32; cuda]";
constexpr const char* kGradScaledNormalsBruteForceDoc =
    "grad_scaled_normals summed exactly over every (point, query) pair, O(N Q):\n"
    "the reference, as brute_force is to compute. Arguments, result and errors\n"
    "as for grad_scaled_normals.";

constexpr const char* kGradPointsBruteForceSig =
    "def grad_points_brute_force(self, grad_output: Array[Q; float32; cuda], "
    "queries: Array[Q, 3; float32; cuda], epsilon: float32 = -1, stream: uint64_t = 0) -> "
    "Array[float32; cuda]";
constexpr const char* kGradPointsBruteForceDoc =
    "grad_points summed exactly over every (source, query) pair, O(N Q): the\n"
    "reference, as brute_force is to compute. Arguments, result and errors as\n"
    "for grad_points.";

constexpr const char* kDumpSig = "def dump(self) -> str";
constexpr const char* kDumpDoc =
    "A detailed string representation of the internal BVH8 tree: a Graphviz DOT\n"
    "document with one table per node and leaf (centre, box, expansion\n"
    "coefficients, and the primitives of each leaf).";

// `self` points to raw storage that nanobind has allocated but not constructed. Everything that
// can fail happens before the placement new, so an exception leaves no half-built engine for
// nanobind to destroy.
void init_from_triangles(VortanEngine* self, const TriangleArray& triangles) {
    check_array(triangles, "triangles");
    auto backend = without_gil([&] {
        // The count is the number of triangles, not of floats: a (12, 3, 3) array passes 12 for
        // its 108 values. The arrays are captured by reference, which is fine because without_gil
        // returns before this function does.
        return VortanBackend<Triangle>::CreateFromTriangles(triangles.data(), triangles.shape(0),
                                                            triangles.device_id());
    });
    // Constructs the engine in place and hands it the backend; assignment would be wrong here,
    // since there is no engine at `self` yet to assign to.
    new (self) VortanEngine(std::move(backend));
}

void init_from_mesh(VortanEngine* self, const Vec3Array& vertices,
                    const IndexArray& triangle_indices) {
    // Both arrays are checked before their devices are compared, so the comparison below is
    // between ordinals that exist.
    check_array(vertices, "vertices");
    check_array(triangle_indices, "triangle_indices");
    // The factory receives a single ordinal, that of the vertices, and reads both arrays there.
    // Indices on another device would be read through a pointer that does not belong to it.
    if (vertices.device_id() != triangle_indices.device_id()) {
        throw std::runtime_error("Vertices and triangle_indices must be on the same CUDA device.");
    }
    auto backend = without_gil([&] {
        return VortanBackend<Triangle>::CreateFromMesh(vertices.data(), vertices.shape(0),
                                                       triangle_indices.data(),
                                                       triangle_indices.shape(0),
                                                       vertices.device_id());
    });
    new (self) VortanEngine(std::move(backend));
}

void init_from_points(VortanEngine* self, const Vec3Array& points, const Vec3Array& normals) {
    check_array(points, "points");
    check_array(normals, "normals");
    // One ordinal is passed on for both arrays, as for a mesh.
    if (points.device_id() != normals.device_id()) {
        throw std::runtime_error("Points and Normals must be on the same CUDA device.");
    }
    // Only the number of points is handed on and it has to serve for the normals as well: 100
    // points with 90 normals would make the backend read 10 rows past the end.
    if (points.shape(0) != normals.shape(0)) {
        throw std::runtime_error("Shape of points must be equal to shape of normals.");
    }
    auto backend = without_gil([&] {
        return VortanBackend<PointNormal>::CreateFromPoints(points.data(), normals.data(),
                                                            points.shape(0), points.device_id());
    });
    new (self) VortanEngine(std::move(backend));
}

// Static factory behind VortanEngine.solve_normals: it checks the arrays, supplies targets where
// none were given, runs the solver and wraps the backend it returns in a new engine. The engine is
// returned by value, and nanobind moves it into the Python object.
VortanEngine solve_normals(const Vec3Array& pc, const Vec3Array& extra_points,
                           const ScalarArray& extra_wn, const std::optional<ScalarArray>& pc_wn,
                           float alpha_extra, double tolerance, std::uint32_t max_iterations,
                           float beta, float epsilon, bool exact,
                           const std::optional<nb::callable>& progress) {
    check_array(pc, "pc");
    check_array(extra_points, "extra_points");
    check_array(extra_wn, "extra_wn");
    if (pc_wn) {
        check_array(*pc_wn, "pc_wn");
    }
    // The device of `pc` is the reference that the other arrays are compared with, and the one the
    // solve runs on.
    const int device = pc.device_id();
    if (extra_points.device_id() != device || extra_wn.device_id() != device) {
        throw std::runtime_error("All input arrays must reside on the same CUDA device.");
    }
    // The optional array is checked apart from the others because it may be absent; its device and
    // length are read only when it is there.
    if (pc_wn) {
        if (pc_wn->device_id() != device) {
            throw std::runtime_error("pc_wn must reside on the same CUDA device as pc.");
        }
        // The solver gets no separate count for these targets, so they must match the number of
        // points.
        if (pc_wn->shape(0) != pc.shape(0)) {
            throw std::runtime_error("pc_wn must have one value per point.");
        }
    }
    // Unequal lengths would read past the shorter array.
    if (extra_wn.shape(0) != extra_points.shape(0)) {
        // Both lengths are put in the message, so that a mix-up such as 50 extra points with 5
        // values can be seen at once.
        throw std::runtime_error("extra_wn must have one value per extra point (" +
                                 std::to_string(extra_points.shape(0)) + " extra points, " +
                                 std::to_string(extra_wn.shape(0)) + " values).");
    }
    // Released on every exit, the unwinding of a failed solve included.
    // More points than the solve supports are refused by it before any target is read:
    // nothing is sized from such a count.
    std::optional<DefaultTargets> default_targets;
    if (!pc_wn && pc.shape(0) <= MAX_PRIMITIVES) {
        // Built in place with emplace, since DefaultTargets can be neither copied nor moved. The
        // optional stays empty when the caller gave pc_wn, which avoids an allocation nobody would
        // read.
        default_targets.emplace(pc.shape(0), device);
    }
    // Three cases: the caller's own array, read where it lies; the 0.5 buffer; or null when the
    // point count is above MAX_PRIMITIVES. Both owners live in this function's scope or its
    // arguments, so the raw pointer stays valid through the solve.
    const float* targets =
        pc_wn ? pc_wn->data() : default_targets ? default_targets->data() : nullptr;

    // A negative beta or epsilon is passed on as it is; choosing the default for it is left to the
    // solver.
    vortan::NormalSolveOptions options;
    options.tolerance = tolerance;
    options.max_iterations = max_iterations;
    options.beta = beta;
    options.epsilon = epsilon;
    options.exact = exact;
    // Stays an empty std::function when no callback was given. That is the solver's sign that
    // there is nobody to report to, so it must not be called without a test.
    std::function<void(const vortan::NormalSolveProgress&)> report;
    if (progress) {
        // Holds the callable by reference, which is enough because `progress` outlives the solve.
        // It runs a Python object directly and so needs the interpreter lock; the solve below is
        // not wrapped in without_gil for that reason. An exception raised in Python leaves the
        // call as nb::python_error.
        report = [&callback = *progress](const vortan::NormalSolveProgress& state) {
            callback(state.iteration, state.residual, state.normal_residual);
        };
    }
    // Each array goes over as a bare pointer. Only the counts of `pc` and `extra_points` go with
    // them, which is what the length checks above make sufficient.
    vortan::NormalSolution solution = vortan::solve_normals(
        pc.data(), pc.shape(0), extra_points.data(), extra_points.shape(0), extra_wn.data(),
        targets, alpha_extra, device, options, report);
    // Stopping early is not treated as a failure: the engine is still returned below with the
    // normals reached so far, and the caller learns of it from the warning.
    if (!solution.converged) {
        const std::string message =
            "solve_normals stopped after " + std::to_string(solution.last.iteration) +
            " iterations with the relative gradient at " +
            std::to_string(solution.last.normal_residual) + ", above the tolerance " +
            std::to_string(tolerance) + "; the normals may be inaccurate.";
        // A nonzero result means that the warning filters turned the warning into an exception,
        // which is then already set in the interpreter. python_error picks it up, and the solved
        // engine is released as `solution` goes out of scope. The level 1 assigns the warning to
        // the calling Python line.
        if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) {
            throw nb::python_error();  // warnings turned into errors
        }
    }
    // Selects the point-backend constructor, so the result behaves like an engine built from
    // points and normals.
    return VortanEngine(std::move(solution.engine));
}

ResultArray scaled_normals(const VortanEngine& engine) {
    // Has to come first: in triangle mode point_backend is null and the lines below dereference
    // it.
    if (engine.is_triangle_mode) {
        throw std::runtime_error("Normals are not explicitly stored for triangle based geometry.");
    }
    const auto& backend = *engine.point_backend;
    // The result has one row per stored point, so 2000 points give (2000, 3). It goes through
    // wrap_result like a query result and is owned by the array, not by the engine.
    return wrap_result(backend.get_normals(), {backend.point_count(), 3}, backend.device_id());
}

// The pattern the other query functions follow: check the array, compare its device with the
// engine's, run the backend without the interpreter lock, then wrap the result with the lock held
// again.
ResultArray compute(const VortanEngine& engine, const Vec3Array& queries, float beta,
                    float epsilon, std::uint64_t stream) {
    // Must precede the device comparison, so that a null pointer or a device that does not exist
    // is reported under the argument's name.
    check_array(queries, "queries");
    engine.check_query_device(queries.device_id());
    const std::size_t count = queries.shape(0);
    return engine.with_backend([&](const auto& backend) {
        auto result =
            without_gil([&] { return backend.compute(queries.data(), count, beta, epsilon, stream); });
        // Outside without_gil on purpose: making the capsule and the array creates Python objects,
        // which needs the lock. The shape {count} gives a flat array, so 10 queries return (10,)
        // and no queries return (0,).
        return wrap_result(std::move(result), {count}, backend.device_id());
    });
}

// Cell counts and indices from Python: negative ones are refused like a zero count.
std::array<std::uint64_t, 3> cell_counts(const std::array<std::int64_t, 3>& values, const char* what) {
    // Converts three signed values to the unsigned type the backend takes. `what` names the
    // argument in the message, since the function serves the shape, the block's start and the
    // block's shape.
    std::array<std::uint64_t, 3> out{};
    for (int d = 0; d < 3; ++d) {
        // Tested before the cast because -1 would turn into 2^64 - 1 and look like a huge count.
        // Zero passes here: it is a valid start index, and only a count of zero is wrong, which is
        // not decided in this function.
        if (values[d] < 0) {
            throw std::invalid_argument(std::string("grid ") + what + " must not be negative, got (" +
                                        std::to_string(values[0]) + ", " + std::to_string(values[1]) +
                                        ", " + std::to_string(values[2]) + ").");
        }
        out[d] = static_cast<std::uint64_t>(values[d]);
    }
    return out;
}

ResultArray grid(const VortanEngine& engine, const std::array<double, 3>& origin,
                 const std::array<double, 3>& spacing, const std::array<std::int64_t, 3>& shape,
                 float beta, float epsilon, std::uint64_t stream,
                 const std::optional<std::array<std::int64_t, 3>>& block_start,
                 const std::optional<std::array<std::int64_t, 3>>& block_shape) {
    // A start without a shape, or the reverse, does not define a block. Falling back to a default
    // for the missing half would return cells the caller did not ask for, so it is refused.
    if (block_start.has_value() != block_shape.has_value()) {
        throw std::invalid_argument("grid: give block_start and block_shape together, or neither.");
    }
    // Python floats arrive as doubles and are narrowed here, so the backend judges the float32
    // values: a spacing of 1e-60 is positive in Python but arrives as 0.
    const float o[3] = {float(origin[0]), float(origin[1]), float(origin[2])};
    const float h[3] = {float(spacing[0]), float(spacing[1]), float(spacing[2])};
    const auto cells = cell_counts(shape, "shape");
    // Without a block the start is (0, 0, 0) and the extent below is the whole shape, so the
    // backend sees one form of the call in both cases.
    const auto start = block_start ? cell_counts(*block_start, "block_start") : std::array<std::uint64_t, 3>{};
    // For shape (64, 64, 64), block_start (0, 0, 32) and block_shape (64, 64, 32) this is (64, 64,
    // 32), the second half along z. `cells` keeps describing the whole grid and is passed along
    // with it.
    const auto extent = block_shape ? cell_counts(*block_shape, "block_shape") : cells;
    return engine.with_backend([&](const auto& backend) {
        auto result = without_gil([&] {
            return backend.grid(o, h, cells.data(), start.data(), extent.data(), beta, epsilon, stream);
        });
        // The result is shaped by the extent and not by the grid's full shape, since that is how
        // many cells were computed. The last axis varies fastest in C order, which makes x the
        // slowest.
        return wrap_result(std::move(result), {extent[0], extent[1], extent[2]}, backend.device_id());
    });
}

// Same steps as compute, without a beta because no group of primitives is approximated.
ResultArray brute_force(const VortanEngine& engine, const Vec3Array& queries, float epsilon,
                        std::uint64_t stream) {
    check_array(queries, "queries");
    engine.check_query_device(queries.device_id());
    const std::size_t count = queries.shape(0);
    return engine.with_backend([&](const auto& backend) {
        auto result =
            without_gil([&] { return backend.brute_force(queries.data(), count, epsilon, stream); });
        return wrap_result(std::move(result), {count}, backend.device_id());
    });
}

ResultArray gradient(const VortanEngine& engine, const Vec3Array& queries, float beta,
                     float epsilon, std::uint64_t stream) {
    check_array(queries, "queries");
    engine.check_query_device(queries.device_id());
    const std::size_t count = queries.shape(0);
    return engine.with_backend([&](const auto& backend) {
        auto result =
            without_gil([&] { return backend.gradient(queries.data(), count, beta, epsilon, stream); });
        // Three components per query: 10 queries give a (10, 3) array over 30 floats. The second
        // dimension has to agree with what the backend allocated, since wrap_result takes the
        // shape on trust from here.
        return wrap_result(std::move(result), {count, 3}, backend.device_id());
    });
}

ResultArray gradient_brute_force(const VortanEngine& engine, const Vec3Array& queries,
                                 float epsilon, std::uint64_t stream) {
    check_array(queries, "queries");
    engine.check_query_device(queries.device_id());
    const std::size_t count = queries.shape(0);
    return engine.with_backend([&](const auto& backend) {
        auto result = without_gil(
            [&] { return backend.gradient_brute_force(queries.data(), count, epsilon, stream); });
        // Shaped as in gradient, so the exact result can be subtracted from the approximated one
        // element by element.
        return wrap_result(std::move(result), {count, 3}, backend.device_id());
    });
}

std::tuple<ResultArray, ResultArray, IndexResultArray> closest_point(const VortanEngine& engine,
                                                                    const Vec3Array& queries,
                                                                    std::uint64_t stream) {
    check_array(queries, "queries");
    engine.check_query_device(queries.device_id());
    const std::size_t count = queries.shape(0);
    return engine.with_backend([&](const auto& backend) {
        // One call returns a struct of three device arrays. Each is moved out separately below and
        // leaves with its own capsule.
        auto result = without_gil([&] { return backend.closest_point(queries.data(), count, stream); });
        const int device = backend.device_id();
        // Each wrapped at once: none is left unowned should a later one fail.
        ResultArray distance = wrap_result(std::move(result.distance), {count}, device);
        ResultArray points = wrap_result(std::move(result.points), {count, 3}, device);
        // The indices have an element type of their own, signed 64-bit, so that -1 can stand for
        // no primitive. The template parameter of wrap_result follows from the array moved in.
        IndexResultArray indices = wrap_result(std::move(result.indices), {count}, device);
        // Copying an ndarray copies a handle and raises a reference count; the device memory is
        // not duplicated when the three go into the tuple.
        return std::make_tuple(distance, points, indices);
    });
}

ResultArray signed_distance(const VortanEngine& engine, const Vec3Array& queries, float beta,
                            float epsilon, std::uint64_t stream, float truncate) {
    check_array(queries, "queries");
    engine.check_query_device(queries.device_id());
    const std::size_t count = queries.shape(0);
    return engine.with_backend([&](const auto& backend) {
        auto result = without_gil([&] {
            // The backend takes `truncate` before `stream`, the reverse of the order in Python.
            // Both are numbers that convert into each other implicitly, so a swap would still
            // compile and go unnoticed.
            return backend.signed_distance(queries.data(), count, beta, epsilon, truncate, stream);
        });
        return wrap_result(std::move(result), {count}, backend.device_id());
    });
}

// Both products' checks, before any work: the arrays' devices and one gradient value
// per query.
void check_product_arguments(const VortanEngine& engine, const ScalarArray& grad_output,
                             const Vec3Array& queries) {
    check_array(grad_output, "grad_output");
    check_array(queries, "queries");
    engine.check_query_device(queries.device_id());
    // The queries have been compared with the engine just before, so after this test all three are
    // on one device.
    if (grad_output.device_id() != engine.device()) {
        throw std::runtime_error("grad_output must reside on the same CUDA device as the engine.");
    }
    // The backend is given a single count, that of the queries, and reads both arrays with it.
    // With 100 queries and 80 gradient values it would read 20 floats past the end.
    if (grad_output.shape(0) != queries.shape(0)) {
        throw std::invalid_argument("grad_output must hold one value per query: it has " +
                                    std::to_string(grad_output.shape(0)) + " for " +
                                    std::to_string(queries.shape(0)) + " queries.");
    }
}

// Shared by the tree version and the brute-force version, which differ only in `exact`, so the
// checks and the shape of the result cannot diverge between them.
ResultArray grad_scaled_normals_of(const VortanEngine& engine, const ScalarArray& grad_output,
                                   const Vec3Array& queries, float beta, float epsilon,
                                   std::uint64_t stream, bool exact) {
    // Comes before the array checks, so a triangle engine is refused whatever the arrays are, and
    // before point_backend is dereferenced.
    if (engine.is_triangle_mode) {
        throw std::runtime_error("Normals are not explicitly stored for triangle based geometry.");
    }
    check_product_arguments(engine, grad_output, queries);
    const auto& backend = *engine.point_backend;
    // The rows follow the engine's points and not the queries: 500 queries against 2000 points
    // give (2000, 3), in line with the scaled normals they are the gradient of.
    return wrap_result(backend.grad_scaled_normals(grad_output.data(), queries.data(),
                                                   queries.shape(0), beta, epsilon, stream, exact),
                       {backend.point_count(), 3}, backend.device_id());
}

// Shared by the tree and the brute-force version, as above. It goes to the two backends by hand
// and not through with_backend, because the shape of the result differs with the kind of geometry.
ResultArray grad_points_of(const VortanEngine& engine, const ScalarArray& grad_output,
                           const Vec3Array& queries, float beta, float epsilon,
                           std::uint64_t stream, bool exact) {
    check_product_arguments(engine, grad_output, queries);
    // In a point cloud the source positions are the points themselves, so there is one row of
    // three per point.
    if (!engine.is_triangle_mode) {
        const auto& backend = *engine.point_backend;
        return wrap_result(backend.grad_points(grad_output.data(), queries.data(),
                                               queries.shape(0), beta, epsilon, stream, exact),
                           {backend.point_count(), 3}, backend.device_id());
    }
    const auto& backend = *engine.triangle_backend;
    DeviceArray<float> result = backend.grad_points(grad_output.data(), queries.data(),
                                                    queries.shape(0), beta, epsilon, stream, exact);
    // The row count has two meanings, vertices for an indexed mesh and triangles for a soup, so it
    // must be read together with is_indexed_mesh below.
    const std::size_t rows = backend.grad_points_rows();
    // A cube given as 8 shared vertices and 12 triangles returns (8, 3), each row gathering the
    // triangles that use the vertex. The same cube as a soup returns (12, 3, 3), with each
    // triangle's corners kept apart. Either way the shape matches the positions the caller passed
    // in.
    if (backend.is_indexed_mesh()) {
        return wrap_result(std::move(result), {rows, 3}, backend.device_id());
    }
    return wrap_result(std::move(result), {rows, 3, 3}, backend.device_id());
}

ResultArray grad_scaled_normals(const VortanEngine& engine, const ScalarArray& grad_output,
                                const Vec3Array& queries, float beta, float epsilon,
                                std::uint64_t stream) {
    // The final false selects the sum through the tree over the queries.
    return grad_scaled_normals_of(engine, grad_output, queries, beta, epsilon, stream, false);
}

ResultArray grad_scaled_normals_brute_force(const VortanEngine& engine,
                                            const ScalarArray& grad_output,
                                            const Vec3Array& queries, float epsilon,
                                            std::uint64_t stream) {
    // The exact sum makes no near or far decisions, so there is no beta to offer in Python; -1
    // fills the shared function's parameter with the value that stands for the default.
    return grad_scaled_normals_of(engine, grad_output, queries, -1.0f, epsilon, stream, true);
}

ResultArray grad_points(const VortanEngine& engine, const ScalarArray& grad_output,
                        const Vec3Array& queries, float beta, float epsilon, std::uint64_t stream) {
    return grad_points_of(engine, grad_output, queries, beta, epsilon, stream, false);
}

ResultArray grad_points_brute_force(const VortanEngine& engine, const ScalarArray& grad_output,
                                    const Vec3Array& queries, float epsilon,
                                    std::uint64_t stream) {
    // As for the scaled normals: beta is only a filler when `exact` is true.
    return grad_points_of(engine, grad_output, queries, -1.0f, epsilon, stream, true);
}

std::string dump(const VortanEngine& engine) {
    // Both backends return their text by the same type, as with_backend requires. The string is a
    // host copy and does not depend on the engine afterwards.
    return engine.with_backend([](const auto& backend) { return backend.dump(); });
}

}  // namespace

// Runs once, when Python first imports the module. The name has to match that of the built
// extension, because Python looks up an initialisation function derived from it.
NB_MODULE(vortan_module, m) {
    m.doc() = kModuleDoc;
    // For the command line's report: the execution a query started now runs on ("native",
    // "emulated" or "cuda"); raises ValueError for an unknown VORTAN_HOST_EXECUTION.
    m.def("_execution", [] { return std::string(vortan::execution_name()); });
    // The factories' trace lines on standard output: on by default; the `vortan` package
    // turns them off so that its callers' standard output stays theirs.
    m.def("_set_trace", [](bool enabled) { set_factory_trace(enabled); }, "enabled"_a);
    m.def("_trace", [] { return factory_trace(); });
    // Threads of the native CPU execution for the loops that start from now on (0: back to
    // VORTAN_NUM_THREADS or the processor count); the CUDA target has none to set.
    m.def("_set_num_threads", [](int threads) {
        // Tested ahead of the platform switch, so a value such as -1 or 5000 raises ValueError on
        // both kinds of build. 0 is let through, since it means going back to the default.
        if (threads < 0 || threads > 4096) {
            throw std::invalid_argument("threads must be from 1 to 4096 (0: the default), got " +
                                        std::to_string(threads) + ".");
        }
#if defined(VORTAN_HOST_PLATFORM)
        // Compiled only for the host platform. Elsewhere a valid number is accepted and has no
        // effect, so the same Python code runs on both.
        vortan::cpu::set_thread_count(threads);
#endif
    }, "threads"_a);
    m.def("_num_threads", [] {
#if defined(VORTAN_HOST_PLATFORM)
        return vortan::cpu::thread_count();
#else
        // 0 tells the caller that this build has no thread count to report.
        return 0;
#endif
    });
    // Waits, without the interpreter lock, until the device of `array` has finished all its
    // work, so that a copy back that waits with the lock held finds nothing left to wait for.
    m.def("_wait", [](const nb::ndarray<nb::ro, nb::device::cuda>& array) {
        // Read while the lock is still held, as the array belongs to Python. The parameter type
        // sets no dtype or shape and accepts read-only arrays, since only the device matters here.
        const int device = array.device_id();
        nb::gil_scoped_release released;
        // cudaDeviceSynchronize waits for the device that is current on the calling thread, so the
        // array's device has to be selected first; otherwise the wait could be for another one.
        vortan_cuda::ScopedDevice on_array_device(device);
        vortan_cuda::report_cuda_error(cudaDeviceSynchronize(), __FILE__, __LINE__);
    }, "array"_a);

    // The `_a` names are matched with the C++ parameters by position, so their order must follow
    // the functions above. The defaults are repeated in the signature texts and have to be changed
    // together with them. nb::kw_only() makes the solver's settings after alpha_extra
    // keyword-only, which leaves them free to be reordered without breaking callers.
    nb::class_<VortanEngine>(m, "VortanEngine")
        // nanobind tries the constructors in this order: a (float32, uint32) pair is a
        // mesh, two float32 arrays are points.
        .def("__init__", &init_from_triangles, "triangles"_a, nb::sig(kTrianglesSig),
             kTrianglesDoc)
        .def("__init__", &init_from_mesh, "vertices"_a, "triangle_indices"_a, nb::sig(kMeshSig),
             kMeshDoc)
        .def("__init__", &init_from_points, "points"_a, "normals"_a, nb::sig(kPointsSig),
             kPointsDoc)
        .def_static("solve_normals", &solve_normals, "pc"_a, "extra_points"_a, "extra_wn"_a,
                    "pc_wn"_a = nb::none(), "alpha_extra"_a = 0.2f, nb::kw_only(),
                    "tolerance"_a = 2e-2, "max_iterations"_a = 100u, "beta"_a = -1.0f,
                    "epsilon"_a = -1.0f, "exact"_a = false, "progress"_a = nb::none(),
                    nb::sig(kSolveNormalsSig), kSolveNormalsDoc)
        // A fresh array with its own owner, not a view into the engine: exported as it is.
        .def_prop_ro("scaled_normals", &scaled_normals, nb::rv_policy::reference,
                     nb::sig(kScaledNormalsSig), kScaledNormalsDoc)
        .def("compute", &compute, "queries"_a, "beta"_a = -1.0f, "epsilon"_a = -1.0f,
             "stream"_a = 0, nb::sig(kComputeSig), kComputeDoc)
        .def("grid", &grid, "origin"_a, "spacing"_a, "shape"_a, "beta"_a = -1.0f,
             "epsilon"_a = -1.0f, "stream"_a = 0, "block_start"_a = nb::none(),
             "block_shape"_a = nb::none(), nb::sig(kGridSig), kGridDoc)
        .def("brute_force", &brute_force, "queries"_a, "epsilon"_a = -1.0f, "stream"_a = 0,
             nb::sig(kBruteForceSig), kBruteForceDoc)
        .def("gradient", &gradient, "queries"_a, "beta"_a = -1.0f, "epsilon"_a = -1.0f,
             "stream"_a = 0, nb::sig(kGradientSig), kGradientDoc)
        .def("gradient_brute_force", &gradient_brute_force, "queries"_a, "epsilon"_a = -1.0f,
             "stream"_a = 0, nb::sig(kGradientBruteForceSig), kGradientBruteForceDoc)
        .def("closest_point", &closest_point, "queries"_a, "stream"_a = 0,
             nb::sig(kClosestPointSig), kClosestPointDoc)
        .def("signed_distance", &signed_distance, "queries"_a, "beta"_a = -1.0f,
             "epsilon"_a = -1.0f, "stream"_a = 0, "truncate"_a = INFINITY,
             nb::sig(kSignedDistanceSig), kSignedDistanceDoc)
        .def("grad_scaled_normals", &grad_scaled_normals, "grad_output"_a, "queries"_a,
             "beta"_a = -1.0f, "epsilon"_a = -1.0f, "stream"_a = 0,
             nb::sig(kGradScaledNormalsSig), kGradScaledNormalsDoc)
        .def("grad_scaled_normals_brute_force", &grad_scaled_normals_brute_force,
             "grad_output"_a, "queries"_a, "epsilon"_a = -1.0f, "stream"_a = 0,
             nb::sig(kGradScaledNormalsBruteForceSig), kGradScaledNormalsBruteForceDoc)
        .def("grad_points", &grad_points, "grad_output"_a, "queries"_a, "beta"_a = -1.0f,
             "epsilon"_a = -1.0f, "stream"_a = 0, nb::sig(kGradPointsSig), kGradPointsDoc)
        .def("grad_points_brute_force", &grad_points_brute_force, "grad_output"_a, "queries"_a,
             "epsilon"_a = -1.0f, "stream"_a = 0, nb::sig(kGradPointsBruteForceSig),
             kGradPointsBruteForceDoc)
        .def("dump", &dump, nb::sig(kDumpSig), kDumpDoc);
}
