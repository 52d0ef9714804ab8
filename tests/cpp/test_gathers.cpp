/*
 * Runs the three device gathers that rearrange input geometry and compares their output, element
 * by element, with the same indexing done on the host. The parameterised tests share a fixture
 * that owns one stream per test, and draw random data from a seed tied to the count, so a failure
 * can be repeated. Two further tests pin the limits: a count of zero must leave both the output
 * and the pending CUDA error alone, and a launch on a destroyed stream must print, throw and write
 * nothing.
 */
#include "cuda_check.h"
#include "kernels/build_binary_tree.h"
#include "kernels/mesh.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using vortan_test::device_alloc;
using vortan_test::to_device;
using vortan_test::to_host;

// The generator is taken by reference and advances, so successive calls in one test give different
// data.
std::vector<float> random_floats(std::size_t n, std::mt19937& rng) {
    std::uniform_real_distribution<float> dist(-10.0f, 10.0f);
    std::vector<float> v(n);
    for (float& x : v) {
        x = dist(rng);
    }
    return v;
}

// Each index from 0 to n - 1 appears exactly once, as in a sorted order of primitives.
std::vector<uint32_t> random_permutation(uint32_t n, std::mt19937& rng) {
    std::vector<uint32_t> p(n);
    std::iota(p.begin(), p.end(), 0u);
    std::shuffle(p.begin(), p.end(), rng);
    return p;
}

class Gathers : public ::testing::TestWithParam<uint32_t> {
protected:
    // A fatal failure here makes googletest skip the test body, so no gather runs on a stream that
    // was not created.
    void SetUp() override { ASSERT_EQ(cudaStreamCreate(&stream_), cudaSuccess); }
    void TearDown() override { EXPECT_EQ(cudaStreamDestroy(stream_), cudaSuccess); }
    cudaStream_t stream_ = nullptr;
};

TEST_P(Gathers, IndexedMeshToSoup) {
    uint32_t const n = GetParam();
    std::mt19937 rng(n);
    // Few vertices for many triangles: at 300 triangles, 900 indices share 97 vertices, so
    // vertices are reused as in a real mesh.
    uint32_t const num_vertices = 97;
    std::vector<float> const vertices = random_floats(3 * num_vertices, rng);
    std::uniform_int_distribution<uint32_t> index(0, num_vertices - 1);
    std::vector<uint32_t> indices(3 * n);
    for (uint32_t& i : indices) {
        i = index(rng);
    }
    auto d_vertices = to_device(vertices);
    auto d_indices = to_device(indices);
    auto d_out = device_alloc<float>(9 * n);
    gather_triangles(d_vertices.get(), d_indices.get(), n, d_out.get(), stream_);
    std::vector<float> const out = to_host(d_out.get(), 9 * n);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (uint32_t t = 0; t < n; ++t) {
        for (uint32_t v = 0; v < 3; ++v) {
            for (uint32_t k = 0; k < 3; ++k) {
                // Vertex 1 of triangle 2 has its y at out[18 + 3 + 1] = out[22], read from
                // vertices[3 * indices[7] + 1].
                ASSERT_EQ(out[9 * t + 3 * v + k], vertices[3 * indices[3 * t + v] + k])
                    << "triangle " << t << " vertex " << v;
            }
        }
    }
}

// The sorted gathers also bring the caller's units into the engine's: coordinates times
// s (1/8 here), a point's normal times s^2 (4 and 16 below).
TEST_P(Gathers, TriangleSoupToSortedStructureOfArraysInEngineUnits) {
    uint32_t const n = GetParam();
    std::mt19937 rng(n + 1);
    std::vector<float> const soup = random_floats(9 * n, rng);
    std::vector<uint32_t> const order = random_permutation(n, rng);
    auto d_soup = to_device(soup);
    auto d_order = to_device(order);
    auto d_out = device_alloc<float>(9 * n);
    gather_triangles_soa(d_soup.get(), d_order.get(), d_out.get(), n, 0.125f, stream_);
    std::vector<float> const out = to_host(d_out.get(), 9 * n);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t k = 0; k < 9; ++k) {
            // The output is component-major with stride n. With n = 300, position 2 and component
            // 4 land at 2 + 4 * 300 = 1202 and come from soup[9 * order[2] + 4]. Scaling by a
            // power of two only shifts the exponent of these values, so exact equality holds.
            ASSERT_EQ(out[i + k * n], static_cast<float>(soup[9 * order[i] + k] / 8.0))
                << "position " << i << " component " << k;
        }
    }
}

TEST_P(Gathers, PointsAndNormalsToSortedStructureOfArraysInEngineUnits) {
    uint32_t const n = GetParam();
    std::mt19937 rng(n + 2);
    std::vector<float> const points = random_floats(3 * n, rng);
    std::vector<float> const normals = random_floats(3 * n, rng);
    std::vector<uint32_t> const order = random_permutation(n, rng);
    auto d_points = to_device(points);
    auto d_normals = to_device(normals);
    auto d_order = to_device(order);
    auto d_out = device_alloc<float>(6 * n);
    gather_point_normals_soa(d_points.get(), d_normals.get(), d_order.get(), d_out.get(), n,
                             4.0f, stream_);
    std::vector<float> const out = to_host(d_out.get(), 6 * n);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (uint32_t i = 0; i < n; ++i) {
        for (uint32_t k = 0; k < 3; ++k) {
            ASSERT_EQ(out[i + k * n], static_cast<float>(points[3 * order[i] + k] * 4.0))
                << "position " << i;
            // Normals follow the three position components, hence k + 3. With s = 4, a coordinate
            // of 0.5 becomes 2 but a normal component of 0.5 becomes 8.
            ASSERT_EQ(out[i + (k + 3) * n], static_cast<float>(normals[3 * order[i] + k] * 16.0))
                << "position " << i;
        }
    }
}

// 1: a single thread and an SoA stride of 1; 300: a full block and a partial one (the
// mesh gather's second block stages only 3 x 44 index words); 513: three blocks.
INSTANTIATE_TEST_SUITE_P(Counts, Gathers, ::testing::Values(1u, 300u, 513u));

TEST(GathersEmpty, NothingIsLaunchedOrWritten) {
    // A value the gathers could not leave by chance from zeroed memory, so a stray write shows.
    std::vector<float> const sentinel(18, -7.0f);
    // The upload comes before the error is provoked below, so that the gathers are the only calls
    // made while it is pending.
    auto d_out = to_device(sentinel);
    cudaStream_t stream = nullptr;
    // A launch of zero blocks would fail and be printed; a launch check would also fetch
    // (and clear) the error left pending here.
    ASSERT_EQ(cudaSetDevice(-1), cudaErrorInvalidDevice);
    ::testing::internal::CaptureStderr();
    // The inputs are null, so reading even one element would be wrong. Note that the count comes
    // before the output here, but after it in the other two gathers.
    gather_triangles(nullptr, nullptr, 0, d_out.get(), stream);
    gather_triangles_soa(nullptr, nullptr, d_out.get(), 0, 1.0f, stream);
    gather_point_normals_soa(nullptr, nullptr, nullptr, d_out.get(), 0, 1.0f, stream);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // This call also clears the error, so it has to come after the gathers and before the copy
    // back to the host.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    EXPECT_EQ(to_host(d_out.get(), sentinel.size()), sentinel);
}

TEST(GathersFailedLaunch, IsPrintedWithTheWrapperFileThenRaised) {
    // Creating and then destroying a stream leaves a handle that is not null, and so does not
    // stand for the default stream, but that a launch must reject.
    cudaStream_t destroyed = nullptr;
    ASSERT_EQ(cudaStreamCreate(&destroyed), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(destroyed), cudaSuccess);
    // Two triangles need 2 * 9 = 18 floats of output; the two points need only 12 and share the
    // buffer.
    std::vector<float> const untouched(18, -7.0f);
    auto d_out = to_device(untouched);
    auto d_floats = to_device(std::vector<float>(18, 1.0f));
    // Six zeros serve as the corners of two mesh triangles, and the first two of them as the order
    // for the sorted gathers. All of them are valid indices.
    auto d_indices = to_device(std::vector<uint32_t>(6, 0u));
    // The geometry a failed gather leaves would be garbage: every wrapper reports, then
    // raises, so construction never goes on from it.
    struct Case {
        // The source file name that the printed message must contain.
        char const* file;
        // Captures the buffers and the stream by reference, so it may only be called while this
        // test's locals are alive.
        std::function<void()> gather;
    };
    std::vector<Case> const cases = {
        {"mesh.cu:",
         [&] { gather_triangles(d_floats.get(), d_indices.get(), 2, d_out.get(), destroyed); }},
        {"build_binary_tree.cu:",
         [&] {
             gather_triangles_soa(d_floats.get(), d_indices.get(), d_out.get(), 2, 1.0f,
                                  destroyed);
         }},
        {"build_binary_tree.cu:", [&] {
             gather_point_normals_soa(d_floats.get(), d_floats.get(), d_indices.get(), d_out.get(),
                                      2, 1.0f, destroyed);
         }},
    };
    for (Case const& c : cases) {
        ::testing::internal::CaptureStderr();
        // A non-fatal check, so that the capture begun above is always ended, even when nothing is
        // thrown.
        EXPECT_THROW(c.gather(), vortan_cuda::CudaRuntimeError);
        std::string const printed = ::testing::internal::GetCapturedStderr();
        // Position 0 means that nothing else was printed ahead of the message.
        EXPECT_EQ(printed.find("CUDA Runtime Error: "), 0u) << printed;
        EXPECT_NE(printed.find(c.file), std::string::npos) << printed;
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // fetched (and cleared) by the wrapper
    }
    // Read once after all three cases, which is enough because they share this output buffer.
    EXPECT_EQ(to_host(d_out.get(), untouched.size()), untouched);
}

}  // namespace
