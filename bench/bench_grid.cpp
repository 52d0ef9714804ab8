// Grids that share the far field between cells, natively on the host target.
//
// For a closed scan-like surface of about 52,000 triangles (a bumpy sphere), an open one
// (the same with its lower third removed) and a point cloud (the closed scan's triangle
// centroids with area-scaled normals), grids of N^3 cells over the padded box: the time of
// the grid (the engine's query tree built beforehand), the cost per cell and its ratio to
// compute's (wall and CPU), the CPU time of each stage (far translations, local
// evaluation, near walks, the rest), the same grid in the slabs vortan grid asks for, the
// work per tile (translations, cells that walk a near part, their exact terms and
// expansions), the
// error against double precision on sampled cells (random, and near the surface), and
// compute on the same sampled cells: its error and its cost per cell, for the ratio; then
// the device kernel's exact terms per cell (emulated) beside the native walk's on a slab.
//
//   bench_grid [THREADS [N ...]]     (default 2 threads; N = 128 256)
#include "backend_test_access.h"
#include "bench_support.h"
#include "command_line.h"
#include "cpu/parallel.h"
#include "cpu/grid.h"
#include "cpu/query_tree.h"
#include "kernels/grid.h"
#include "vortan_cuda.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using vortan::GridParams;
using vortan::grid_coordinate;

namespace {

using namespace bench;

struct Surface {
    const char* name;
    bool points;
    Soup soup;                          // triangles
    std::vector<float> positions, normals;  // points
    float lo[3], hi[3];
};

Surface closed_scan() {
    Surface s{"closed scan", false, bumpy_sphere(115, 228), {}, {}, {}, {}};
    return s;
}

Surface open_scan() {
    Surface s{"open scan", false, {}, {}, {}, {}, {}};
    const Soup all = bumpy_sphere(115, 228);
    for (std::size_t t = 0; t < all.size() / 9; ++t) {
        if (all[9 * t + 2] + all[9 * t + 5] + all[9 * t + 8] > -1.2f) {
            s.soup.insert(s.soup.end(), all.begin() + 9 * t, all.begin() + 9 * t + 9);
        }
    }
    return s;
}

Surface scan_cloud() {
    Surface s{"point cloud", true, {}, {}, {}, {}, {}};
    const Soup all = bumpy_sphere(115, 228);
    for (std::size_t t = 0; t < all.size() / 9; ++t) {
        const float* v = &all[9 * t];
        double e1[3], e2[3];
        for (int k = 0; k < 3; ++k) {
            s.positions.push_back(float((double(v[k]) + v[3 + k] + v[6 + k]) / 3.0));
            e1[k] = double(v[3 + k]) - v[k];
            e2[k] = double(v[6 + k]) - v[k];
        }
        s.normals.push_back(float(0.5 * (e1[1] * e2[2] - e1[2] * e2[1])));
        s.normals.push_back(float(0.5 * (e1[2] * e2[0] - e1[0] * e2[2])));
        s.normals.push_back(float(0.5 * (e1[0] * e2[1] - e1[1] * e2[0])));
    }
    return s;
}

void bounds(Surface& s) {
    const std::vector<float>& xyz = s.points ? s.positions : s.soup;
    for (int k = 0; k < 3; ++k) {
        s.lo[k] = 1e30f;
        s.hi[k] = -1e30f;
    }
    for (std::size_t i = 0; i < xyz.size(); ++i) {
        s.lo[i % 3] = std::min(s.lo[i % 3], xyz[i]);
        s.hi[i % 3] = std::max(s.hi[i % 3], xyz[i]);
    }
}

// The kernel's work beside the native walk's on the same cells: a block of one leaf tile's
// thickness in x and a quarter of the grid in y, through the middle, across the whole grid
// in z (the whole grid would take the emulation an hour), evaluated by the kernel
// (emulated, called on the backend's arrays) with its count of exact terms per cell, and
// natively.
template <typename T>
void kernel_slab(GridParams<T> p, const vortan::cpu::QueryTree& tree, uint32_t n) {
    constexpr uint32_t tile = vortan::GRID_TILE_CELLS;
    const uint32_t first = (n / 2) / tile * tile;
    p.block_start[0] = first;
    p.block_shape[0] = std::min(tile, n - first);
    p.block_shape[1] = std::max(1u, n / 4);
    p.block_start[1] = (n - p.block_shape[1]) / 2;
    const std::size_t cells = std::size_t(p.block_shape[0]) * p.block_shape[1] * n;
    std::vector<float> native(cells);
    p.output = native.data();
    vortan::cpu::GridWork work;
    vortan::cpu::compute_grid_native(p, tree, &work);
    float* d_output = nullptr;
    uint32_t* d_terms = nullptr;
    check(cudaMalloc(reinterpret_cast<void**>(&d_output), cells * sizeof(float)), "alloc");
    check(cudaMalloc(reinterpret_cast<void**>(&d_terms), cells * sizeof(uint32_t)), "alloc");
    p.output = d_output;
    p.tree.exact_terms = d_terms;
    const cudaStream_t stream = nullptr;
    const Timing kernel_time = timed([&] {
        vortan::kernels::compute_grid<T>(p, stream);
        check(cudaDeviceSynchronize(), "kernel grid");
    });
    std::vector<float> kernel(cells);
    std::vector<uint32_t> terms(cells);
    check(cudaMemcpy(kernel.data(), d_output, cells * sizeof(float), cudaMemcpyDeviceToHost), "copy");
    check(cudaMemcpy(terms.data(), d_terms, cells * sizeof(uint32_t), cudaMemcpyDeviceToHost), "copy");
    check(cudaFree(d_output), "free");
    check(cudaFree(d_terms), "free");
    double total = 0.0, difference = 0.0;
    std::size_t walking = 0;
    for (std::size_t i = 0; i < cells; ++i) {
        total += double(terms[i]);
        walking += terms[i] != 0 ? 1 : 0;
        difference = std::max(difference, std::fabs(double(kernel[i]) - double(native[i])));
    }
    std::printf("         kernel (emulated, %.1f s) on %u x %u x %u cells from (%u, %u, 0): %.1f exact terms per cell,"
                " %.1f per cell summing any (%.1f %% of cells); native there %.1f per cell; largest difference %.1e\n",
                kernel_time.wall, p.block_shape[0], p.block_shape[1], n, first, p.block_start[1], total / double(cells),
                total / std::max<double>(1.0, double(walking)), 100.0 * double(walking) / double(cells),
                double(work.exact) / double(cells), difference);
}

template <typename T>
void run(const Surface& surface, const VortanBackend<T>& backend, const std::vector<uint32_t>& sizes) {
    using Access = VortanBackendTestAccess<T>;
    const ComputeWindingNumbersParams<T> tree_params = Access::params(backend);
    vortan::cpu::QueryTree tree;
    const Timing tree_time = timed([&] { tree = vortan::cpu::build_query_tree(tree_params); });
    std::printf("%s: %u primitives, beta %.1f; query tree %.1f ms (once per engine, shared with compute)\n",
                surface.name, tree_params.num_primitives, tree_params.beta, 1e3 * tree_time.wall);
    for (uint32_t n : sizes) {
        // Cell centres of the box padded by 5 % of its largest side, as vortan grid samples it.
        float largest = 0.0f;
        for (int k = 0; k < 3; ++k) largest = std::max(largest, surface.hi[k] - surface.lo[k]);
        GridParams<T> p{};
        p.tree = tree_params;
        for (int k = 0; k < 3; ++k) {
            const double lower = surface.lo[k] - 0.05 * largest, upper = surface.hi[k] + 0.05 * largest;
            const double h = (upper - lower) / n;
            p.spacing[k] = float(h);
            p.origin[k] = float(lower + 0.5 * h);
            p.shape[k] = n;
            p.block_start[k] = 0;
            p.block_shape[k] = n;
        }
        const std::size_t cells = std::size_t(n) * n * n;
        std::vector<float> field(cells);
        p.output = field.data();
        vortan::cpu::GridWork work;
        const Timing grid_time = timed([&] { vortan::cpu::compute_grid_native(p, tree, &work); });
        // The same grid in slabs of whole x planes of about 2^20 cells, as vortan grid
        // asks for it: the tiles above a slab's thickness are evaluated once per slab.
        const uint32_t planes = std::max<uint32_t>(1, (1u << 20) / (n * n));
        std::vector<float> slab_field(std::size_t(planes) * n * n);
        const Timing slab_time = timed([&] {
            for (uint32_t first = 0; first < n; first += planes) {
                GridParams<T> slab = p;
                slab.block_start[0] = first;
                slab.block_shape[0] = std::min(planes, n - first);
                slab.output = slab_field.data();
                vortan::cpu::compute_grid_native(slab, tree);
            }
        });

        // Sampled cells: random ones, and random ones among those within 2 % of the box
        // of w = 1/2 (near the surface).
        std::mt19937_64 rng(n);
        std::vector<std::size_t> picked;
        std::uniform_int_distribution<std::size_t> any(0, cells - 1);
        for (int i = 0; i < 1500; ++i) picked.push_back(any(rng));
        for (std::size_t tries = 0; tries < 200000000 && picked.size() < 3000; ++tries) {
            const std::size_t c = any(rng);
            if (std::fabs(field[c] - 0.5f) < 0.45f) picked.push_back(c);
        }
        std::vector<float> queries, values;
        for (std::size_t c : picked) {
            const uint32_t idx[3] = {uint32_t(c / (std::size_t(n) * n)), uint32_t((c / n) % n), uint32_t(c % n)};
            for (int k = 0; k < 3; ++k) queries.push_back(grid_coordinate(p.origin[k], p.spacing[k], idx[k]));
            values.push_back(field[c]);
        }
        const std::vector<double> reference =
            surface.points ? reference_points(surface.positions, surface.normals, queries, picked.size(), DEFAULT_EPSILON)
                           : reference_triangles(surface.soup, queries, picked.size());
        // compute on the same cells, and on a larger random set of cells for its cost.
        const DeviceBuffer d_queries(queries);
        DeviceArray<float> result;
        result = backend.compute(d_queries.data, picked.size(), -1.0f, -1.0f, 0);
        const std::vector<float> computed = download(result, picked.size());
        std::vector<float> timing_cells;
        const std::size_t timing_count = std::min<std::size_t>(cells, 200000);
        for (std::size_t i = 0; i < timing_count; ++i) {
            const std::size_t c = any(rng);
            const uint32_t idx[3] = {uint32_t(c / (std::size_t(n) * n)), uint32_t((c / n) % n), uint32_t(c % n)};
            for (int k = 0; k < 3; ++k) timing_cells.push_back(grid_coordinate(p.origin[k], p.spacing[k], idx[k]));
        }
        const DeviceBuffer d_timing(timing_cells);
        const Timing compute_time = timed([&] { result = backend.compute(d_timing.data, timing_count, -1.0f, -1.0f, 0); });
        const Errors grid_error = errors(values, reference), compute_error = errors(computed, reference);
        std::size_t disagree = 0;
        for (std::size_t i = 0; i < picked.size(); ++i) {
            if (std::fabs(reference[i] - 0.5) > 1e-2 && (values[i] > 0.5f) != (computed[i] > 0.5f)) ++disagree;
        }
        const double per_cell = grid_time.wall / double(cells);
        const double compute_per_cell = compute_time.wall / double(timing_count);
        const double cpu_ratio = (grid_time.cpu / double(cells)) / (compute_time.cpu / double(timing_count));
        std::printf("  %4u^3  grid %.3f s  (%.1f ns per cell, cpu %.2f s)   compute %.0f ns per cell:"
                    " grid/compute %.3f (cpu %.3f)\n",
                    n, grid_time.wall, 1e9 * per_cell, grid_time.cpu, 1e9 * compute_per_cell,
                    per_cell / compute_per_cell, cpu_ratio);
        const double staged = work.far_seconds + work.local_seconds + work.near_seconds;
        std::printf("         cpu by stage: far translations %.2f s (%.0f %%), local evaluation %.2f s (%.0f %%),"
                    " near walks %.2f s (%.0f %%), the rest (tiles' lists, scheduling) %.2f s\n",
                    work.far_seconds, 100.0 * work.far_seconds / grid_time.cpu, work.local_seconds,
                    100.0 * work.local_seconds / grid_time.cpu, work.near_seconds,
                    100.0 * work.near_seconds / grid_time.cpu, std::max(0.0, grid_time.cpu - staged));
        std::printf("         in slabs of %u x planes (as the command asks): cpu %.2f s, %.2f s more than the whole grid\n",
                    planes, slab_time.cpu, slab_time.cpu - grid_time.cpu);
        std::printf("         tiles %llu (leaf %llu), translations per tile %.1f; cells walking a near part %.1f %%,"
                    " per such cell %.1f exact + %.1f expansions\n",
                    (unsigned long long)work.tiles, (unsigned long long)work.leaf_tiles,
                    double(work.translations) / double(work.tiles), 100.0 * double(work.walked_cells) / double(cells),
                    double(work.exact) / std::max(1.0, double(work.walked_cells)),
                    double(work.expansions) / std::max(1.0, double(work.walked_cells)));
        std::printf("         error against double on %zu cells (half near the surface): grid max %.2e mean %.2e;"
                    " compute max %.2e mean %.2e; inside/outside differing where |w-1/2|>1e-2: %zu\n",
                    picked.size(), grid_error.max, grid_error.mean, compute_error.max, compute_error.mean, disagree);
        kernel_slab(p, tree, n);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::size_t> counts = bench::positional_counts(
        argc, argv,
        "usage: bench_grid [THREADS [N...]]\n"
        "  native grids of N^3 cells (default 128 256) over a 52,000-triangle closed scan-like\n"
        "  surface, an open one and a point cloud, with THREADS threads (default 2): time, cost\n"
        "  per cell, work per tile, error against double precision and compute on the same cells\n",
        8);
    const std::string threads = counts.empty() ? "2" : std::to_string(counts[0]);
    setenv("VORTAN_NUM_THREADS", threads.c_str(), 1);
    setenv("VORTAN_HOST_EXECUTION", "native", 1);
    omp_set_num_threads(std::atoi(threads.c_str()));
    std::vector<uint32_t> sizes;
    for (std::size_t i = 1; i < counts.size(); ++i) sizes.push_back(uint32_t(counts[i]));
    if (sizes.empty()) sizes = {128, 256};

    for (Surface surface : {closed_scan(), open_scan(), scan_cloud()}) {
        bounds(surface);
        if (surface.points) {
            const DeviceBuffer points(surface.positions), normals(surface.normals);
            auto backend = VortanBackend<PointNormal>::CreateFromPoints(points.data, normals.data,
                                                                        surface.positions.size() / 3, 0);
            check(cudaDeviceSynchronize(), "construction");
            run(surface, *backend, sizes);
        } else {
            const DeviceBuffer soup(surface.soup);
            auto backend = VortanBackend<Triangle>::CreateFromTriangles(soup.data, surface.soup.size() / 9, 0);
            check(cudaDeviceSynchronize(), "construction");
            run(surface, *backend, sizes);
        }
    }
    return 0;
}
