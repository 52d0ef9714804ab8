// Signed distances and closest points natively, beside compute, on the host target.
//
// Cases: a closed scan-like surface of about 52,000 triangles (100,000 queries: 60 % uniform
// in its box, 40 % near its surface), a torus of 1,000,000 triangles and a torus cloud of
// 1,000,000 points (random and near-surface queries apart). For each: per-query wall time
// of closest_point, of signed_distance (with construction included and without) and of
// compute at the default beta; nodes and leaves visited per query; the share of queries
// whose sign needed w at the default beta after the coarse pass; the largest difference
// between the coarse w and the default beta's; sign disagreements with compute where
// |w - 1/2| > 1e-2; and the largest distance error against a double-precision brute force
// on a subset.
//
//   bench_signed_distance [threads] [queries]     (default 2 threads, 100000 queries)
#include "backend_test_access.h"
#include "bench_support.h"
#include "command_line.h"
#include "cpu/closest_point.h"
#include "cpu/parallel.h"
#include "cpu/traversal.h"
#include "vortan_cuda.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using bench::Soup;
using vortan::ClosestPointParams;
using vortan::SIGN_COARSE_BETA;

// Seconds on a monotonic clock with an arbitrary origin: only differences between two calls mean
// anything.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void check(cudaError_t code, const char* what) {
    if (code != cudaSuccess) {
        std::fprintf(stderr, "%s failed: %s\n", what, cudaGetErrorString(code));
        std::exit(1);
    }
}

// The caller owns the returned device array and releases it with cudaFree. A failed allocation or
// copy ends the program in check, so no null result reaches the caller.
float* upload(const std::vector<float>& host) {
    float* p = nullptr;
    check(cudaMalloc(reinterpret_cast<void**>(&p), host.size() * sizeof(float)), "cudaMalloc");
    check(cudaMemcpy(p, host.data(), host.size() * sizeof(float), cudaMemcpyHostToDevice), "copy");
    return p;
}

// Queries near the surface: primitive positions pushed along a random direction by a
// normal deviate of `spread`.
std::vector<float> near_surface(const std::vector<float>& positions, std::size_t stride,
                                std::size_t count, double spread, unsigned seed) {
    std::mt19937 rng(seed);
    // The bound is inclusive, hence the - 1, and `positions` must hold at least one entry. With
    // stride 3 on a soup every triangle corner is a candidate, so a vertex shared by six triangles
    // is six times as likely to be picked as one used once.
    std::uniform_int_distribution<std::size_t> pick(0, positions.size() / stride - 1);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<float> q;
    for (std::size_t k = 0; k < count; ++k) {
        const float* p = &positions[stride * pick(rng)];
        // Each coordinate gets its own deviate, so the offset has no preferred direction and its
        // root mean square length is sqrt(3) * spread, about 0.017 for a spread of 0.01.
        for (int c = 0; c < 3; ++c) q.push_back(float(p[c] + spread * gauss(rng)));
    }
    return q;
}

// Takes the smallest squared distance over all triangles and one square root at the end. For a
// triangle, the three edges are measured first and the interior is added when the query projects
// into it. An empty soup gives infinity.
double reference_distance(const Soup& soup, const float* q) {
    double best = INFINITY;
    for (std::size_t t = 0; t < soup.size() / 9; ++t) {
        const float* v = &soup[9 * t];
        double a[3], ab[3], ac[3], ap[3];
        for (int c = 0; c < 3; ++c) {
            a[c] = v[c];
            ab[c] = v[3 + c] - a[c];
            ac[c] = v[6 + c] - a[c];
            ap[c] = q[c] - a[c];
        }
        auto dot = [](const double* x, const double* y) { return x[0] * y[0] + x[1] * y[1] + x[2] * y[2]; };
        auto seg = [&](const double* s, const double* d) {  // segment s + t d
            double sp[3] = {q[0] - s[0], q[1] - s[1], q[2] - s[2]};
            const double l2 = dot(d, d);
            // Clamping keeps the foot of the perpendicular on the segment. An edge of zero length
            // takes t = 0 and is measured as the point s, which avoids dividing by zero.
            const double t = l2 > 0 ? std::clamp(dot(sp, d) / l2, 0.0, 1.0) : 0.0;
            double r = 0;
            for (int c = 0; c < 3; ++c) r += (sp[c] - t * d[c]) * (sp[c] - t * d[c]);
            return r;
        };
        double d2 = seg(a, ab);
        d2 = std::min(d2, seg(a, ac));
        double b[3] = {a[0] + ab[0], a[1] + ab[1], a[2] + ab[2]}, bc[3] = {ac[0] - ab[0], ac[1] - ab[1], ac[2] - ab[2]};
        d2 = std::min(d2, seg(b, bc));
        // den is the squared area of the parallelogram spanned by ab and ac. It is zero for a
        // degenerate triangle, where the edge distances alone decide.
        const double d00 = dot(ab, ab), d01 = dot(ab, ac), d11 = dot(ac, ac), den = d00 * d11 - d01 * d01;
        if (den > 0) {
            const double d20 = dot(ap, ab), d21 = dot(ap, ac);
            // s and u are the weights of ab and ac at the query's projection onto the plane. With
            // ab = (1,0,0), ac = (0,1,0) and ap = (0.25,0.25,2), den is 1, s and u are 0.25, and r
            // becomes 4, a distance of 2.
            const double s = (d11 * d20 - d01 * d21) / den, u = (d00 * d21 - d01 * d20) / den;
            // A projection outside the triangle needs no further work, because the nearest point
            // then lies on an edge and is already in d2.
            if (s >= 0 && u >= 0 && s + u <= 1) {
                double r = 0;
                for (int c = 0; c < 3; ++c) r += (ap[c] - s * ab[c] - u * ac[c]) * (ap[c] - s * ab[c] - u * ac[c]);
                d2 = std::min(d2, r);
            }
        }
        best = std::min(best, d2);
    }
    return std::sqrt(best);
}

// The distance to the nearest sample of the cloud, not to the surface the samples came from.
// Coordinates are widened before subtracting, so the differences carry no single-precision
// rounding.
double reference_distance_points(const std::vector<float>& points, const float* q) {
    double best = INFINITY;
    for (std::size_t i = 0; i < points.size() / 3; ++i) {
        double r = 0;
        for (int c = 0; c < 3; ++c) r += (double(points[3 * i + c]) - q[c]) * (double(points[3 * i + c]) - q[c]);
        best = std::min(best, r);
    }
    return std::sqrt(best);
}

template <typename T>
struct Engine {
    std::unique_ptr<VortanBackend<T>> backend;
    double seconds = 0.0;
};

// Builds one engine, runs the native queries over the same points and compares their results index
// by index. Exactly one of `soup` and `points` is needed: a non-null `soup` selects the triangle
// reference, otherwise `points` is dereferenced.
template <typename T, typename Make>
void run_case(const char* label, Make&& make, const std::vector<float>& queries,
              const std::vector<float>* soup, const std::vector<float>* points) {
    using Access = VortanBackendTestAccess<T>;
    const std::size_t q = queries.size() / 3;
    const double t0 = now();
    // make() also copies the input to the device and frees that copy, so the construction time
    // includes the staging.
    std::unique_ptr<VortanBackend<T>> backend = make();
    // Construction may leave device work queued. Waiting here puts it inside the measured build
    // and completes it before the native code reads the engine.
    check(cudaDeviceSynchronize(), "construction");
    const double build = now() - t0;
    const std::size_t n = backend->point_count();

    ClosestPointParams<T> closest = Access::closest(*backend);
    std::vector<float> distance(q), output(q), w_default(q), w_coarse(q);
    std::vector<uint32_t> visited(q);
    // The flat array is read as one Vec3 per three floats, without a copy, so `queries` must
    // outlive the calls below.
    closest.queries = reinterpret_cast<const Vec3*>(queries.data());
    closest.num_queries = static_cast<uint32_t>(q);
    closest.distance = distance.data();
    ComputeWindingNumbersParams<T> winding = Access::params(*backend);
    winding.queries = closest.queries;
    winding.num_queries = closest.num_queries;

    double t = now();
    // The tree is built from winding.queries, which must therefore be set before this line. It is
    // timed apart because both signed_distances and compute_winding_numbers reuse it.
    const vortan::cpu::QueryTree tree = vortan::cpu::build_query_tree(winding);
    const double tree_build = now() - t;
    t = now();
    vortan::cpu::SignWork work;
    // Asks the sign pass to hand back its coarse winding numbers, which are compared with the
    // default beta's further down.
    work.coarse_w = w_coarse.data();
    vortan::cpu::signed_distances(closest, winding, tree, output.data(), &work);
    const double signed_time = now() - t;
    t = now();
    vortan::cpu::closest_points(closest);
    const double closest_time = now() - t;
    // Visits are recorded in a second, untimed run, so that storing them does not add to
    // closest_time.
    closest.visited = visited.data();
    vortan::cpu::closest_points(closest);
    winding.output = w_default.data();
    t = now();
    vortan::cpu::compute_winding_numbers(winding, tree);
    const double compute_time = now() - t;

    double mean_visited = 0.0, coarse_gap = 0.0;
    std::size_t disagreements = 0;
    for (std::size_t i = 0; i < q; ++i) {
        mean_visited += visited[i];
        coarse_gap = std::max(coarse_gap, double(std::fabs(w_coarse[i] - w_default[i])));
        // A negative output should go with w above 1/2. A query with w = 0.98 and output +0.2
        // counts as a disagreement; one with w = 0.505 is skipped, since approximation error alone
        // could tip it. A distance of zero carries no sign to compare.
        if (std::fabs(w_default[i] - 0.5f) > 1e-2f && (output[i] < 0) != (w_default[i] > 0.5f) &&
            distance[i] != 0.0f) {
            ++disagreements;
        }
    }
    double max_error = 0.0;
    // Every reference scans all primitives, so large inputs get fewer checks: 40 queries against
    // 1,000,000 primitives are already 40 million distance evaluations.
    const std::size_t checked = std::min<std::size_t>(q, n > 200000 ? 40 : 400);
    for (std::size_t i = 0; i < checked; ++i) {
        // Spreads the checks over the whole array: 100,000 queries and 400 checks give a step of
        // 250. In the mixed case this reaches both the uniform queries at the front and the
        // near-surface ones behind them.
        const std::size_t k = i * (q / checked);
        const double ref = soup != nullptr ? reference_distance(*soup, &queries[3 * k])
                                           : reference_distance_points(*points, &queries[3 * k]);
        max_error = std::max(max_error, std::fabs(distance[k] - ref));
    }
    // Converts a total in seconds to microseconds per query. The totals are wall time, so the
    // figures shrink as threads are added.
    const double us = 1e6 / double(q);
    std::printf("%s: %zu primitives, %zu queries, %d threads\n", label, n, q, vortan::cpu::thread_count());
    std::printf("  construction %.1f ms (+ query tree %.1f ms)\n", 1e3 * build, 1e3 * tree_build);
    std::printf("  signed_distance %.3f us/query (%.3f with construction and query tree)   "
                "closest_point %.3f us/query   compute %.3f us/query\n",
                signed_time * us, (signed_time + build + tree_build) * us, closest_time * us,
                compute_time * us);
    std::printf("  sign pass: %.1f exact terms + %.1f expansions per query\n",
                double(work.exact) / double(q), double(work.expansions) / double(q));
    std::printf("  visited %.1f nodes+leaves/query   refined sign %.2f %%   max |w(%.1f) - w(default)| "
                "%.2e   sign disagreements (|w-1/2|>1e-2) %zu   max distance error %.2e (%zu queries)\n",
                mean_visited / double(q), 100.0 * double(work.refined) / double(q), SIGN_COARSE_BETA,
                coarse_gap, disagreements, max_error, checked);
    // Shows each case as soon as it ends, even when the output goes to a pipe or a file.
    std::fflush(stdout);
}

// T has to be Triangle, because the factory called here returns that backend. The staged copy is
// freed before returning, so the engine must not depend on it.
template <typename T>
std::unique_ptr<VortanBackend<T>> make_triangles(const Soup& soup) {
    float* d = upload(soup);
    auto backend = VortanBackend<Triangle>::CreateFromTriangles(d, soup.size() / 9, 0);
    cudaFree(d);
    return backend;
}

}  // namespace

int main(int argc, char** argv) {
    static const char usage[] =
        "usage: bench_signed_distance [threads] [queries]\n"
        "  signed distances and closest points natively beside compute (default 2 threads,\n"
        "  100000 queries)\n";
    const std::vector<std::size_t> counts = bench::positional_counts(argc, argv, usage, 2);
    const std::string threads = std::to_string(counts.size() > 0 ? counts[0] : 2);
    // Set before the first engine exists, so that no native code runs ahead of it. The last
    // argument replaces a value already in the environment.
    setenv("VORTAN_NUM_THREADS", threads.c_str(), 1);
    const std::size_t q = counts.size() > 1 ? counts[1] : 100000;

    {
        // The two pole rows hold one triangle per cell and the others two: 2 * 115 * 228 - 2 * 228
        // = 51,984 triangles.
        const Soup soup = bench::bumpy_sphere(115, 228);
        // The bounds start inverted, so the first vertex replaces both. The soup is a flat run of
        // x, y, z, which makes i % 3 the axis.
        float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
        for (std::size_t i = 0; i < soup.size(); ++i) {
            lo[i % 3] = std::min(lo[i % 3], soup[i]);
            hi[i % 3] = std::max(hi[i % 3], soup[i]);
        }
        std::vector<float> mixed = bench::uniform_in_box(q * 6 / 10, lo, hi, 11);
        // The count is what the rounded-down 60 % leaves over, so the parts always add up to q:
        // for q = 7 they are 4 and 3.
        const std::vector<float> near = near_surface(soup, 3, q - q * 6 / 10, 0.01, 12);
        mixed.insert(mixed.end(), near.begin(), near.end());
        // run_case calls this itself, so each case times a construction of its own.
        auto make = [&] { return make_triangles<Triangle>(soup); };
        run_case<Triangle>("scan, 60 % in box + 40 % near surface", make, mixed, &soup, nullptr);
        run_case<Triangle>("scan, uniform in box", make, bench::uniform_in_box(q, lo, hi, 13), &soup, nullptr);
        run_case<Triangle>("scan, near surface", make, near_surface(soup, 3, q, 0.01, 14), &soup, nullptr);
    }
    {
        // 1000 * 500 quads of two triangles each make the million.
        const Soup soup = bench::torus(1000, 500);
        // The torus reaches 0.6 + 0.25 = 0.85 sideways and 0.25 in height, so this box leaves a
        // margin of 0.05 on every side.
        const float lo[3] = {-0.9f, -0.9f, -0.3f}, hi[3] = {0.9f, 0.9f, 0.3f};
        auto make = [&] { return make_triangles<Triangle>(soup); };
        run_case<Triangle>("torus, uniform in box", make, bench::uniform_in_box(q, lo, hi, 15), &soup, nullptr);
        run_case<Triangle>("torus, near surface", make, near_surface(soup, 3, q, 0.005, 16), &soup, nullptr);
    }
    {
        std::vector<float> points, normals;
        bench::torus_points(1000, 1000, points, normals);
        const float lo[3] = {-0.9f, -0.9f, -0.3f}, hi[3] = {0.9f, 0.9f, 0.3f};
        auto make = [&] {
            float* p = upload(points);
            float* nn = upload(normals);
            // Positions and normals are parallel arrays, three floats per point in each, so one
            // count serves both.
            auto backend = VortanBackend<PointNormal>::CreateFromPoints(p, nn, points.size() / 3, 0);
            cudaFree(p);
            cudaFree(nn);
            return backend;
        };
        // The null soup makes run_case check distances against the points.
        run_case<PointNormal>("torus cloud, uniform in box", make, bench::uniform_in_box(q, lo, hi, 17), nullptr, &points);
        run_case<PointNormal>("torus cloud, near surface", make, near_surface(points, 3, q, 0.005, 18), nullptr, &points);
    }
    return 0;
}
