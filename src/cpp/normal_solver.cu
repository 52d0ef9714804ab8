#include "normal_solver.h"

#include "backend_limits.h"
#include "device_allocation.h"
#include "engine_units.h"
#include "scoped_device.h"
#include "utils.h"

#include <thrust/for_each.h>
#include <thrust/functional.h>
#include <thrust/iterator/counting_iterator.h>
#include <thrust/reduce.h>
#include <thrust/transform.h>
#include <thrust/transform_reduce.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace vortan {
namespace {

using vortan_cuda::StreamBuffer;

// The solver's default regularisation scale as a fraction of the points' typical spacing.
constexpr double kSpacingFraction = 0.4;

struct Squared {
    __host__ __device__ double operator()(float v) const { return double(v) * double(v); }
};

// y = y + a * x
struct AddScaled {
    float a;
    __host__ __device__ float operator()(float x, float y) const { return fmaf(a, x, y); }
};

// p = s + b * p
struct Direction {
    float b;
    __host__ __device__ float operator()(float s, float p) const { return fmaf(b, p, s); }
};

// Row j of the weighted system: 1 for the points, sqrt(alpha_extra) for the extra rows.
struct RowWeight {
    std::size_t points;
    float extra_weight;
    const float* in;
    float* out;
    float factor;
    __host__ __device__ void operator()(std::size_t j) const {
        out[j] = factor * (j < points ? in[j] : in[j] * extra_weight);
    }
};

struct Scale {
    float factor;
    __host__ __device__ float operator()(float v) const { return v * factor; }
};

// Column c of a row-major n x 3 array: `values` times `factor` there, 0 elsewhere.
struct SpreadColumn {
    const float* values;
    float* out;
    uint32_t column;
    float factor;
    __host__ __device__ void operator()(std::size_t i) const {
        for (uint32_t c = 0; c < 3; ++c) {
            out[3 * i + c] = c == column ? values[i] * factor : 0.0f;
        }
    }
};

struct GatherColumn {
    const float* values;
    float* out;
    uint32_t column;
    float factor;
    __host__ __device__ void operator()(std::size_t i) const {
        out[3 * i + column] = -values[i] * factor;
    }
};

// Index of the first non-finite float, or `n` when all are finite.
struct NonFiniteIndex {
    const float* values;
    std::size_t n;
    __host__ __device__ std::size_t operator()(std::size_t i) const {
        return is_finite(values[i]) ? n : i;
    }
};

struct Minimum {
    __host__ __device__ std::size_t operator()(std::size_t a, std::size_t b) const {
        return a < b ? a : b;
    }
};

class Solver {
public:
    Solver(const float* points, std::size_t count, std::size_t num_extra, float alpha_extra,
           int device, const NormalSolveOptions& options, cudaStream_t stream)
        : points_(points),
          count_(count),
          rows_(count + num_extra),
          extra_weight_(std::sqrt(alpha_extra)),
          device_(device),
          options_(options),
          stream_(stream),
          policy_(stream),
          queries_(3 * rows_, stream) {}

    const vortan_cuda::StreamPolicy& policy() const { return policy_; }
    float* queries() { return queries_.get(); }
    void set_epsilon(float epsilon) { epsilon_ = epsilon; }
    void set_typical_area(double area) { typical_area_ = area; }

    double norm_squared(const float* v, std::size_t n) const {
        return thrust::transform_reduce(policy_.get(), v, v + n, Squared{}, 0.0,
                                        thrust::plus<double>());
    }

    // out[j] = factor * weight_j * in[j] over the rows.
    void weigh_rows(const float* in, float* out, float factor = 1.0f) const {
        thrust::for_each_n(policy_.get(), thrust::counting_iterator<std::size_t>(0), rows_,
                           RowWeight{count_, extra_weight_, in, out, factor});
    }

    // q = A n: the weighted winding numbers at the points and the extra points of the
    // points carrying `normals` (caller's order and units).
    void forward(const float* normals, float* q) const {
        const float factor = area_factor(normals, 3 * count_);
        const StreamBuffer<float> scaled(3 * count_, stream_);
        thrust::transform(policy_.get(), normals, normals + 3 * count_, scaled.get(),
                          Scale{factor});
        drain();
        const auto engine =
            VortanBackend<PointNormal>::CreateForSolver(points_, count_, device_, scaled.get());
        const uint64_t handle = reinterpret_cast<uint64_t>(stream_);
        const DeviceArray<float> w =
            options_.exact ? engine->brute_force(queries_.get(), rows_, epsilon_, handle)
                           : engine->compute(queries_.get(), rows_, options_.beta, epsilon_, handle);
        weigh_rows(w.get(), q, 1.0f / factor);
    }

    // s = A^T g, the sum over the rows for every point. The kernel of a point's term is
    // odd in the offset between point and query, so component c of the sum at point i is
    // minus the winding number at point i of sources at the queries whose normals are
    // g_j along axis c: three queries of an engine over the query points.
    void transpose(const float* g, float* s) const {
        drain();
        const StreamBuffer<float> weighted(rows_, stream_);
        weigh_rows(g, weighted.get());
        const float factor = area_factor(weighted.get(), rows_);
        const StreamBuffer<float> normals(3 * rows_, stream_);
        const uint64_t handle = reinterpret_cast<uint64_t>(stream_);
        for (uint32_t c = 0; c < 3; ++c) {
            thrust::for_each_n(policy_.get(), thrust::counting_iterator<std::size_t>(0), rows_,
                               SpreadColumn{weighted.get(), normals.get(), c, factor});
            const auto engine = VortanBackend<PointNormal>::CreateForSolver(
                queries_.get(), rows_, device_, normals.get());
            const DeviceArray<float> w =
                options_.exact ? engine->brute_force(points_, count_, epsilon_, handle)
                               : engine->compute(points_, count_, options_.beta, epsilon_, handle);
            thrust::for_each_n(policy_.get(), thrust::counting_iterator<std::size_t>(0), count_,
                               GatherColumn{w.get(), s, c, 1.0f / factor});
        }
    }

    // The products are linear, but an engine stores its normals as areas in half-precision
    // expansions: a vector of another magnitude (a gradient is an inverse area, a
    // residual has no unit) would under- or overflow there. Each product therefore runs
    // on the vector scaled to root-mean-square `typical_area_` and scales back.
    float area_factor(const float* v, std::size_t n) const {
        const double rms = std::sqrt(norm_squared(v, n) / double(n));
        return rms > 0.0 && std::isfinite(rms) ? static_cast<float>(typical_area_ / rms) : 1.0f;
    }

    // An engine is built on a stream of its own: what this stream still owes to the
    // buffers it reads (the queries, a copied direction) must be done first.
    void drain() const { VORTAN_CUDA_REQUIRE(cudaStreamSynchronize(stream_)); }

private:
    const float* points_;
    std::size_t count_;
    std::size_t rows_;
    float extra_weight_;
    int device_;
    NormalSolveOptions options_;
    cudaStream_t stream_;
    vortan_cuda::StreamPolicy policy_;
    StreamBuffer<float> queries_;  // the points, then the extra points
    float epsilon_ = 0.0f;
    double typical_area_ = 1.0;
};

// Raises std::invalid_argument "<element> <i> has a non-finite <what>." for the first of
// `n` runs of `components` floats holding a NaN or an infinity.
void refuse_non_finite(const vortan_cuda::StreamPolicy& policy, const float* values,
                       std::size_t n, std::size_t components, const std::string& element,
                       const char* what) {
    if (n == 0) {
        return;
    }
    const std::size_t total = n * components;
    const std::size_t first = thrust::transform_reduce(
        policy.get(), thrust::counting_iterator<std::size_t>(0),
        thrust::counting_iterator<std::size_t>(total), NonFiniteIndex{values, total}, total,
        Minimum{});
    if (first < total) {
        throw std::invalid_argument(element + " " + std::to_string(first / components) +
                                    " has a non-finite " + what + ".");
    }
}

// The area each point would stand for spread evenly over the surface of the points'
// bounding box: the typical magnitude of a solved normal.
double typical_area(const CoordinateRange& range, std::size_t count) {
    const double x = double(range.hi.x) - range.lo.x;
    const double y = double(range.hi.y) - range.lo.y;
    const double z = double(range.hi.z) - range.lo.z;
    const double area = 2.0 * (x * y + y * z + z * x) / double(count);
    return area > 0.0 && std::isfinite(area) ? area : 1.0;
}

// Owns a blocking stream of the current device.
class OwnedStream {
public:
    OwnedStream() { VORTAN_CUDA_REQUIRE(cudaStreamCreate(&stream_)); }
    ~OwnedStream() {
        (void)VORTAN_CUDA_CHECK(cudaStreamSynchronize(stream_));
        (void)VORTAN_CUDA_CHECK(cudaStreamDestroy(stream_));
    }
    OwnedStream(const OwnedStream&) = delete;
    OwnedStream& operator=(const OwnedStream&) = delete;
    cudaStream_t get() const { return stream_; }

private:
    cudaStream_t stream_ = nullptr;
};

}  // namespace

NormalSolution solve_normals(const float* points, std::size_t count, const float* extra_points,
                             std::size_t num_extra, const float* extra_wn, const float* pc_wn,
                             float alpha_extra, int device, const NormalSolveOptions& options,
                             const std::function<void(const NormalSolveProgress&)>& progress) {
    if (!(alpha_extra >= 0.0f) || !std::isfinite(alpha_extra)) {
        throw std::invalid_argument("alpha_extra must be a finite number >= 0, not " +
                                    std::to_string(alpha_extra) + ".");
    }
    if (!(options.tolerance >= 0.0) || !std::isfinite(options.tolerance)) {
        throw std::invalid_argument("tolerance must be a finite number >= 0, not " +
                                    std::to_string(options.tolerance) + ".");
    }
    // The rows are the queries of every product: both counts bounded before any sum of
    // them is formed or sized.
    if (count > MAX_PRIMITIVES) {
        throw std::invalid_argument(too_many_message("points", count, MAX_PRIMITIVES));
    }
    if (num_extra > MAX_QUERIES - count) {
        throw std::invalid_argument(too_many_message("points and extra points", count + num_extra,
                                                     MAX_QUERIES));
    }
    NormalSolution solution;
    if (count == 0) {
        solution.engine = VortanBackend<PointNormal>::CreateForSolver(points, 0, device);
        solution.converged = true;
        return solution;
    }
    const vortan_cuda::ScopedDevice device_scope(device);
    const OwnedStream stream;
    const std::size_t rows = count + num_extra;
    Solver solver(points, count, num_extra, alpha_extra, device, options, stream.get());
    const auto& policy = solver.policy();
    refuse_non_finite(policy, points, count, 3, "point", "coordinate");
    refuse_non_finite(policy, extra_points, num_extra, 3, "extra point", "coordinate");
    refuse_non_finite(policy, pc_wn, count, 1, "pc_wn entry", "value");
    refuse_non_finite(policy, extra_wn, num_extra, 1, "extra_wn entry", "value");

    const auto* p = reinterpret_cast<const Vec3*>(points);
    const CoordinateRange range =
        thrust::transform_reduce(policy.get(), p, p + count, CoordinateRangeOf<Vec3>{},
                                 CoordinateRange::empty(), MergeCoordinateRange{});
    const double area = typical_area(range, count);
    solver.set_typical_area(area);
    // A scale near the typical spacing: damping each point's nearest neighbours this much
    // makes the normal equations far better conditioned (the solve converges in a
    // fraction of the iterations that a scale far below the spacing needs) while leaving
    // every winding number beyond a few spacings untouched.
    const float epsilon = options.epsilon >= 0.0f
                              ? options.epsilon
                              : static_cast<float>(kSpacingFraction * std::sqrt(area));
    solver.set_epsilon(epsilon);
    solution.epsilon = epsilon;

    const cudaStream_t s = stream.get();
    VORTAN_CUDA_REQUIRE(cudaMemcpyAsync(solver.queries(), points, 3 * count * sizeof(float),
                                        cudaMemcpyDeviceToDevice, s));
    if (num_extra > 0) {
        VORTAN_CUDA_REQUIRE(cudaMemcpyAsync(solver.queries() + 3 * count, extra_points,
                                            3 * num_extra * sizeof(float),
                                            cudaMemcpyDeviceToDevice, s));
    }
    // r = b, the weighted targets; x = 0.
    const StreamBuffer<float> targets(rows, s);
    VORTAN_CUDA_REQUIRE(cudaMemcpyAsync(targets.get(), pc_wn, count * sizeof(float),
                                        cudaMemcpyDeviceToDevice, s));
    if (num_extra > 0) {
        VORTAN_CUDA_REQUIRE(cudaMemcpyAsync(targets.get() + count, extra_wn,
                                            num_extra * sizeof(float), cudaMemcpyDeviceToDevice,
                                            s));
    }
    const StreamBuffer<float> r(rows, s);
    solver.weigh_rows(targets.get(), r.get());
    const StreamBuffer<float> q(rows, s);
    const std::size_t unknowns = 3 * count;
    const StreamBuffer<float> x(unknowns, s);
    const StreamBuffer<float> gradient(unknowns, s);  // A^T r
    const StreamBuffer<float> direction(unknowns, s);
    VORTAN_CUDA_REQUIRE(cudaMemsetAsync(x.get(), 0, unknowns * sizeof(float), s));

    const double target_norm = std::sqrt(solver.norm_squared(r.get(), rows));
    solver.transpose(r.get(), gradient.get());
    double gamma = solver.norm_squared(gradient.get(), unknowns);
    const double gradient_norm0 = std::sqrt(gamma);
    NormalSolveProgress state;
    // Zero targets (or targets no normals can reach): x = 0 is the minimum-norm answer.
    solution.converged = gradient_norm0 == 0.0;
    if (!solution.converged) {
        VORTAN_CUDA_REQUIRE(cudaMemcpyAsync(direction.get(), gradient.get(),
                                            unknowns * sizeof(float), cudaMemcpyDeviceToDevice,
                                            s));
    }
    while (!solution.converged && state.iteration < options.max_iterations) {
        solver.forward(direction.get(), q.get());
        const double delta = solver.norm_squared(q.get(), rows);
        if (!(delta > 0.0) || !std::isfinite(delta)) {
            break;  // a direction the products cannot see: nothing more to gain
        }
        const float step = static_cast<float>(gamma / delta);
        thrust::transform(policy.get(), direction.get(), direction.get() + unknowns, x.get(),
                          x.get(), AddScaled{step});
        thrust::transform(policy.get(), q.get(), q.get() + rows, r.get(), r.get(),
                          AddScaled{-step});
        solver.transpose(r.get(), gradient.get());
        const double next_gamma = solver.norm_squared(gradient.get(), unknowns);
        ++state.iteration;
        state.residual =
            target_norm > 0.0 ? std::sqrt(solver.norm_squared(r.get(), rows)) / target_norm : 0.0;
        state.normal_residual = std::sqrt(next_gamma) / gradient_norm0;
        solution.converged = state.normal_residual <= options.tolerance;
        if (progress) {
            progress(state);
        }
        if (solution.converged) {
            break;
        }
        thrust::transform(policy.get(), gradient.get(), gradient.get() + unknowns,
                          direction.get(), direction.get(),
                          Direction{static_cast<float>(next_gamma / gamma)});
        gamma = next_gamma;
    }
    if (state.iteration == 0 && solution.converged) {
        state.residual = target_norm > 0.0 ? 1.0 : 0.0;
        state.normal_residual = 0.0;
    }
    solution.last = state;
    solver.drain();
    solution.engine = VortanBackend<PointNormal>::CreateForSolver(points, count, device, x.get());
    return solution;
}

}  // namespace vortan
