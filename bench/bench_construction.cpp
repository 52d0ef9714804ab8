// Time of each construction step, native CPU construction beside the emulated kernels, for
// triangle soups and oriented point clouds of 10,000, 100,000 and 1,000,000 primitives (so
// the steps that grow faster than linearly show), and for a closed, scan-like mesh of
// about 52,000 triangles (a sphere with bumps of several frequencies), built from its
// vertices and indices.
//
// Native steps run synchronously on the constructing thread and are timed by the host
// clock at each step; the emulated kernels run on the backend stream and are timed by
// events recorded after each step. The total is the whole factory call plus the wait for
// its tail, best of --runs runs. The machine's load average is printed first: on a loaded
// machine every figure is slower and noisier, the multi-threaded native ones the most.
//
//   bench_construction [--runs R] [--emulated-max N] [--no-mesh] [sizes...]
//
// --emulated-max N skips the emulated kernels above N primitives (they take seconds at
// 1,000,000); the tables say where they were skipped.
#include "bench_support.h"
#include "vortan_cuda.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace bench;

constexpr int kSteps = 25;

const char* const kStepNames[kSteps + 1] = {
    "",
    "code buffer",
    "scene box, Morton codes",
    "identity permutation",
    "stable sort",
    "gather into Morton order",
    "leaf codes",
    "free codes",
    "binary tree arrays",
    "binary topology",
    "free leaf codes",
    "zero node weights",
    "leaf pass",
    "free leaf pass scratch",
    "conversion scratch",
    "eight-wide conversion",
    "free conversion scratch",
    "node count read-back",
    "zero distance scratch",
    "distance bounds",
    "free distance scratch",
    "zero arrival counters",
    "translation scratch",
    "upward translation",
    "free translation scratch",
    "record built event",
};

using Clock = std::chrono::steady_clock;

// One mark per step of the construction in progress; step 0 marks its start.
std::vector<cudaEvent_t> g_events(kSteps + 1, nullptr);
std::vector<Clock::time_point> g_times(kSteps + 1);

void record_step(int step, cudaStream_t stream) {
    if (step >= 0 && step <= kSteps) {
        g_times[step] = Clock::now();
        (void)cudaEventRecord(g_events[step], stream);
    }
}

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Process CPU time (all threads), in milliseconds.
double cpu_ms() { return 1e3 * cpu_seconds(); }

// Milliseconds of each step, [0] the whole factory call including the wait for its tail,
// [kSteps + 1] the processor time of that call; an empty vector when the execution was
// skipped.
using StepTimes = std::vector<double>;

// The fastest of `runs` constructions by `build` in the given execution.
template <typename Build>
StepTimes time_steps(const char* execution, int runs, Build&& build) {
    ::setenv("VORTAN_HOST_EXECUTION", execution, 1);
    const bool native = std::strcmp(execution, "native") == 0;
    StepTimes best;
    for (int run = 0; run < runs; ++run) {
        const Clock::time_point start = Clock::now();
        const double cpu_start = cpu_ms();
        {
            auto backend = build();
            if (!succeeded(cudaDeviceSynchronize(), "construction")) std::exit(1);
            StepTimes ms(kSteps + 2, 0.0);
            ms[0] = ms_between(start, Clock::now());
            ms[kSteps + 1] = cpu_ms() - cpu_start;
            for (int step = 1; step <= kSteps; ++step) {
                if (native) {
                    ms[step] = ms_between(g_times[step - 1], g_times[step]);
                } else {
                    float elapsed = 0.0f;
                    succeeded(cudaEventElapsedTime(&elapsed, g_events[step - 1], g_events[step]),
                          "elapsed time");
                    ms[step] = elapsed;
                }
            }
            if (best.empty() || ms[0] < best[0]) best = ms;
        }
    }
    return best;
}

// Small random triangles scattered over a unit sphere, and points on it with outward
// normals scaled by the area each stands for.
struct Inputs {
    std::vector<float> triangles, points, normals;
};

Inputs make_inputs(std::size_t n) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Inputs in;
    in.triangles.reserve(9 * n);
    in.points.reserve(3 * n);
    in.normals.reserve(3 * n);
    const double area = 4.0 * M_PI / static_cast<double>(n);
    const double edge = 2.0 * std::sqrt(area);
    for (std::size_t i = 0; i < n; ++i) {
        const double z = 2.0 * u(rng) - 1.0;
        const double phi = 2.0 * M_PI * u(rng);
        const double r = std::sqrt(1.0 - z * z);
        const double p[3] = {r * std::cos(phi), r * std::sin(phi), z};
        for (int k = 0; k < 3; ++k) {
            in.points.push_back(static_cast<float>(p[k]));
            in.normals.push_back(static_cast<float>(p[k] * area));
        }
        for (int v = 0; v < 3; ++v) {
            for (int k = 0; k < 3; ++k) {
                in.triangles.push_back(
                    static_cast<float>(p[k] + (v == 0 ? 0.0 : edge * (u(rng) - 0.5))));
            }
        }
    }
    return in;
}

// A closed, scan-like surface: a latitude-longitude sphere of radius 100 (units of a
// scanner in millimetres) displaced along its normal by bumps of several frequencies, two
// pole vertices closing it. rings x segments quads, the polar ones as single triangles:
// 2 x segments x (rings - 1) triangles.
struct Mesh {
    std::vector<float> vertices;
    std::vector<uint32_t> indices;
};

Mesh make_scan(uint32_t rings, uint32_t segments) {
    Mesh mesh;
    auto radius = [](double theta, double phi) {
        return 100.0 * (1.0 + 0.08 * std::sin(3.0 * theta) * std::cos(4.0 * phi) +
                        0.03 * std::sin(11.0 * theta + 1.0) * std::sin(9.0 * phi) +
                        0.01 * std::cos(37.0 * theta) * std::sin(41.0 * phi + 2.0) +
                        0.003 * std::sin(97.0 * theta) * std::cos(89.0 * phi));
    };
    auto add_vertex = [&](double theta, double phi) {
        const double r = radius(theta, phi);
        mesh.vertices.push_back(static_cast<float>(r * std::sin(theta) * std::cos(phi)));
        mesh.vertices.push_back(static_cast<float>(r * std::sin(theta) * std::sin(phi)));
        mesh.vertices.push_back(static_cast<float>(r * std::cos(theta)));
    };
    add_vertex(0.0, 0.0);  // north pole: vertex 0
    for (uint32_t ring = 1; ring < rings; ++ring) {
        for (uint32_t s = 0; s < segments; ++s) {
            add_vertex(M_PI * ring / rings, 2.0 * M_PI * s / segments);
        }
    }
    add_vertex(M_PI, 0.0);  // south pole
    const uint32_t south = 1 + (rings - 1) * segments;
    auto at = [&](uint32_t ring, uint32_t s) { return 1 + (ring - 1) * segments + s % segments; };
    auto add = [&](uint32_t a, uint32_t b, uint32_t c) {
        mesh.indices.insert(mesh.indices.end(), {a, b, c});  // counter-clockwise from outside
    };
    for (uint32_t s = 0; s < segments; ++s) {
        add(0, at(1, s), at(1, s + 1));
        add(south, at(rings - 1, s + 1), at(rings - 1, s));
    }
    for (uint32_t ring = 1; ring + 1 < rings; ++ring) {
        for (uint32_t s = 0; s < segments; ++s) {
            add(at(ring, s), at(ring + 1, s), at(ring + 1, s + 1));
            add(at(ring, s), at(ring + 1, s + 1), at(ring, s + 1));
        }
    }
    return mesh;
}

// Columns: native and emulated per size.
struct Column {
    std::string title;
    StepTimes ms;
};

void print_table(const char* kind, const std::vector<Column>& columns) {
    std::printf("\n%s: construction steps (ms)\n%-30s", kind, "step");
    for (const Column& c : columns) std::printf("%18s", c.title.c_str());
    std::printf("\n");
    for (int step = 1; step <= kSteps; ++step) {
        std::printf("%2d %-27s", step, kStepNames[step]);
        for (const Column& c : columns) {
            if (c.ms.empty()) {
                std::printf("%18s", "skipped");
            } else {
                std::printf("%18.3f", c.ms[step]);
            }
        }
        std::printf("\n");
    }
    const std::pair<const char*, int> totals[] = {{"total (factory + wait)", 0},
                                                  {"processor time, all threads", kSteps + 1}};
    for (const auto& [name, index] : totals) {
        std::printf("   %-27s", name);
        for (const Column& c : columns) {
            if (c.ms.empty()) {
                std::printf("%18s", "skipped");
            } else {
                std::printf("%18.3f", c.ms[index]);
            }
        }
        std::printf("\n");
    }
}

// Growth of the native total from one size to the next.
void print_growth(const char* kind, const std::vector<std::size_t>& sizes,
                  const std::vector<StepTimes>& native) {
    for (std::size_t i = 1; i < sizes.size(); ++i) {
        std::printf("   %s, native: x%.0f primitives (%zu to %zu) costs x%.2f (processor time "
                    "x%.2f)\n",
                    kind, static_cast<double>(sizes[i]) / static_cast<double>(sizes[i - 1]),
                    sizes[i - 1], sizes[i], native[i][0] / native[i - 1][0],
                    native[i][kSteps + 1] / native[i - 1][kSteps + 1]);
    }
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one.empty() ? "unknown" : one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
    const char* const usage =
        "usage: bench_construction [--runs R] [--emulated-max N] [--no-mesh] [size ...]\n"
        "  size             primitives of each input (default 10000 100000 1000000)\n"
        "  --runs R         best of R runs of each construction (default 3)\n"
        "  --emulated-max N emulated kernels only up to N primitives\n"
        "  --no-mesh        without the 52,000-triangle scan-like mesh\n";
    int runs = 3;
    std::size_t emulated_max = SIZE_MAX;
    bool mesh = true;
    // Options first, then the sizes, which the shared parser checks.
    std::vector<char*> positional{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const bool takes_value =
            std::strcmp(argv[i], "--runs") == 0 || std::strcmp(argv[i], "--emulated-max") == 0;
        if (takes_value) {
            const std::size_t value = i + 1 < argc ? bench::parse_count(argv[i + 1]) : 0;
            if (value == 0) {
                bench::refuse_argument(argv[0], argv[i], "needs a positive count", usage);
            }
            if (std::strcmp(argv[i], "--runs") == 0) {
                runs = static_cast<int>(std::min<std::size_t>(value, 1000));
            } else {
                emulated_max = value;
            }
            ++i;
        } else if (std::strcmp(argv[i], "--no-mesh") == 0) {
            mesh = false;
        } else {
            positional.push_back(argv[i]);
        }
    }
    std::vector<std::size_t> sizes =
        bench::positional_counts(static_cast<int>(positional.size()), positional.data(), usage,
                                 std::numeric_limits<std::size_t>::max());
    if (sizes.empty()) sizes = {10000, 100000, 1000000};

    const char* threads = std::getenv("VORTAN_NUM_THREADS");
    const char* wait_policy = std::getenv("OMP_WAIT_POLICY");
    std::printf("load average %s; VORTAN_NUM_THREADS=%s, OMP_WAIT_POLICY=%s; best of %d runs\n",
                load_average().c_str(), threads ? threads : "(unset)",
                wait_policy ? wait_policy : "(unset)", runs);
    if (emulated_max != SIZE_MAX) {
        std::printf("emulated kernels skipped above %zu primitives (--emulated-max)\n",
                    emulated_max);
    }

    for (cudaEvent_t& event : g_events) {
        if (!succeeded(cudaEventCreate(&event), "cudaEventCreate")) return 1;
    }
    set_construction_observer(record_step);

    std::vector<Column> triangle_columns, point_columns;
    std::vector<StepTimes> triangle_native, point_native;
    for (std::size_t n : sizes) {
        const Inputs in = make_inputs(n);
        float* triangles = upload(in.triangles);
        float* points = upload(in.points);
        float* normals = upload(in.normals);
        const bool emulate = n <= emulated_max;
        for (const char* execution : {"native", "emulated"}) {
            const bool native = std::strcmp(execution, "native") == 0;
            StepTimes tri, pts;
            if (native || emulate) {
                tri = time_steps(execution, runs, [&] {
                    return VortanBackend<Triangle>::CreateFromTriangles(triangles, n, 0);
                });
                pts = time_steps(execution, runs, [&] {
                    return VortanBackend<PointNormal>::CreateFromPoints(points, normals, n, 0);
                });
            }
            const std::string title = std::string(execution) + " " + std::to_string(n);
            triangle_columns.push_back({title, tri});
            point_columns.push_back({title, pts});
            if (native) {
                triangle_native.push_back(tri);
                point_native.push_back(pts);
            }
        }
        succeeded(cudaFree(triangles), "cudaFree");
        succeeded(cudaFree(points), "cudaFree");
        succeeded(cudaFree(normals), "cudaFree");
    }
    print_table("triangles", triangle_columns);
    print_growth("triangles", sizes, triangle_native);
    print_table("points", point_columns);
    print_growth("points", sizes, point_native);

    if (mesh) {
        const Mesh scan = make_scan(131, 200);
        const std::size_t n = scan.indices.size() / 3;
        const std::size_t vertex_count = scan.vertices.size() / 3;
        float* vertices = upload(scan.vertices);
        uint32_t* indices = upload(scan.indices);
        std::vector<Column> columns;
        for (const char* execution : {"native", "emulated"}) {
            columns.push_back({std::string(execution) + " " + std::to_string(n),
                               time_steps(execution, runs, [&] {
                                   return VortanBackend<Triangle>::CreateFromMesh(
                                       vertices, vertex_count, indices, n, 0);
                               })});
        }
        print_table("closed scan-like mesh (vertices and indices)", columns);
        std::printf("   native construction of the %zu-triangle scan: %.1f ms (emulated %.1f ms)\n",
                    n, columns[0].ms[0], columns[1].ms[0]);
        succeeded(cudaFree(vertices), "cudaFree");
        succeeded(cudaFree(indices), "cudaFree");
    }

    set_construction_observer(nullptr);
    for (cudaEvent_t event : g_events) succeeded(cudaEventDestroy(event), "cudaEventDestroy");
    return 0;
}
