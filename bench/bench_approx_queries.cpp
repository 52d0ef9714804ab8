// Approximate queries against brute force on a closed torus, as a triangle mesh and as an
// oriented point cloud, at 10,000, 100,000 and 1,000,000 primitives (or the sizes given).
// Queries: a third uniform in the bounding box, a third near the surface, a third far.
// Prints per size and kind: construction time, compute time, brute-force time (on a
// subset of the queries where it is slow, never fewer than fill the device) and the time
// ratio per query, the largest and
// mean deviation from brute force, and the work per query (exact primitive evaluations
// and expansions evaluated) from a host model of the traversal over the engine's tree.
//
//   bench_approx_queries [queries] [size ...]    (default 30000 queries; 3000 is plenty)
#include "backend_test_access.h"
#include "bench_support.h"
#include "kernels/brute_force.h"
#include "ops/node_approx.h"
#include "vortan_cuda.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

namespace {

using namespace bench;

struct Work {
    double exact = 0.0, expansions = 0.0;
};

// Per query, what the traversal evaluates for it: expansions of the nodes and leaves it
// accepts and the primitives of the leaves it sums exactly.
template <typename T>
Work model_work(const typename VortanBackendTestAccess<T>::Tree& tree, std::size_t primitives,
                const std::vector<float>& queries, std::size_t count, float beta, float clearance) {
    Work total;
    const float beta2 = beta * beta;
    std::vector<uint32_t> stack;
    for (std::size_t k = 0; k < count; ++k) {
        const Vec3 q{queries[3 * k], queries[3 * k + 1], queries[3 * k + 2]};
        auto far = [&](const AABB& box) {
            return should_node_be_approximated(q, box, beta2) &&
                   is_clear_of_regularisation(q, box, clearance);
        };
        stack.assign(1, 0);
        while (!stack.empty()) {
            const uint32_t index = stack.back();
            stack.pop_back();
            const BVH8Node& node = tree.nodes[index];
            if (far(node.getAABB())) {
                total.expansions += 1;
                continue;
            }
            uint32_t internal = 0;
            for (uint32_t slot = 0; slot < 8; ++slot) {
                const uint32_t type = (node.child_meta >> (2 * slot)) & 3u;
                if (type == 2) {
                    const uint32_t leaf = uint32_t(tree.leaf_pointers[index].leaf_index[slot]);
                    if (far(tree.leaf_boxes[leaf])) {
                        total.expansions += 1;
                    } else {
                        total.exact += double(std::min<std::size_t>(LEAF_SIZE, primitives - leaf * LEAF_SIZE));
                    }
                } else if (type != 0) {
                    stack.push_back(node.child_base + internal++);
                }
            }
        }
    }
    total.exact /= double(count);
    total.expansions /= double(count);
    return total;
}

template <typename T>
void run(const char* kind, std::size_t requested, std::size_t n,
         const std::unique_ptr<VortanBackend<T>>& backend,
         double construction, const float* d_queries, const std::vector<float>& queries,
         float clearance) {
    const std::size_t q = queries.size() / 3;
    auto start = std::chrono::steady_clock::now();
    const std::vector<float> approx = download(backend->compute(d_queries, q, -1.0f, -1.0f, 0), q);
    const double compute_seconds = seconds_since(start);

    // Brute force on a subset where it is slow: about 2e8 contributions, but at least as
    // many queries as fill the device, or a partly idle device would flatter compute (a
    // multiple of 3 keeps the mix of query kinds).
    const std::size_t wanted =
        std::max(std::size_t(2e8 / double(n)), brute_force_resident_queries<T>(0));
    const std::size_t subset = std::clamp<std::size_t>((wanted + 2) / 3 * 3, 3, q);
    start = std::chrono::steady_clock::now();
    const std::vector<float> exact =
        download(backend->brute_force(d_queries, subset, -1.0f, 0), subset);
    const double brute_seconds = seconds_since(start);

    double max_error = 0.0, mean_error = 0.0;
    for (std::size_t k = 0; k < subset; ++k) {
        const double e = std::fabs(double(approx[k]) - double(exact[k]));
        max_error = std::max(max_error, std::isfinite(e) ? e : INFINITY);
        mean_error += e / double(subset);
    }
    const std::size_t modelled = std::min<std::size_t>(q, 3000);
    const Work work = model_work<T>(VortanBackendTestAccess<T>::read(*backend), n, queries,
                                    modelled, DEFAULT_BETA<T>, clearance);
    const double per_compute = compute_seconds / double(q);
    const double per_brute = brute_seconds / double(subset);
    std::printf("%-9s %9zu  build %7.2f s  compute %7.3f s (%zu q)  brute %7.3f s (%zu q)  "
                "time ratio %.4f  max err %.2e  mean err %.2e  work/query %.0f exact + %.1f "
                "expansions = %.0f (N/%.0f)\n",
                kind, n, construction, compute_seconds, q, brute_seconds, subset,
                per_compute / per_brute, max_error, mean_error, work.exact, work.expansions,
                work.exact + work.expansions, double(n) / (work.exact + work.expansions));
    if (std::is_same_v<T, Triangle> && requested == 100000) {
        std::printf("time ratio compute / brute_force per query at 100000 triangles (%zu): "
                    "%.4f (%s target)\n",
                    n, per_compute / per_brute,
#if defined(VORTAN_HOST_PLATFORM)
                    "host"
#else
                    "cuda"
#endif
        );
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::size_t> counts = bench::positional_counts(
        argc, argv,
        "usage: bench_approx_queries [queries] [size ...]\n"
        "  queries  query points (default 30000)\n"
        "  size     primitives of each shape (default 10000 100000 1000000)\n",
        std::numeric_limits<std::size_t>::max());
    const std::size_t num_queries = counts.empty() ? 30000 : counts[0];
    std::vector<std::size_t> sizes(counts.size() > 1 ? counts.begin() + 1 : counts.end(),
                                   counts.end());
    if (sizes.empty()) sizes = {10000, 100000, 1000000};

    const std::vector<float> queries = torus_queries(num_queries);
    float* d_queries = upload(queries);
    std::printf("queries %zu: a third uniform in the box, a third near the surface, a third "
                "far; default beta and epsilon\n",
                num_queries);
    for (std::size_t n : sizes) {
        // rings x sides cells with rings = 2 sides: 2 rings sides triangles, rings sides points.
        const std::size_t sides = std::max<std::size_t>(2, std::size_t(std::lround(std::sqrt(double(n) / 4.0))));
        const std::size_t rings = std::max<std::size_t>(3, n / (2 * sides));
        {
            const Soup soup = torus(rings, sides);
            float* d_soup = upload(soup);
            const auto start = std::chrono::steady_clock::now();
            auto backend = VortanBackend<Triangle>::CreateFromTriangles(d_soup, soup.size() / 9, 0);
            check(cudaDeviceSynchronize(), "construction");
            run("triangles", n, soup.size() / 9, backend, seconds_since(start), d_queries, queries, -1.0f);
            backend.reset();
            check(cudaFree(d_soup), "cudaFree");
        }
        {
            std::vector<float> points, normals;
            torus_points(2 * rings, sides, points, normals);
            float* d_points = upload(points);
            float* d_normals = upload(normals);
            const auto start = std::chrono::steady_clock::now();
            auto backend = VortanBackend<PointNormal>::CreateFromPoints(d_points, d_normals, points.size() / 3, 0);
            check(cudaDeviceSynchronize(), "construction");
            run("points", n, points.size() / 3, backend, seconds_since(start), d_queries, queries,
                2.0f * DEFAULT_EPSILON);
            backend.reset();
            check(cudaFree(d_points), "cudaFree");
            check(cudaFree(d_normals), "cudaFree");
        }
    }
    check(cudaFree(d_queries), "cudaFree");
    return 0;
}
