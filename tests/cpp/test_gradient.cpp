// Gradients of the winding number in the query, in both executions (the native walk and the
// kernels through the platform layer), against central differences of the double-precision
// exact field: the exact form to float rounding (also the point kernel's damped branches),
// the approximate form within the method's bound away from the surface, the engine unit at
// x1/1000 and x1000, the small engines and non-finite queries.
#include "backend_test_access.h"
#include "cpu/gradient.h"
#include "kernels/gradient.h"
#include "query_fixtures.h"
#include "scoped_environment.h"
#include "test_support.h"
#include "vortan_cuda.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

using vortan::DEFAULT_GRADIENT_BETA;
using vortan::expansion_gradient;

namespace {

using namespace vortan_test::queries;

enum class Execution { native, kernels };

// Central differences of each primitive's exact term in double: their sum is the reference
// gradient, the sum of their magnitudes the scale that float rounding of the sum is judged by.
struct Reference {
    std::vector<DVec> gradient;
    std::vector<double> scale;
};

template <typename Term>
Reference central_differences(const std::vector<float>& queries, std::size_t primitives,
                              double step, Term&& term) {
    Reference ref;
    for (std::size_t i = 0; i < queries.size() / 3; ++i) {
        const DVec q = at(queries, i);
        DVec sum{0.0, 0.0, 0.0};
        double scale = 0.0;
        for (std::size_t j = 0; j < primitives; ++j) {
            DVec g;
            for (int k = 0; k < 3; ++k) {
                DVec hi = q, lo = q;
                hi[k] += step;
                lo[k] -= step;
                g[k] = (term(j, hi) - term(j, lo)) / (2.0 * step);
                sum[k] += g[k];
            }
            scale += std::sqrt(dot(g, g));
        }
        ref.gradient.push_back(sum);
        ref.scale.push_back(scale);
    }
    return ref;
}

Reference reference_gradient(const Soup& soup, const std::vector<float>& queries, double step) {
    return central_differences(queries, soup.count(), step, [&](std::size_t t, DVec q) {
        Soup one;
        one.triangles.assign(soup.triangles.begin() + 9 * t, soup.triangles.begin() + 9 * t + 9);
        return reference(one, q);
    });
}

// One point's regularised dipole with its three branches: plain from 2 epsilon on, damped
// by S(r / epsilon) below, held at the r -> 0 limit below 0.1 epsilon.
double point_term(DVec p, DVec n, DVec q, double epsilon) {
    const DVec d = sub(p, q);
    const double r = std::sqrt(dot(d, d));
    const double t = r / epsilon;
    double f = 1.0 / (r * r * r);
    if (t < 0.1) {
        f = 4.0 / (3.0 * std::sqrt(kPi)) / (epsilon * epsilon * epsilon);
    } else if (t < 2.0) {
        f *= std::erf(t) - 2.0 / std::sqrt(kPi) * t * std::exp(-t * t);
    }
    return f * dot(d, n) / (4.0 * kPi);
}

Reference reference_gradient(const Cloud& cloud, const std::vector<float>& queries, double step,
                             double epsilon) {
    return central_differences(queries, cloud.count(), step, [&](std::size_t i, DVec q) {
        return point_term(at(cloud.points, i), at(cloud.normals, i), q, epsilon);
    });
}

// The backend's arrays as the gradient stages read them (query_order the identity: the
// order changes no result).
template <typename T>
vortan::ComputeGradientsParams<T> gradient_params(const VortanBackend<T>& backend, const Vec3* queries,
                                          uint32_t count, const uint32_t* order, float* out,
                                          float beta, float epsilon) {
    using Access = VortanBackendTestAccess<T>;
    const uint32_t leaves = static_cast<uint32_t>((backend.point_count() + 31) / 32);
    vortan::ComputeGradientsParams<T> p{};
    p.walk.queries = queries;
    p.walk.query_order = order;
    p.walk.nodes = Access::bvh8_nodes(backend);
    p.walk.leaf_pointers = Access::leaf_pointers(backend);
    p.walk.node_coefficients = Access::node_coefficients(backend);
    p.walk.leaf_coefficients = Access::leaf_coefficients(backend);
    p.walk.leaf_aabbs = leaves == 0 ? nullptr : Access::binary_aabbs(backend) + (leaves - 1);
    p.walk.subgroup_spheres = Access::subgroup_spheres(backend);
    p.walk.subgroup_coefficients = Access::subgroup_coefficients(backend);
    p.walk.geometry = SoAView<T>{Access::geometry(backend), backend.point_count()};
    p.walk.num_queries = count;
    p.walk.num_primitives = static_cast<uint32_t>(backend.point_count());
    p.walk.beta = beta < 0.0f ? DEFAULT_GRADIENT_BETA<T> : beta;
    p.walk.epsilon = epsilon < 0.0f ? DEFAULT_EPSILON : epsilon;
    p.walk.engine_scale = Access::engine_scale(backend);
    p.gradients = out;
    return p;
}

// Approximate (exact = false) or exact gradients, three floats per query.
template <typename T>
std::vector<float> gradients(Execution execution, const VortanBackend<T>& backend,
                             const std::vector<float>& queries, bool exact, float beta = -1.0f,
                             float epsilon = -1.0f) {
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const auto count = static_cast<uint32_t>(queries.size() / 3);
    std::vector<uint32_t> order(count);
    for (uint32_t i = 0; i < count; ++i) order[i] = i;
    auto d_queries = to_device(queries);
    auto d_order = to_device(order);
    auto d_out = vortan_test::device_alloc<float>(3 * std::size_t(count));
    const Vec3* q = reinterpret_cast<const Vec3*>(d_queries.get());
    const vortan::ComputeGradientsParams<T> p =
        gradient_params(backend, q, count, d_order.get(), d_out.get(), beta, epsilon);
    if (execution == Execution::native) {
        if (exact) {
            vortan::cpu::compute_gradients_brute_force<T>(
                q, p.walk.geometry, count, p.walk.num_primitives, d_out.get(), p.walk.epsilon,
                p.walk.engine_scale);
        } else {
            vortan::cpu::compute_gradients<T>(p, vortan::cpu::build_query_tree(p.walk));
        }
    } else if (exact) {
        vortan::kernels::compute_gradients_brute_force<T>(
            {q, p.walk.geometry, count, p.walk.num_primitives, d_out.get(), p.walk.epsilon,
             p.walk.engine_scale},
            nullptr);
    } else {
        vortan::kernels::compute_gradients<T>(p, nullptr);
    }
    return to_host(d_out.get(), 3 * std::size_t(count));
}

// Queries at least `clearance` from the unit sphere (scaled), from the fixtures' set.
std::vector<float> clear_queries(double scale, double clearance, unsigned seed) {
    const std::vector<float> all = test_queries(scale, seed);
    std::vector<float> out;
    for (std::size_t i = 0; i < all.size() / 3; ++i) {
        const DVec q = at(all, i);
        if (std::fabs(std::sqrt(dot(q, q)) / scale - 1.0) >= clearance) {
            out.insert(out.end(), &all[3 * i], &all[3 * i + 3]);
        }
    }
    return out;
}

// Small triangles scattered in the unit ball, facing every way: a soup whose field has a
// gradient everywhere.
Soup scattered_soup(std::size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> centre(-0.9, 0.9), offset(-0.08, 0.08);
    Soup soup;
    for (std::size_t t = 0; t < count; ++t) {
        const double c[3] = {centre(rng), centre(rng), centre(rng)};
        for (int v = 0; v < 3; ++v) {
            for (int k = 0; k < 3; ++k) soup.triangles.push_back(static_cast<float>(c[k] + offset(rng)));
        }
    }
    return soup;
}

// The upper part of the sphere cloud: an open surface of points with a boundary circle.
Cloud open_cloud(std::size_t n, double scale = 1.0) {
    const Cloud all = sphere_cloud(n, scale);
    Cloud cloud;
    for (std::size_t i = 0; i < all.count(); ++i) {
        if (all.points[3 * i + 2] > -0.6 * scale) {
            cloud.points.insert(cloud.points.end(), &all.points[3 * i], &all.points[3 * i + 3]);
            cloud.normals.insert(cloud.normals.end(), &all.normals[3 * i], &all.normals[3 * i + 3]);
        }
    }
    return cloud;
}

double max_norm(const std::vector<DVec>& v) {
    double m = 0.0;
    for (const DVec& g : v) m = std::max(m, std::sqrt(dot(g, g)));
    return m;
}

// Largest |g - ref| over the queries (infinite for a non-finite component).
double max_error(const std::vector<float>& g, const std::vector<DVec>& ref, double unit = 1.0) {
    double m = 0.0;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        const DVec d{g[3 * i] * unit - ref[i][0], g[3 * i + 1] * unit - ref[i][1],
                     g[3 * i + 2] * unit - ref[i][2]};
        const double e = std::sqrt(dot(d, d));
        m = std::max(m, std::isfinite(e) ? e : INFINITY);
    }
    return m;
}

const char* name(Execution e) { return e == Execution::native ? "native" : "kernels"; }

// ---------------------------------------------------------------------------------------

// The value of an expansion about c at q, in double, from its definition: the second-order
// Taylor terms of the dipole kernel, A.u / r^2 + (tr B - 3 u^T B u) / r^3 + (15 C - 6 V - 3 W)
// / r^4 over 4 pi (u the unit vector from q towards c).
double expansion_value(const TailorCoefficients& e, DVec c, DVec q) {
    const DVec d = sub(c, q);
    const double r = std::sqrt(dot(d, d));
    const DVec u{d[0] / r, d[1] / r, d[2] / r};
    const Tensor3_compressed& s = e.second_order;
    double zero = e.zero_order.x * u[0] + e.zero_order.y * u[1] + e.zero_order.z * u[2];
    double trace = 0.0, quad = 0.0, cubic = 0.0, v = 0.0, w = 0.0;
    for (int i = 0; i < 3; ++i) {
        trace += e.first_order.m[i][i];
        for (int j = 0; j < 3; ++j) {
            quad += u[i] * e.first_order.m[i][j] * u[j];
            v += s.at(j, i, i) * u[j];
            w += s.at(i, i, j) * u[j];
            for (int k = 0; k < 3; ++k) cubic += s.at(i, j, k) * u[i] * u[j] * u[k];
        }
    }
    return (zero / (r * r) + (trace - 3.0 * quad) / (r * r * r) +
            (15.0 * cubic - 6.0 * v - 3.0 * w) / (r * r * r * r)) / (4.0 * kPi);
}

// The expansion's gradient against central differences of its value in double, for random
// terms about a centre seen from every side.
TEST(Gradient, ExpansionGradientDifferentiatesTheExpansion) {
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> term(-1.0f, 1.0f);
    std::normal_distribution<double> gauss(0.0, 1.0);
    for (int trial = 0; trial < 50; ++trial) {
        TailorCoefficients e{};
        e.zero_order = {term(rng), term(rng), term(rng)};
        for (auto& row : e.first_order.m) {
            for (float& x : row) x = 0.3f * term(rng);
        }
        for (float& x : e.second_order.data) x = 0.1f * term(rng);
        const Vec3 c{term(rng), term(rng), term(rng)};
        DVec dir{gauss(rng), gauss(rng), gauss(rng)};
        const double len = std::sqrt(dot(dir, dir));
        const double distance = 2.0 + 3.0 * (trial % 5);
        const Vec3 q{static_cast<float>(c.x + dir[0] / len * distance),
                     static_cast<float>(c.y + dir[1] / len * distance),
                     static_cast<float>(c.z + dir[2] / len * distance)};
        const Vec3 g = expansion_gradient(q, c, e);
        const float got[3] = {g.x, g.y, g.z};
        double size = 0.0;
        double fd[3];
        for (int k = 0; k < 3; ++k) {
            DVec hi{q.x, q.y, q.z}, lo = hi;
            const double step = 1e-5 * distance;
            hi[k] += step;
            lo[k] -= step;
            fd[k] = (expansion_value(e, {c.x, c.y, c.z}, hi) - expansion_value(e, {c.x, c.y, c.z}, lo)) /
                    (2.0 * step);
            size = std::max(size, std::fabs(fd[k]));
        }
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(got[k], fd[k], 1e-5 * size + 1e-9) << "trial " << trial << ", component " << k;
        }
    }
}

// Every primitive's closed form summed exactly: within float rounding of the terms' sizes.
// The cloud's queries sit at 0.05, 0.5, 1.5 and 3 epsilon from a point, so that the limit,
// the damped and the plain branch are each differentiated.
TEST(Gradient, ExactFormMatchesCentralDifferencesOfTheDoubleField) {
    const Soup closed = closed_mesh(1.0, 2);
    const Soup open = open_mesh();
    const Soup soup = scattered_soup(700, 3);
    const Cloud cloud = sphere_cloud(900);
    const std::vector<float> queries = clear_queries(1.0, 0.0, 5);
    std::vector<float> damped_queries;
    const double epsilon = DEFAULT_EPSILON;
    for (double distance : {0.05, 0.5, 1.5, 3.0}) {
        for (std::size_t i : {0u, 100u, 450u}) {
            const DVec p = at(cloud.points, i);
            const DVec off{0.3 * distance * epsilon, -0.5 * distance * epsilon,
                           std::sqrt(1.0 - 0.34) * distance * epsilon};
            for (int k = 0; k < 3; ++k) damped_queries.push_back(static_cast<float>(p[k] + off[k]));
        }
    }
    struct Case {
        std::string name;
        std::vector<float> result[2];
        Reference ref;
    };
    std::vector<Case> cases;
    for (const auto& [label, shape] : {std::pair{"closed mesh", &closed}, {"open mesh", &open},
                                       {"scattered soup", &soup}}) {
        auto backend = build(*shape);
        Case c{label, {}, reference_gradient(*shape, queries, 1e-5)};
        for (Execution e : {Execution::native, Execution::kernels}) {
            c.result[int(e)] = gradients(e, *backend, queries, true);
        }
        cases.push_back(std::move(c));
    }
    auto cloud_backend = build(cloud);
    for (const auto& [label, points] :
         {std::pair{"cloud", &queries}, {"cloud, damped", &damped_queries}}) {
        // Steps well inside each branch: 1e-3 of the nearest query's distance.
        const double step = points == &queries ? 1e-5 : 1e-3 * 0.05 * epsilon;
        Case c{label, {}, reference_gradient(cloud, *points, step, epsilon)};
        for (Execution e : {Execution::native, Execution::kernels}) {
            c.result[int(e)] = gradients(e, *cloud_backend, *points, true);
        }
        cases.push_back(std::move(c));
    }
    for (const Case& c : cases) {
        for (Execution e : {Execution::native, Execution::kernels}) {
            for (std::size_t i = 0; i < c.ref.gradient.size(); ++i) {
                for (int k = 0; k < 3; ++k) {
                    ASSERT_NEAR(c.result[int(e)][3 * i + k], c.ref.gradient[i][k],
                                2e-5 * c.ref.scale[i] + 1e-7 * std::fabs(c.ref.gradient[i][k]))
                        << c.name << ", " << name(e) << ", query " << i << ", component " << k;
                }
            }
        }
    }
}

// The walk's gradients within the bound away from the surface (at least one mean edge length,
// 0.06 for these spheres): 1e-2 of the largest reference gradient at the default beta, 1e-3
// at beta 4. A closed surface has next to no gradient off it (its terms cancel: exactly for
// the mesh, up to the sampling for the cloud), so closed shapes are judged by the size of
// their terms instead. Both executions take the same decisions (sub-groups below near
// leaves included) and evaluate the same float terms: they agree to 1e-5 of that size (the
// kernel summing whole near leaves differed by up to 6e-4).
TEST(Gradient, ApproximateWithinTheBoundAwayFromTheSurface) {
    const Soup closed = closed_mesh(1.0, 3);
    const Soup open = open_mesh();
    const Soup soup = scattered_soup(1500, 7);
    const Cloud cloud = sphere_cloud(3000);
    const Cloud open_points = open_cloud(3000);
    const std::vector<float> queries = clear_queries(1.0, 0.06, 11);
    for (float beta : {-1.0f, 4.0f}) {
        const double bound = beta < 0.0f ? 1e-2 : 1e-3;
        auto check = [&](const char* label, auto const& backend, const Reference& ref,
                         bool cancelling) {
            const double size = cancelling ? *std::max_element(ref.scale.begin(), ref.scale.end())
                                           : max_norm(ref.gradient);
            std::vector<DVec> native;
            for (Execution e : {Execution::native, Execution::kernels}) {
                const std::vector<float> g = gradients(e, *backend, queries, false, beta);
                EXPECT_LE(max_error(g, ref.gradient), bound * size)
                    << label << ", " << name(e) << ", beta " << beta;
                if (e == Execution::native) {
                    for (std::size_t i = 0; i < g.size() / 3; ++i) native.push_back({g[3 * i], g[3 * i + 1], g[3 * i + 2]});
                } else {
                    EXPECT_LE(max_error(g, native), 1e-5 * size) << label << ", beta " << beta;
                }
            }
        };
        check("closed mesh", build(closed), reference_gradient(closed, queries, 1e-5), true);
        check("open mesh", build(open), reference_gradient(open, queries, 1e-5), false);
        check("scattered soup", build(soup), reference_gradient(soup, queries, 1e-5), false);
        check("closed cloud", build(cloud),
              reference_gradient(cloud, queries, 1e-5, DEFAULT_EPSILON), true);
        check("open cloud", build(open_points),
              reference_gradient(open_points, queries, 1e-5, DEFAULT_EPSILON), false);
    }
}

// Point clouds from one mean spacing of their points on, with plain dipoles (epsilon 0) and
// the default regularisation: within 1e-2 of the largest reference gradient at the default
// beta, in both executions. Queries that close see single sub-groups at the far-field
// test's edge, where the derivative of a truncated expansion is at its worst.
TEST(Gradient, PointCloudsWithinOnePercentFromOneSpacing) {
    struct Case {
        std::size_t points;
        bool open;
        double epsilon;
    };
    const Case cases[] = {{6000, true, 0.0}, {6000, true, DEFAULT_EPSILON}, {6000, false, 0.0},
                          {20000, true, 0.0}};
    for (const Case& c : cases) {
        const Cloud cloud = c.open ? open_cloud(c.points) : sphere_cloud(c.points);
        const double spacing = std::sqrt(4.0 * kPi / static_cast<double>(c.points));
        const std::vector<float> queries = clear_queries(1.0, spacing, 29);
        const Reference ref = reference_gradient(cloud, queries, 1e-3 * spacing, c.epsilon);
        // A closed cloud's gradient nearly cancels off it: judged by its terms' size.
        const double size = c.open ? max_norm(ref.gradient)
                                   : *std::max_element(ref.scale.begin(), ref.scale.end());
        auto backend = build(cloud);
        for (Execution e : {Execution::native, Execution::kernels}) {
            const std::vector<float> g =
                gradients(e, *backend, queries, false, -1.0f, static_cast<float>(c.epsilon));
            EXPECT_LE(max_error(g, ref.gradient), 1e-2 * size)
                << c.points << (c.open ? " open" : " closed") << " points, epsilon " << c.epsilon
                << ", " << name(e);
        }
    }
}

// The engine unit: the same open mesh and open cloud at 1/1000 and 1000 times the size give
// gradients 1000 times larger and smaller (times the scale, the unit-size reference).
TEST(Gradient, GradientsScaleInverselyWithTheGeometry) {
    const std::vector<float> unit_queries = clear_queries(1.0, 0.06, 13);
    const Reference mesh_ref = reference_gradient(open_mesh(), unit_queries, 1e-5);
    const Cloud unit_cloud = open_cloud(2000);
    const Reference cloud_ref = reference_gradient(unit_cloud, unit_queries, 1e-5, DEFAULT_EPSILON);
    for (double scale : {1e-3, 1e3}) {
        std::vector<float> queries = unit_queries;
        for (float& x : queries) x = static_cast<float>(x * scale);
        auto mesh = build(open_mesh(scale));
        auto cloud = build(open_cloud(2000, scale));
        for (Execution e : {Execution::native, Execution::kernels}) {
            for (bool exact : {true, false}) {
                const double bound = exact ? 1e-4 : 1e-2;
                EXPECT_LE(max_error(gradients(e, *mesh, queries, exact), mesh_ref.gradient, scale),
                          bound * max_norm(mesh_ref.gradient))
                    << "mesh, scale " << scale << ", " << name(e) << (exact ? ", exact" : "");
                // The regularisation scale scales with the geometry.
                const float epsilon = static_cast<float>(DEFAULT_EPSILON * scale);
                EXPECT_LE(max_error(gradients(e, *cloud, queries, exact, -1.0f, epsilon),
                                    cloud_ref.gradient, scale),
                          bound * max_norm(cloud_ref.gradient))
                    << "cloud, scale " << scale << ", " << name(e) << (exact ? ", exact" : "");
            }
        }
    }
}

// Engines of no primitive, of one leaf and of two; a non-finite query gets a NaN row and
// leaves its neighbours alone.
TEST(Gradient, SmallEnginesAndNonFiniteQueries) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> queries = {0.1f, 0.2f, 2.0f, nan, 0.0f, 0.0f, 0.0f, kInf, 0.0f,
                                        -1.5f, 0.3f, 0.2f};
    const Soup all = scattered_soup(33, 17);
    for (std::size_t n : {0u, 1u, 32u, 33u}) {
        Soup soup;
        soup.triangles.assign(all.triangles.begin(), all.triangles.begin() + 9 * n);
        const Reference ref = reference_gradient(soup, queries, 1e-5);
        auto backend = build(soup);
        for (Execution e : {Execution::native, Execution::kernels}) {
            for (bool exact : {true, false}) {
                const std::vector<float> g = gradients(e, *backend, queries, exact);
                for (std::size_t i = 0; i < 4; ++i) {
                    for (int k = 0; k < 3; ++k) {
                        if (i == 1 || i == 2) {
                            EXPECT_TRUE(std::isnan(g[3 * i + k])) << n << " " << name(e);
                        } else {
                            EXPECT_NEAR(g[3 * i + k], ref.gradient[i][k], 1e-4 * ref.scale[i] + 1e-7)
                                << n << " primitives, " << name(e) << (exact ? ", exact" : "");
                        }
                    }
                }
            }
        }
    }
}

}  // namespace

namespace {

// The SSE2 build of the native arithmetic gives the machine's gradients within rounding.
TEST(Gradient, Sse2BuildAgreesWithTheMachinesBuild) {
    const std::vector<float> queries = clear_queries(1.0, 0.06, 19);
    auto check = [&](const char* label, const auto& backend) {
        for (bool exact : {true, false}) {
            const std::vector<float> machine = gradients(Execution::native, backend, queries, exact);
            const vortan_test::ScopedEnvironment sse2("VORTAN_SIMD_LEVEL", "sse2");
            const std::vector<float> fallback = gradients(Execution::native, backend, queries, exact);
            for (std::size_t i = 0; i < machine.size(); ++i) {
                EXPECT_NEAR(fallback[i], machine[i], 1e-5 + 1e-5 * std::fabs(machine[i]))
                    << label << (exact ? ", exact" : "") << ", " << i;
            }
        }
    };
    check("open mesh", *build(open_mesh()));
    check("open cloud", *build(open_cloud(2000)));
}

}  // namespace
