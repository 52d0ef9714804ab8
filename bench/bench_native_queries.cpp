// Native CPU queries beside the emulated kernels on the host target.
//
// 1. A closed, scan-like surface of about 52,000 triangles (a sphere with bumps of several
//    frequencies), 20,000 queries uniform in its box, 2 threads: per-query wall and CPU
//    time of compute and brute_force, the largest and mean deviation of compute from a
//    double-precision brute force, and the work per query.
// 2. A torus at 10,000, 100,000 and 1,000,000 primitives (triangles and points): native
//    compute and brute_force per query, work per query, accuracy against double brute
//    force; the emulated kernels beside them on fewer queries (they are slow), and the
//    per-pair speed-up of native brute_force.
//
//   bench_native_queries [threads] [size ...]     (default 2 threads; 10000 100000 1000000)
#include "backend_test_access.h"
#include "bench_support.h"
#include "cpu/parallel.h"
#include "cpu/traversal.h"
#include "kernels/traversal.h"
#include "vortan_cuda.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using namespace bench;

// The variable belongs to the whole process, so a mode stays in force until the next call. Code
// that times one mode has to set it first, and compare returns to native after its emulated runs.
void set_execution(const char* mode) { setenv("VORTAN_HOST_EXECUTION", mode, 1); }

// Means per query, not sums over a batch, so total() can be set directly against the primitive
// count: 10,000 primitives and 200 terms per query print as N/50.
struct WorkSplit {
    double exact = 0.0, expansions = 0.0;
    double total() const { return exact + expansions; }
};

// The backend's walk at the first `count` queries, into `output`.
template <typename T>
ComputeWindingNumbersParams<T> walk_params(const VortanBackend<T>& backend, const float* d_queries,
                                           std::size_t count, float* output) {
    // Starts from the backend's own parameters and replaces just the query and output fields. The
    // arrays of the primitives and tree still belong to the backend, which must outlive every walk
    // made with the result.
    ComputeWindingNumbersParams<T> p = VortanBackendTestAccess<T>::params(backend);
    // Each query is three consecutive floats, so count is a number of points and the buffer must
    // hold at least 3 * count floats.
    p.queries = reinterpret_cast<const Vec3*>(d_queries);
    p.num_queries = static_cast<uint32_t>(count);
    p.output = output;
    return p;
}

// Calls the native walk directly instead of going through backend.compute, because that is where
// the per-query counters can be passed in. The winding numbers land in a scratch vector and are
// dropped.
template <typename T>
WorkSplit work_per_query(const VortanBackend<T>& backend, const float* d_queries, std::size_t count) {
    std::vector<float> output(count);
    std::vector<vortan::cpu::QueryWork> work(count);
    ComputeWindingNumbersParams<T> p = walk_params(backend, d_queries, count, output.data());
    vortan::cpu::compute_winding_numbers<T>(p, work.data());
    WorkSplit split;
    for (const auto& w : work) {
        // Each query adds its share of the mean, so no division follows the loop: exact counts of
        // 100 and 300 over two queries add 50 and 150, giving 200. With count zero the loop does
        // not run and both means stay 0.
        split.exact += double(w.exact) / double(count);
        split.expansions += double(w.expansions) / double(count);
    }
    return split;
}

// Primitives summed exactly per query on the same first `count` queries: natively, by the
// emulated kernel (called directly on the backend's arrays) and, for comparison, natively
// without the sub-groups (exact sums of whole near leaves).
struct ExactTerms {
    // native is the walk with refine on, unrefined the same walk with it off, and kernel the mean
    // of the counts the emulated kernel writes per query.
    double native = 0.0, kernel = 0.0, unrefined = 0.0;
};

// One parameter block serves three walks over identical queries: two native passes that differ in
// the refine flag, then the kernel, after its output, order, counter and term arrays have been
// swapped in. Sharing the block keeps the three means comparable.
template <typename T>
ExactTerms exact_terms_per_query(const VortanBackend<T>& backend, const float* d_queries,
                                                std::size_t count) {
    std::vector<float> output(count);
    std::vector<vortan::cpu::QueryWork> work(count);
    ComputeWindingNumbersParams<T> p = walk_params(backend, d_queries, count, output.data());
    ExactTerms terms_per_query;
    for (bool refine : {false, true}) {
        vortan::cpu::compute_winding_numbers<T>(p, work.data(), refine);
        double total = 0.0;
        for (const auto& w : work) total += double(w.exact);
        (refine ? terms_per_query.native : terms_per_query.unrefined) = total / double(count);
    }
    // The identity order hands the kernel the queries as they were given. The result is a mean
    // over all of them, so a sorted order is not needed here.
    std::vector<uint32_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<uint32_t>(i);
    uint32_t *d_order = nullptr, *d_counter = nullptr, *d_terms = nullptr;
    check(cudaMalloc(reinterpret_cast<void**>(&d_order), count * sizeof(uint32_t)), "alloc");
    check(cudaMemcpy(d_order, order.data(), count * sizeof(uint32_t), cudaMemcpyHostToDevice), "copy");
    float* d_output = nullptr;
    check(cudaMalloc(reinterpret_cast<void**>(&d_counter), sizeof(uint32_t)), "alloc");
    check(cudaMalloc(reinterpret_cast<void**>(&d_terms), count * sizeof(uint32_t)), "alloc");
    check(cudaMalloc(reinterpret_cast<void**>(&d_output), count * sizeof(float)), "alloc");
    p.query_order = d_order;
    p.work_counter = d_counter;
    // Up to here output pointed at the host vector the native passes wrote to; the kernel gets an
    // array from the device allocator instead.
    p.output = d_output;
    p.exact_terms = d_terms;
    const cudaStream_t stream = nullptr;
    ::compute_winding_numbers<T>(p, 0, stream);
    // The kernel was given the null stream, and a blocking copy to the host waits for work queued
    // there. The counts are therefore complete when read, and the arrays can be freed after the
    // copies.
    std::vector<uint32_t> terms(count);
    check(cudaMemcpy(terms.data(), d_terms, count * sizeof(uint32_t), cudaMemcpyDeviceToHost), "copy");
    check(cudaFree(d_order), "free");
    check(cudaFree(d_counter), "free");
    check(cudaFree(d_terms), "free");
    check(cudaFree(d_output), "free");
    for (uint32_t t : terms) terms_per_query.kernel += double(t) / double(count);
    return terms_per_query;
}

// ---- the two cases ------------------------------------------------------------------

template <typename T>
void compare(const char* kind, std::size_t n, const VortanBackend<T>& backend,
             const std::vector<float>& queries, const std::vector<double>& reference,
             std::size_t emulated_queries) {
    // The queries hold three floats each. The reference may cover just the first of them, so the
    // comparisons below use prefixes of the query set.
    const std::size_t q = queries.size() / 3;
    const DeviceBuffer d_queries(queries);
    set_execution("native");
    DeviceArray<float> result;
    // The first native query of an engine builds its query tree (once): timed apart.
    const Timing first = timed([&] { result = backend.compute(d_queries.data, 1, -1.0f, -1.0f, 0); });
    std::printf("%-9s %8zu native  first query (builds the query tree once) %.1f ms\n", kind, n,
                1e3 * first.wall);
    const Timing native = timed([&] { result = backend.compute(d_queries.data, q, -1.0f, -1.0f, 0); });
    const Errors native_error = errors(download(result, q), reference);
    // Caps the brute-force run at about 4e8 pairs: 1,000,000 primitives get 400 queries, 100,000
    // get 4,000, and 10,000 would get 40,000 but stop at q = 30,000. The clamp needs q to be at
    // least 16.
    const std::size_t brute_q = std::clamp<std::size_t>(std::size_t(4e8 / double(n)), 16, q);
    const Timing native_brute = timed([&] { result = backend.brute_force(d_queries.data, brute_q, -1.0f, 0); });
    // Either side can be the shorter one, so both are cut to the same length. At 1,000,000
    // primitives 400 queries are timed but the reference holds 300, and 300 are compared.
    const Errors brute_error = errors(download(result, std::min(brute_q, reference.size())),
                                      std::vector<double>(reference.begin(), reference.begin() + std::min(brute_q, reference.size())));
    // Counting is a separate walk outside the timed region, so it adds nothing to the times
    // printed; 3,000 queries are enough for a mean.
    const WorkSplit work = work_per_query(backend, d_queries.data, std::min<std::size_t>(q, 3000));
    std::printf("%-9s %8zu native  compute %8.3f us/query (cpu %8.3f)  max err %.2e  mean err %.2e  "
                "work/query %.0f exact + %.0f expansions (N/%.0f)  brute_force %8.3f ns/pair (cpu %.3f; max err %.1e, %zu q)\n",
                kind, n, 1e6 * native.wall / double(q), 1e6 * native.cpu / double(q),
                native_error.max, native_error.mean, work.exact, work.expansions, double(n) / work.total(),
                1e9 * native_brute.wall / double(brute_q) / double(n),
                1e9 * native_brute.cpu / double(brute_q) / double(n), brute_error.max, brute_q);
    // Zero means no emulated run at this size, and a line saying so is printed in place of the
    // figures.
    if (emulated_queries != 0) {
        set_execution("emulated");
        const std::size_t eq = std::min(emulated_queries, q);
        const Timing emulated = timed([&] { result = backend.compute(d_queries.data, eq, -1.0f, -1.0f, 0); });
        const Errors emulated_error = errors(download(result, eq), std::vector<double>(reference.begin(), reference.begin() + std::min(eq, reference.size())));
        // The same idea as the native cap with a budget of about 2e7 pairs, as emulation is slow:
        // 1,000,000 primitives get 20 queries and 100,000 get 200. The upper limit eq must be at
        // least 3.
        const std::size_t ebq = std::clamp<std::size_t>(std::size_t(2e7 / double(n)), 3, eq);
        const Timing emulated_brute = timed([&] { result = backend.brute_force(d_queries.data, ebq, -1.0f, 0); });
        // Both values are seconds per query over the same n primitives, so n cancels in their
        // ratio and the speed-up holds per pair even though the two runs used different query
        // counts.
        const double native_pair = native_brute.wall / double(brute_q);
        const double emulated_pair = emulated_brute.wall / double(ebq);
        std::printf("%-9s %8zu emulated compute %8.3f us/query (%zu q)  max err %.2e  mean err %.2e  "
                    "brute_force %8.3f ns/pair (cpu %.3f, %zu q)  native speed-up (wall): compute %.0fx, brute_force %.0fx per pair; (cpu time) compute %.0fx, brute_force %.0fx\n",
                    kind, n, 1e6 * emulated.wall / double(eq), eq, emulated_error.max, emulated_error.mean,
                    1e9 * emulated_pair / double(n), 1e9 * emulated_brute.cpu / double(ebq) / double(n), ebq,
                    (emulated.wall / double(eq)) / (native.wall / double(q)), emulated_pair / native_pair,
                    (emulated.cpu / double(eq)) / (native.cpu / double(q)),
                    (emulated_brute.cpu / double(ebq)) / (native_brute.cpu / double(brute_q)));
        set_execution("native");
    } else {
        std::printf("%-9s %8zu emulated: not run at this size (too slow)\n", kind, n);
    }
    // A large size can run for a long time, so its lines are pushed out now rather than left in
    // the buffer when output goes to a file or pipe.
    std::fflush(stdout);
}

// Runs one fixed surface in native mode through compute, the work count and brute force, then sets
// the exact terms of the native walk beside the kernel's.
void scan_case() {
    const Soup soup = bumpy_sphere(115, 228);
    const std::size_t n = soup.size() / 9;
    // The box starts inverted so that the first vertex replaces both ends on each axis; i % 3
    // picks the axis from the packed coordinates.
    float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
    for (std::size_t i = 0; i < soup.size(); ++i) {
        lo[i % 3] = std::min(lo[i % 3], soup[i]);
        hi[i % 3] = std::max(hi[i % 3], soup[i]);
    }
    const std::vector<float> queries = uniform_in_box(20000, lo, hi, 11);
    const DeviceBuffer d_soup(soup), d_queries(queries);
    auto backend = VortanBackend<Triangle>::CreateFromTriangles(d_soup.data, n, 0);
    // Waits for construction to finish, so that none of it is counted in the query times below.
    check(cudaDeviceSynchronize(), "construction");
    // The double-precision sums visit every triangle, about 2e8 pairs for 4,000 queries, so
    // accuracy is measured on this prefix while the timing uses all 20,000.
    const std::size_t reference_count = 4000;
    const std::vector<double> reference = reference_triangles(soup, queries, reference_count);

    // main has not chosen a mode when this case runs, so it is set here before the first query.
    set_execution("native");
    DeviceArray<float> result;
    // Warm: the first native query of an engine builds its query tree (once).
    (void)download(backend->compute(d_queries.data, 1000, -1.0f, -1.0f, 0), 1000);
    const Timing compute = timed([&] { result = backend->compute(d_queries.data, 20000, -1.0f, -1.0f, 0); });
    // Copied out before the brute-force run below assigns its own answers to result.
    const std::vector<float> approx = download(result, 20000);
    const Errors error = errors(approx, reference);
    const WorkSplit work = work_per_query(*backend, d_queries.data, 20000);
    const Timing brute = timed([&] { result = backend->brute_force(d_queries.data, 2000, -1.0f, 0); });
    std::printf("closed scan: %zu triangles (bumpy sphere), 20000 queries uniform in its box, %d threads\n", n,
                vortan::cpu::thread_count());
    std::printf("  native compute     %.3f us per query wall (%.3f us cpu)  max err %.2e  mean err %.2e "
                "(double brute force, %zu queries)  work/query %.0f exact + %.0f expansions\n",
                1e6 * compute.wall / 20000.0, 1e6 * compute.cpu / 20000.0, error.max, error.mean,
                reference_count, work.exact, work.expansions);
    std::printf("  native brute_force %.1f us per query wall (%.3f ns per pair; cpu %.3f ns per pair)\n",
                1e6 * brute.wall / 2000.0, 1e9 * brute.wall / 2000.0 / double(n),
                1e9 * brute.cpu / 2000.0 / double(n));
    // Limited to 1,000 queries because this includes a pass of the slow emulated kernel.
    const ExactTerms terms = exact_terms_per_query(*backend, d_queries.data, 1000);
    std::printf("  exact terms per query on its first 1000 queries: native %.1f, emulated kernel %.1f "
                "(whole near leaves, no sub-groups: %.1f)\n",
                terms.native, terms.kernel, terms.unrefined);
    // The targets are printed for the reader to compare; they do not affect the exit code.
    std::printf("  targets: <= 3x of 0.81-1.0 us per query (2.4-3.0 us), max err <= 5e-3, mean <= 5e-4\n");
    std::printf("  (wall times need a quiet machine: the process used %.2f of its 2 threads' time)\n",
                compute.cpu / compute.wall / 2.0);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::size_t> counts = bench::positional_counts(
        argc, argv,
        "usage: bench_native_queries [THREADS [PRIMITIVES...]]\n"
        "  native compute and brute_force beside the emulated kernels on a 52,000-triangle\n"
        "  scan-like surface, then on tori and point clouds of PRIMITIVES (default 10000\n"
        "  100000 1000000), with THREADS threads (default 2)\n",
        16);
    // The first argument is the thread count and the rest are sizes. The count goes to the library
    // through the environment and to OpenMP directly, both before any backend is built.
    const std::string threads = counts.empty() ? "2" : std::to_string(counts[0]);
    setenv("VORTAN_NUM_THREADS", threads.c_str(), 1);
    omp_set_num_threads(std::atoi(threads.c_str()));
    // With no size given both iterators are end(), which yields an empty vector and then the
    // defaults. Testing the length first avoids stepping past the end when there are no arguments
    // at all.
    std::vector<std::size_t> sizes(counts.size() > 1 ? counts.begin() + 1 : counts.end(),
                                   counts.end());
    if (sizes.empty()) sizes = {10000, 100000, 1000000};

    scan_case();

    // One query set serves every size and both primitive kinds, so the rows differ by the geometry
    // alone.
    const std::vector<float> queries = torus_queries(30000);
    std::printf("torus, 30000 queries (a third in the box, near the surface, far); default beta and epsilon\n");
    for (std::size_t n : sizes) {
        // Picks rings of about twice sides with 2 * rings * sides close to n: 10,000 gives 50
        // sides and 100 rings, while 100,000 gives 158 and 316, or 99,856. The lower limits keep
        // tiny sizes from collapsing the torus.
        const std::size_t sides = std::max<std::size_t>(2, std::size_t(std::lround(std::sqrt(double(n) / 4.0))));
        const std::size_t rings = std::max<std::size_t>(3, n / (2 * sides));
        // Holds the double-precision reference near 3e8 pairs, rounded down to a multiple of
        // three: 700,000 primitives give 428, then 426. Small sizes stop at 3,000 queries and huge
        // ones keep 30.
        const std::size_t reference_count = std::clamp<std::size_t>(std::size_t(3e8 / double(n)) / 3 * 3, 30, 3000);
        const std::size_t emulated_queries = n <= 100000 ? 300 : 30;
        set_execution("native");
        {
            // The block ends before the point cloud is made, so the soup, its device copy and the
            // backend are released first and the two cases never hold memory together.
            const Soup soup = torus(rings, sides);
            const DeviceBuffer d_soup(soup);
            auto backend = VortanBackend<Triangle>::CreateFromTriangles(d_soup.data, soup.size() / 9, 0);
            check(cudaDeviceSynchronize(), "construction");
            compare("triangles", soup.size() / 9, *backend, queries,
                    reference_triangles(soup, queries, reference_count), emulated_queries);
        }
        {
            std::vector<float> points, normals;
            // Doubling the rings makes the number of points match the triangle count aimed at
            // above, 2 * 100 * 50 = 10,000 for the smallest default.
            torus_points(2 * rings, sides, points, normals);
            const DeviceBuffer d_points(points), d_normals(normals);
            auto backend = VortanBackend<PointNormal>::CreateFromPoints(d_points.data, d_normals.data, points.size() / 3, 0);
            check(cudaDeviceSynchronize(), "construction");
            // The point reference takes epsilon explicitly. It has to agree with the one the
            // queries run with, or the difference between the two would be reported as error of
            // compute.
            compare("points", points.size() / 3, *backend, queries,
                    reference_points(points, normals, queries, reference_count, DEFAULT_EPSILON), emulated_queries);
        }
    }
    return 0;
}
