// The backend with two devices (these tests run with HOSTCUDA_DEVICE_COUNT=2): every
// entry point works on the engine's device and leaves the caller's device selected, also
// when it throws; a failed device allocation anywhere in construction or in a query
// raises the runtime's text, leaks nothing and leaves the caller's device selected.
#include "cuda_check.h"
#include "scoped_environment.h"
#include "test_support.h"
#include "vortan_cuda.h"

#include <hostcuda/testing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vortan_test::make_icosphere;
using vortan_test::to_device;
using vortan_test::to_host;

constexpr int kEngineDevice = 0;
constexpr int kCallerDevice = 1;

int current_device() {
    int device = -1;
    EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
    return device;
}

// Live allocations of both devices once every enqueued free has run. A result freed on
// the legacy default stream while the caller's device is selected is freed by that
// device's queue, so both devices drain before either count is read.
std::vector<std::size_t> live_allocations() {
    for (int device : {0, 1}) {
        EXPECT_EQ(cudaSetDevice(device), cudaSuccess);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    }
    EXPECT_EQ(cudaSetDevice(kCallerDevice), cudaSuccess);
    return {hostcuda::testing::live_allocations(0), hostcuda::testing::live_allocations(1)};
}

// Inputs of every factory, on the engine's device: an icosphere as soup, as mesh, and
// its vertices as a point cloud with outward normals.
class TwoDevicesBackend : public testing::Test {
protected:
    void SetUp() override {
        int count = 0;
        ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
        ASSERT_EQ(count, 2) << "run with HOSTCUDA_DEVICE_COUNT=2";
        ASSERT_EQ(cudaSetDevice(kEngineDevice), cudaSuccess);
        vertices = to_device(mesh.vertices);
        indices = to_device(mesh.indices);
        soup = to_device(mesh.triangle_soup());
        normals = to_device(mesh.vertices);  // unit sphere: the position is the normal
        queries = to_device(query_points);
        ASSERT_EQ(cudaSetDevice(kCallerDevice), cudaSuccess);
    }
    void TearDown() override {
        hostcuda::testing::fail_allocation(0);
        // Later tests of the same process start on device 0, as in a fresh process.
        EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
    }

    using Create = std::function<void()>;
    std::vector<std::pair<const char*, Create>> factories() {
        return {
            {"CreateFromTriangles",
             [this] {
                 auto b = VortanBackend<Triangle>::CreateFromTriangles(
                     soup.get(), mesh.num_triangles(), kEngineDevice);
                 check_engine(*b, 1.0f);
             }},
            {"CreateFromMesh",
             [this] {
                 auto b = VortanBackend<Triangle>::CreateFromMesh(
                     vertices.get(), mesh.num_vertices(), indices.get(), mesh.num_triangles(),
                     kEngineDevice);
                 check_engine(*b, 1.0f);
             }},
            {"CreateFromPoints",
             [this] {
                 auto b = VortanBackend<PointNormal>::CreateFromPoints(
                     vertices.get(), normals.get(), mesh.num_vertices(), kEngineDevice);
                 EXPECT_EQ(b->device_id(), kEngineDevice);
             }},
            {"CreateForSolver",
             [this] {
                 auto b = VortanBackend<PointNormal>::CreateForSolver(
                     vertices.get(), mesh.num_vertices(), kEngineDevice);
                 check_engine(*b, 0.0f);
             }},
        };
    }

    // A built engine answers on its device and leaves the caller's device selected.
    template <typename Backend>
    void check_engine(const Backend& backend, float expected) {
        EXPECT_EQ(backend.device_id(), kEngineDevice);
        EXPECT_EQ(current_device(), kCallerDevice);
        DeviceArray<float> result =
            backend.brute_force(queries.get(), query_points.size() / 3, -1.0f, 0);
        EXPECT_EQ(current_device(), kCallerDevice);
        ASSERT_EQ(cudaSetDevice(kEngineDevice), cudaSuccess);
        for (float w : to_host(result.get(), query_points.size() / 3))
            EXPECT_NEAR(w, expected, 1e-4f);
        ASSERT_EQ(cudaSetDevice(kCallerDevice), cudaSuccess);
    }

    const vortan_test::IndexedMesh mesh = make_icosphere(2);
    const std::vector<float> query_points = {0, 0, 0, 0.3f, -0.2f, 0.1f, 0, 0.5f, 0};
    vortan_test::DeviceBuffer<float> vertices, soup, normals, queries;
    vortan_test::DeviceBuffer<uint32_t> indices;
};

TEST_F(TwoDevicesBackend, EngineMemoryLivesOnItsDeviceAndTheCallersDeviceStaysSelected) {
    const std::vector<std::size_t> before = live_allocations();
    for (auto& [name, create] : factories()) {
        SCOPED_TRACE(name);
        create();
        EXPECT_EQ(current_device(), kCallerDevice);
        EXPECT_EQ(live_allocations(), before);
    }
    EXPECT_EQ(live_allocations(), before);

    auto engine = VortanBackend<Triangle>::CreateFromTriangles(soup.get(), mesh.num_triangles(),
                                                               kEngineDevice);
    const std::vector<std::size_t> built = live_allocations();
    EXPECT_GT(built[kEngineDevice], before[kEngineDevice]);
    EXPECT_EQ(built[kCallerDevice], before[kCallerDevice]);
    DeviceArray<float> result = engine->brute_force(queries.get(), 3, -1.0f, 0);
    EXPECT_EQ(live_allocations()[kEngineDevice], built[kEngineDevice] + 1);  // the result
    result.reset();
    engine.reset();
    EXPECT_EQ(current_device(), kCallerDevice);
    EXPECT_EQ(live_allocations(), before);
}

TEST_F(TwoDevicesBackend, ThrowingFactoryRestoresTheCallersDevice) {
    const std::vector<uint32_t> bad = {0, 1, static_cast<uint32_t>(mesh.num_vertices())};
    ASSERT_EQ(cudaSetDevice(kEngineDevice), cudaSuccess);
    auto bad_indices = to_device(bad);
    ASSERT_EQ(cudaSetDevice(kCallerDevice), cudaSuccess);
    const std::vector<std::size_t> before = live_allocations();
    EXPECT_THROW(VortanBackend<Triangle>::CreateFromMesh(vertices.get(), mesh.num_vertices(),
                                                         bad_indices.get(), 1, kEngineDevice),
                 std::runtime_error);
    EXPECT_EQ(current_device(), kCallerDevice);
    EXPECT_EQ(live_allocations(), before);
}

// A device ordinal the runtime does not have is refused by every factory without building
// anything on whatever device is current, and the refusal is not left behind as the
// runtime's last error: the next valid construction and query work.
TEST_F(TwoDevicesBackend, InvalidDeviceOrdinalIsRefusedAndLeavesTheProcessUsable) {
    const std::vector<std::size_t> before = live_allocations();
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"CreateFromTriangles",
         [&] { (void)VortanBackend<Triangle>::CreateFromTriangles(soup.get(), mesh.num_triangles(), 5); }},
        {"CreateFromMesh",
         [&] {
             (void)VortanBackend<Triangle>::CreateFromMesh(vertices.get(), mesh.num_vertices(),
                                                           indices.get(), mesh.num_triangles(), -1);
         }},
        {"CreateFromPoints",
         [&] {
             (void)VortanBackend<PointNormal>::CreateFromPoints(vertices.get(), normals.get(),
                                                                mesh.num_vertices(), 2);
         }},
    };
    for (const auto& [name, create] : calls) {
        SCOPED_TRACE(name);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        try {
            create();
            ADD_FAILURE() << "an invalid device was accepted";
        } catch (const vortan_cuda::CudaRuntimeError& e) {
            EXPECT_EQ(e.code(), cudaErrorInvalidDevice);
        }
        (void)testing::internal::GetCapturedStdout();
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
        EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
        EXPECT_EQ(current_device(), kCallerDevice);
        EXPECT_EQ(live_allocations(), before);
        for (auto& [valid_name, valid] : factories()) {
            SCOPED_TRACE(valid_name);
            valid();
        }
    }
}

// A failed allocation is reported with exactly one runtime-error line on standard error
// and raises std::bad_alloc carrying the runtime's text.
void expect_allocation_error(const std::function<void()>& call, bool& failed) {
    failed = false;
    const std::string text = cudaGetErrorString(cudaErrorMemoryAllocation);
    testing::internal::CaptureStderr();
    try {
        call();
    } catch (const std::bad_alloc& e) {
        failed = true;
        EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    if (!failed) {
        EXPECT_EQ(printed, "");
        return;
    }
    const std::string tail = ":" + std::to_string(static_cast<int>(cudaErrorMemoryAllocation)) +
                             " = " + text + "\n";
    EXPECT_EQ(printed.rfind("CUDA Runtime Error: ", 0), 0u) << printed;
    EXPECT_TRUE(printed.size() > tail.size() &&
                printed.compare(printed.size() - tail.size(), tail.size(), tail) == 0)
        << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
}

TEST_F(TwoDevicesBackend, FailedAllocationAnywhereInConstructionRaisesAndLeaksNothing) {
    for (auto& [name, create] : factories()) {
        const std::vector<std::size_t> before = live_allocations();
        std::size_t failures = 0;
        for (std::size_t k = 1;; ++k) {
            SCOPED_TRACE(std::string(name) + ", allocation " + std::to_string(k));
            ASSERT_LT(k, 100u) << "construction never completed";
            hostcuda::testing::fail_allocation(k);
            bool failed = false;
            expect_allocation_error(create, failed);
            hostcuda::testing::fail_allocation(0);
            EXPECT_EQ(current_device(), kCallerDevice);
            EXPECT_EQ(live_allocations(), before);
            if (!failed) {
                break;  // construction and its checks needed fewer than k allocations
            }
            ++failures;
        }
        EXPECT_GE(failures, 2u) << name;  // the engine's arrays at least
    }
}

TEST_F(TwoDevicesBackend, FailedResultAllocationRaisesAndLeaksNothing) {
    auto triangles = VortanBackend<Triangle>::CreateFromTriangles(soup.get(), mesh.num_triangles(),
                                                                  kEngineDevice);
    auto points = VortanBackend<PointNormal>::CreateFromPoints(vertices.get(), normals.get(),
                                                               mesh.num_vertices(), kEngineDevice);
    const std::vector<std::size_t> before = live_allocations();
    bool failed = false;
    hostcuda::testing::fail_allocation(1);
    expect_allocation_error([&] { triangles->brute_force(queries.get(), 3, -1.0f, 0); }, failed);
    EXPECT_TRUE(failed);
    hostcuda::testing::fail_allocation(1);
    expect_allocation_error([&] { points->brute_force(queries.get(), 3, -1.0f, 0); }, failed);
    EXPECT_TRUE(failed);
    hostcuda::testing::fail_allocation(0);
    EXPECT_EQ(current_device(), kCallerDevice);
    EXPECT_EQ(live_allocations(), before);
    check_engine(*triangles, 1.0f);  // the backend is unchanged and still answers
}

// Every query, in both executions, with its first, second, ... device allocation failed
// in turn until it needs no more: each failure raises the allocation error, leaves
// nothing allocated and no runtime error behind (the grid's working tables once left
// "out of memory" for the next, unrelated launch check), and the engines still answer.
TEST_F(TwoDevicesBackend, FailedAllocationAnywhereInAQueryRaisesAndLeavesNoErrorBehind) {
    auto triangles = VortanBackend<Triangle>::CreateFromTriangles(soup.get(), mesh.num_triangles(),
                                                                  kEngineDevice);
    auto indexed = VortanBackend<Triangle>::CreateFromMesh(vertices.get(), mesh.num_vertices(),
                                                           indices.get(), mesh.num_triangles(),
                                                           kEngineDevice);
    auto points = VortanBackend<PointNormal>::CreateFromPoints(vertices.get(), normals.get(),
                                                               mesh.num_vertices(), kEngineDevice);
    ASSERT_EQ(cudaSetDevice(kEngineDevice), cudaSuccess);
    const auto grad_output = to_device(std::vector<float>{0.5f, -1.0f, 2.0f});
    ASSERT_EQ(cudaSetDevice(kCallerDevice), cudaSuccess);
    const float* q = queries.get();
    const float* g = grad_output.get();
    const std::size_t n = query_points.size() / 3;
    const float origin[3] = {-1.1f, -1.0f, -1.2f}, spacing[3] = {0.2f, 0.23f, 0.21f};
    const uint64_t shape[3] = {11, 9, 12}, start[3] = {0, 0, 0}, block[3] = {5, 9, 6},
                   block_start[3] = {3, 0, 2};
    // A query whose result is dropped once the query has finished: the free goes to the
    // legacy stream of the caller's device, not to the engine's, where the query runs.
    auto finished = [](auto query) -> std::function<void()> {
        return [query] {
            const auto result = query();
            ASSERT_EQ(cudaSetDevice(kEngineDevice), cudaSuccess);
            ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            ASSERT_EQ(cudaSetDevice(kCallerDevice), cudaSuccess);
        };
    };
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"compute", finished([&] { return triangles->compute(q, n, -1.0f, -1.0f, 0); })},
        {"compute of points", finished([&] { return points->compute(q, n, -1.0f, -1.0f, 0); })},
        {"brute_force", finished([&] { return points->brute_force(q, n, -1.0f, 0); })},
        {"gradient", finished([&] { return triangles->gradient(q, n, -1.0f, -1.0f, 0); })},
        {"gradient_brute_force",
         finished([&] { return indexed->gradient_brute_force(q, n, -1.0f, 0); })},
        {"closest_point", finished([&] { return triangles->closest_point(q, n, 0); })},
        {"signed_distance",
         finished([&] { return indexed->signed_distance(q, n, -1.0f, -1.0f, INFINITY, 0); })},
        {"grid", finished([&] {
             return triangles->grid(origin, spacing, shape, start, shape, -1.0f, -1.0f, 0);
         })},
        {"grid block", finished([&] {
             return points->grid(origin, spacing, shape, block_start, block, -1.0f, -1.0f, 0);
         })},
        {"grad_points of a mesh",
         finished([&] { return indexed->grad_points(g, q, n, -1.0f, -1.0f, 0, false); })},
        {"grad_points exact",
         finished([&] { return triangles->grad_points(g, q, n, -1.0f, -1.0f, 0, true); })},
        {"grad_scaled_normals",
         finished([&] { return points->grad_scaled_normals(g, q, n, -1.0f, -1.0f, 0, false); })},
        {"grad_scaled_normals exact",
         finished([&] { return points->grad_scaled_normals(g, q, n, -1.0f, -1.0f, 0, true); })},
        {"get_normals", finished([&] { return points->get_normals(); })},
    };
    for (const char* execution : {"native", "emulated"}) {
        const vortan_test::ScopedEnvironment scope("VORTAN_HOST_EXECUTION", execution);
        for (const auto& [name, call] : calls) {
            const std::vector<std::size_t> before = live_allocations();
            std::size_t failures = 0;
            for (std::size_t k = 1;; ++k) {
                SCOPED_TRACE(std::string(name) + ", " + execution + ", allocation " +
                             std::to_string(k));
                ASSERT_LT(k, 100u) << "the query never completed";
                hostcuda::testing::fail_allocation(k);
                bool failed = false;
                expect_allocation_error(call, failed);
                hostcuda::testing::fail_allocation(0);
                EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
                EXPECT_EQ(current_device(), kCallerDevice);
                EXPECT_EQ(live_allocations(), before);
                if (!failed) {
                    break;
                }
                ++failures;
                check_engine(*triangles, 1.0f);  // the next, unrelated query works
            }
            EXPECT_GE(failures, 1u) << name << ", " << execution;  // the result at least
        }
    }
}

// CUDA refuses a launch on a stream of another device than the current one. The query
// raises the runtime's text after its one error line, frees the result it had allocated
// (on the stream's device) and leaves the caller's device selected, for an engine with
// primitives and for an empty one alike.
TEST_F(TwoDevicesBackend, QueryOnAStreamOfAnotherDeviceRaisesAndLeaksNothing) {
    auto triangles = VortanBackend<Triangle>::CreateFromTriangles(soup.get(), mesh.num_triangles(),
                                                                  kEngineDevice);
    auto points = VortanBackend<PointNormal>::CreateFromPoints(vertices.get(), normals.get(),
                                                               mesh.num_vertices(), kEngineDevice);
    auto empty = VortanBackend<Triangle>::CreateFromTriangles(nullptr, 0, kEngineDevice);
    cudaStream_t foreign = nullptr;
    ASSERT_EQ(cudaStreamCreate(&foreign), cudaSuccess);  // on the caller's device
    const uint64_t handle = reinterpret_cast<uint64_t>(foreign);
    const std::vector<std::size_t> before = live_allocations();

    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"triangles", [&] { (void)triangles->brute_force(queries.get(), 3, -1.0f, handle); }},
        {"points", [&] { (void)points->brute_force(queries.get(), 3, -1.0f, handle); }},
        {"empty engine", [&] { (void)empty->brute_force(queries.get(), 3, -1.0f, handle); }},
    };
    for (const auto& [name, query] : calls) {
        SCOPED_TRACE(name);
        testing::internal::CaptureStderr();
        try {
            query();
            ADD_FAILURE() << "a stream of another device was accepted";
        } catch (const vortan_cuda::CudaRuntimeError& e) {
            EXPECT_STREQ(e.what(), cudaGetErrorString(cudaErrorInvalidResourceHandle));
        }
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(printed.rfind("CUDA Runtime Error: ", 0), 0u) << printed;
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
        EXPECT_EQ(current_device(), kCallerDevice);
        EXPECT_EQ(live_allocations(), before);
    }
    EXPECT_EQ(cudaStreamDestroy(foreign), cudaSuccess);
    check_engine(*triangles, 1.0f);  // the backend still answers on a stream of its device
}

}  // namespace
