// Scaled normals of an unoriented point cloud from winding-number constraints.
//
// The winding number at any point is linear in the scaled normals, so the normals that
// make w come out as wanted (1/2 on the points themselves, known values at extra points)
// solve a linear least-squares problem
//
//     minimise  |w(points) - pc_wn|^2 + alpha_extra * |w(extra_points) - extra_wn|^2
//
// over the 3N scaled normals. Its matrix is dense and never formed: a product with it is a
// winding-number query of a point engine holding the vector as its normals, and a product
// with its transpose is a sum over the queries for every point. The solver is conjugate
// gradients on the normal equations (CGLS) from zero normals: every iterate lies in the
// row space of the matrix, so without a tolerance it converges to the least-squares
// solution of minimum norm, which is what settles the null space (normals that change no
// constrained winding number, such as tangential components the constraints cannot see).
// Stopping early regularises further: the first iterates hold the smooth, large-scale
// part of the solution, which is where the orientation is decided, and the later ones fit
// ever finer detail of the sampling. On 10,000 points of a scan-like closed surface
// (bench/bench_solve_normals.py) the share of correctly oriented normals falls from 99.5 %
// after 5 iterations to 97.5 % once the gradient is down to 1e-3, while the areas rise
// from 0.78 to 1.0 of the true ones and the occupancy of the field stays at 99.5 %; the
// default tolerance 2e-2 stops near 99 % and 0.9 at a fraction of the iterations.
#pragma once

#include "geometry.h"
#include "vortan_cuda.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace vortan {

struct NormalSolveOptions {
    // The solve has converged when |A^T r| <= tolerance * |A^T b| (r = b - A x, A and b
    // weighted as in the objective): the relative gradient of the objective. A tighter
    // tolerance fits finer detail of the sampling (see above).
    double tolerance = 2e-2;
    uint32_t max_iterations = 100;
    // Accuracy of the products (a negative value selects DEFAULT_BETA<PointNormal>).
    float beta = -1.0f;
    // Regularisation scale of the point dipoles in the caller's units. Negative selects
    // 0.4 times the spacing the points would have spread evenly over the surface of their
    // bounding box, sqrt(box area / N): near the spacing the normal equations are far
    // better conditioned than at the queries' default, and the same cloud at another
    // scale gives the same normals times the scale squared.
    float epsilon = -1.0f;
    // Products by summing over every pair instead of through the tree: the exact
    // reference, O((N + K) N) per iteration.
    bool exact = false;
};

// The state after an iteration.
struct NormalSolveProgress {
    uint32_t iteration = 0;        // iterations done
    double residual = 1.0;         // |b - A x| / |b| (1 before the first iteration)
    double normal_residual = 1.0;  // |A^T (b - A x)| / |A^T b|
};

struct NormalSolution {
    std::unique_ptr<VortanBackend<PointNormal>> engine;  // the points with the solved normals
    NormalSolveProgress last;
    bool converged = false;
    float epsilon = 0.0f;  // the regularisation scale the products used (caller's units)
};

// points: count x 3 floats; extra_points: num_extra x 3 floats; extra_wn: num_extra
// floats; pc_wn: count floats. All on `device`. Refuses, with std::invalid_argument and
// before any iteration, a negative or non-finite alpha_extra or tolerance and a
// non-finite extra point or target (a point of the cloud is refused by the engine). The
// progress callback, if any, is called after every iteration on the calling thread;
// whatever it throws ends the solve and propagates. Not converging within
// max_iterations is not an error: the caller reads `converged`.
NormalSolution solve_normals(const float* points, std::size_t count, const float* extra_points,
                             std::size_t num_extra, const float* extra_wn, const float* pc_wn,
                             float alpha_extra, int device, const NormalSolveOptions& options,
                             const std::function<void(const NormalSolveProgress&)>& progress = {});

}  // namespace vortan
