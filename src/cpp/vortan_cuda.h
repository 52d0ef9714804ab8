// The engine backend: one geometry (a triangle soup or mesh, or an oriented point cloud)
// staged on one CUDA device in Morton order, with the queries that run against it.
#pragma once

#include "aabb.h"
#include "binary_node.h"
#include "bvh8.h"
#include "device_allocation.h"
#include "execution.h"
#include "geometry.h"
#include "platform.h"
#include "tailor_coefficients.h"
#include "utils.h"
#include "vec3.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Primitives per leaf of the hierarchy: one warp handles one leaf, one primitive a lane.
inline constexpr uint32_t LEAF_SIZE = 32;

// Regularisation scale used when a query passes a negative epsilon.
inline constexpr float DEFAULT_EPSILON = 0.004f;  // 1/250

// Accuracy parameter of approximate queries when a query passes a negative beta: a group
// is replaced by its expansion beyond beta times its radius from its centre.
template <typename T>
inline constexpr float DEFAULT_BETA = 2.3f;  // triangles
template <>
inline constexpr float DEFAULT_BETA<PointNormal> = 2.0f;

// The kernels index primitives and queries with 32-bit positions, with headroom for the
// batches a grid overshoots by: larger counts are refused before anything is allocated.
inline constexpr uint64_t MAX_PRIMITIVES = uint64_t{1} << 31;
inline constexpr uint64_t MAX_QUERIES = uint64_t{1} << 31;

// Benchmarks follow construction step by step: the observer, when set, is called on the
// constructing thread with the backend stream after each numbered construction step (1 to
// 25) has been enqueued (native construction: done), and with step 0 before the first.
// Not for concurrent use.
using ConstructionObserver = void (*)(int step, cudaStream_t stream);
void set_construction_observer(ConstructionObserver observer);

// Whether the factories CreateFromTriangles, CreateFromMesh and CreateFromPoints print
// their trace line to standard output (on by default, as callers of the extension module
// may rely on it). Process-wide; safe to change from any thread.
void set_factory_trace(bool enabled);
bool factory_trace();

// Owns one geometry of kind T (Triangle or PointNormal) on one device: its own blocking
// stream, the construction-complete event and every device array. Created only through
// the static factories, which select the device, build and restore the caller's device;
// read-only afterwards. Every query and the destructor select the backend's device.
template <typename T>
class VortanBackend {
    static_assert(std::same_as<T, Triangle> || std::same_as<T, PointNormal>,
                  "VortanBackend holds triangles or points with scaled normals");

public:
    // Geometry with a NaN or infinite coordinate is refused before anything is staged,
    // with std::invalid_argument naming the first offending element ("triangle 5 has a
    // non-finite vertex coordinate.", "vertex 17 ...", "point 3 ...", "normal 3 has a
    // non-finite component."). Any finite float geometry, of whatever scale, is accepted.
    //
    // triangles: count x 3 x 3 floats (three vertices per triangle).
    static std::unique_ptr<VortanBackend> CreateFromTriangles(const float* triangles,
                                                              std::size_t count, int device)
        requires std::same_as<T, Triangle>;
    // vertices: vertex_count x 3 floats; triangle_indices: triangle_count x 3 indices, each
    // below vertex_count (checked: any other index is rejected before any staging).
    static std::unique_ptr<VortanBackend> CreateFromMesh(const float* vertices,
                                                         std::size_t vertex_count,
                                                         const uint32_t* triangle_indices,
                                                         std::size_t triangle_count, int device)
        requires std::same_as<T, Triangle>;
    // points, normals: count x 3 floats each; a normal's length is the area it represents.
    static std::unique_ptr<VortanBackend> CreateFromPoints(const float* points,
                                                           const float* normals,
                                                           std::size_t count, int device)
        requires std::same_as<T, PointNormal>;
    // The normal solver's backends: like CreateFromPoints without the trace line (the
    // solver builds one per product), with all-zero scaled normals when `normals` is null.
    static std::unique_ptr<VortanBackend> CreateForSolver(const float* points, std::size_t count,
                                                          int device,
                                                          const float* normals = nullptr)
        requires std::same_as<T, PointNormal>;

    // Waits until no work on the device still reads the arrays (queries run on the
    // callers' streams), then releases stream, event and arrays. Never throws.
    ~VortanBackend();
    VortanBackend(const VortanBackend&) = delete;
    VortanBackend& operator=(const VortanBackend&) = delete;

    std::size_t point_count() const { return count; }
    int device_id() const { return device_index; }

    // Exact winding numbers at `num_queries` points (x, y, z floats on the backend's
    // device), summed over all primitives on the caller's stream (raw handle, 0 = the
    // legacy default stream). A negative epsilon selects DEFAULT_EPSILON (both in the
    // caller's units). A query with a NaN or infinite coordinate gets NaN, and only that
    // query. Returns at once with a result freed on that stream; zero queries give an
    // empty (null) result. More than MAX_QUERIES points are refused with
    // std::invalid_argument before anything is allocated (every query alike; the factories
    // likewise refuse more than MAX_PRIMITIVES primitives or mesh vertices). A failed
    // device allocation raises vortan_cuda::DeviceAllocationError (std::bad_alloc) and
    // leaves nothing allocated and no runtime error behind. A launch the runtime refuses (a stream of another device, say) is printed
    // and raised as vortan_cuda::CudaRuntimeError, with nothing left allocated.
    DeviceArray<float> brute_force(const float* queries, std::size_t num_queries, float epsilon,
                                   uint64_t stream) const;

    // Approximate winding numbers at `num_queries` points through the tree: a group of
    // primitives farther than beta times its radius from the query is replaced by its
    // expansion. A negative beta selects DEFAULT_BETA, a negative epsilon DEFAULT_EPSILON.
    // A query with a NaN or infinite coordinate gets NaN and takes no part in the walk.
    // The queries are sorted along the Morton curve first (the host waits for that); the
    // stream then waits on the device for construction to finish, and the call returns at
    // once with a result freed on that stream. (Natively on the host target the stream
    // waits for construction and then runs the walk as one host task in its order.) More than MAX_QUERIES points are refused
    // before anything is allocated; a failed launch raises and releases the result.
    DeviceArray<float> compute(const float* queries, std::size_t num_queries, float beta,
                               float epsilon, uint64_t stream) const;

    // Winding numbers at the cells of a regular grid, sharing the far field between
    // neighbouring cells (kernels/grid.cuh): cell (i, j, k) lies at origin + (i, j, k) *
    // spacing in the caller's units (one correctly rounded fused multiply-add per
    // coordinate). Returns the block_shape cells from block_start (x slowest), each the
    // same bits whichever block asks for it, with the accuracy of compute at the same beta
    // and epsilon (negative: the defaults). Refused with std::invalid_argument before any
    // work: a non-finite origin, a spacing that is not finite and positive, a shape or
    // block with no cell along an axis, more than GRID_MAX_AXIS_CELLS cells along an axis,
    // a block outside the grid, a block of more than MAX_QUERIES cells, or cells beyond the
    // float range. Runs on the caller's stream after construction; returns at once.
    DeviceArray<float> grid(const float origin[3], const float spacing[3], const uint64_t shape[3],
                            const uint64_t block_start[3], const uint64_t block_shape[3],
                            float beta, float epsilon, uint64_t stream) const;


    // Gradients of the winding number with respect to the query position at `num_queries`
    // points: (num_queries x 3) floats, x y z per query, in the caller's units. The walk
    // of compute, every term differentiated (the exact terms' closed forms, the expansions'
    // derivatives), with the decisions compute takes at the same beta; a negative beta
    // selects DEFAULT_GRADIENT_BETA. Streams, ordering, non-finite queries and failures as
    // compute (a non-finite query gets a row of NaN).
    DeviceArray<float> gradient(const float* queries, std::size_t num_queries, float beta,
                                float epsilon, uint64_t stream) const;

    // Exact gradients: every primitive's closed-form gradient summed, as brute_force is to
    // compute. (num_queries x 3) floats; otherwise as brute_force.
    DeviceArray<float> gradient_brute_force(const float* queries, std::size_t num_queries,
                                            float epsilon, uint64_t stream) const;
    // The nearest primitive to each of `num_queries` points (caller's units, on the
    // backend's device), on the caller's stream: its distance, the closest point on it and
    // its index in the caller's input (a triangle's, or a point's for point clouds, whose
    // distance is to the nearest point). Exact up to float rounding; ties go to the lowest
    // index. A query with a NaN or infinite coordinate gets NaN, a NaN point and -1; an
    // empty engine gives +inf, NaN points and -1. Returns at once (the stream waits for
    // construction on the device); more than MAX_QUERIES points are refused.
    struct ClosestPoints {
        DeviceArray<float> distance;   // (Q,)
        DeviceArray<float> points;     // (Q, 3)
        DeviceArray<int64_t> indices;  // (Q,)
    };
    ClosestPoints closest_point(const float* queries, std::size_t num_queries,
                                uint64_t stream) const;

    // Signed distances: the distance to the nearest primitive, negative where w > 1/2,
    // w from the approximation compute gives at `beta` (its sign decided by a coarse pass
    // first, see kernels/closest_point.cuh), |d| clamped to `max_distance` (+inf: none;
    // primitives beyond it are not searched for; 0 leaves only the sign). A NaN or negative
    // max_distance is refused with std::invalid_argument before any work. Beta and epsilon
    // as for compute. The kernels wait on the host for the count of queries whose sign the
    // coarse pass left open; natively the whole query is one host task on the stream.
    DeviceArray<float> signed_distance(const float* queries, std::size_t num_queries, float beta,
                                       float epsilon, float max_distance, uint64_t stream) const;

    // The finished eight-wide tree as a Graphviz DOT document (boxes, centres, expansions
    // in the caller's units, primitives). Selects the backend's device and waits for
    // construction to finish; a failed read-back or a tree whose indices point outside
    // its arrays raises std::runtime_error. The same geometry gives the same text.
    std::string dump() const;

    // A copy of the scaled normals in the caller's order and units: N x 3 floats on the
    // backend's device, written on backend_stream, which the call drains before it
    // returns. Triangles store no normals: for them it throws std::runtime_error.
    DeviceArray<float> get_normals() const;

    // Vector-Jacobian products of a loss through the winding numbers at `num_queries`
    // points: with grad_output[q] = dL/dw(q) (one float per query, on the backend's device),
    // every source receives sum_q grad_output[q] dw(q)/d(source), in the caller's units and
    // order. The queries' charges are grouped in a tree over the queries, and a group is
    // replaced by its moments beyond beta times its radius (plus the source's) from a
    // source, O((N + Q) log); with `exact` every pair is summed, O(N Q), the reference.
    // beta and epsilon as for compute (beta unused by the exact form). A query with a NaN or
    // infinite coordinate takes no part. Runs on the caller's stream and returns at once.
    //
    // grad_scaled_normals: (N, 3), d/d(scaled normal); points only.
    DeviceArray<float> grad_scaled_normals(const float* grad_output, const float* queries,
                                           std::size_t num_queries, float beta, float epsilon,
                                           uint64_t stream, bool exact) const
        requires std::same_as<T, PointNormal>
    {
        // Inline: nvcc refuses an explicit instantiation of a constrained member.
        return source_adjoints("grad_scaled_normals", AdjointKind::normals, grad_output, queries,
                               num_queries, beta, epsilon, stream, exact);
    }
    // grad_points: d/d(source positions): (N, 3) per point; (N, 3, 3) per triangle and
    // vertex for a soup; (M, 3) per vertex of an indexed mesh (summed over its triangles).
    DeviceArray<float> grad_points(const float* grad_output, const float* queries,
                                   std::size_t num_queries, float beta, float epsilon,
                                   uint64_t stream, bool exact) const;
    // Rows of grad_points' result: M vertices for an indexed mesh, N otherwise; and
    // whether each row holds a triangle's three vertices (a soup).
    std::size_t grad_points_rows() const { return indexed_mesh ? mesh_vertex_count : count; }
    bool is_indexed_mesh() const { return indexed_mesh; }

private:
    template <typename>
    friend struct VortanBackendTestAccess;

    // Floats per primitive in the structure-of-arrays geometry buffer.
    static constexpr std::size_t kComponents = sizeof(T) / sizeof(float);
    // The frame of both products: checks the count, selects the device, allocates the
    // result on the query stream and queues the product on the execution.
    DeviceArray<float> source_adjoints(const char* operation, AdjointKind kind,
                                       const float* grad_output, const float* queries,
                                       std::size_t num_queries, float beta, float epsilon,
                                       uint64_t stream, bool exact) const;

    // Records the device and N, creates the stream and event and allocates every array
    // member (nothing for N = 0). Does not select the device: the factory has.
    VortanBackend(std::size_t count, int device);

    // The factory frame: selects `device`, prints `trace_line` (if any), constructs,
    // runs `initialize` and restores the caller's device on every exit.
    template <typename Initialize>
    static std::unique_ptr<VortanBackend> create(std::size_t count, int device,
                                                 const char* trace_line, Initialize&& initialize);

    // Staging step 2: reduces the scene box of the `count` primitives, given in the
    // caller's order, uploads it to d_scene_params on the backend stream and writes one
    // Morton code per primitive. Returns after the codes are written.
    template <typename Primitive>
    void initializeMortonCodes(const Primitive* primitives, uint64_t* codes);

    void allocate_arrays();
    void release() noexcept;

    // Construction over the caller's primitives: staging, then the hierarchy. The members
    // named after one kind serve only that kind's engines (each is instantiated for it alone,
    // and says so with a static_assert).
    void initialize_triangle_data(const float* triangles);
    void initialize_point_data(const float* points, const float* normals);

    // The first staging step of a mesh: checks every index against vertex_count and every
    // vertex for non-finite coordinates (raising before anything else is staged) and
    // returns the triangle soup, freed on backend_stream after every step that reads it.
    vortan_cuda::StreamBuffer<float> stage_mesh(const float* vertices, std::size_t vertex_count,
                                                const uint32_t* triangle_indices);

    // Staging steps 1 to 4: Morton codes of the caller's primitives (T = Triangle, or
    // Vec3 for the positions of a point cloud), identity permutation, stable sort. Fills
    // sorted_indices and returns the sorted codes.
    template <typename Primitive>
    vortan_cuda::StreamBuffer<uint64_t> sort_into_morton_order(const Primitive* primitives);

    // Staging steps 1 to 5: the above, then the gather of the primitives into Morton
    // order. Returns the sorted codes, which the hierarchy takes over.
    vortan_cuda::StreamBuffer<uint64_t> stage_triangles(const float* triangles);
    vortan_cuda::StreamBuffer<uint64_t> stage_points(const float* points, const float* normals);

    // Builds the hierarchy from the sorted codes and records built_event. Its first wait
    // drains backend_stream, so `geometry` is complete when construction returns and
    // exact queries on other streams need no event.
    void build_hierarchy(vortan_cuda::StreamBuffer<uint64_t> sorted_codes);

    // Construction steps 14 to 24: the eight-wide tree over the finished binary tree
    // (whose node records it releases), its distance bounds and node expansions. Raises
    // when the conversion leaves no usable tree, so nothing is sized from a bad count.
    void build_bvh8_tree(vortan_cuda::StreamBuffer<BinaryNode> binary_nodes);

    // Raises std::invalid_argument "<element> <i> has a non-finite <what>." for the first
    // of `elements` runs of `components` floats holding a NaN or an infinity; a reduction
    // on the backend stream that reads the caller's array in place (waits).
    void refuse_non_finite(const float* values, std::size_t elements, std::size_t components,
                           const char* element, const char* what) const;

    // Tells the construction observer, if any, that `step` has been enqueued.
    void step_done(int step) const;

    // p[0 .. n-1] = value, the start of a construction scratch array (waits).
    template <typename V>
    void fill_scratch(V* p, std::size_t n, V value) const;

    // The parameters of the closest-point search over this engine's tree (outputs unset).
    vortan::ClosestPointParams<T> closest_point_params(const float* queries,
                                                       std::size_t num_queries) const;

    uint32_t num_leaves() const { return static_cast<uint32_t>((count + LEAF_SIZE - 1) / LEAF_SIZE); }

    // The walk of the approximate queries over this backend's arrays at `num_queries`
    // caller's points (output, query_order and work_counter left unset; epsilon resolved).
    ComputeWindingNumbersParams<T> walk_params(const float* queries, std::size_t num_queries,
                                               float beta, float epsilon) const;

    // The exact sums' parameters at `num_queries` caller's points into `output` (epsilon
    // resolved); brute_force and gradient_brute_force differ only in the output's width.
    vortan::BruteForceParams<T> exact_params(const float* queries, std::size_t num_queries,
                                             float epsilon, float* output) const;

    // What a query on `stream` needs beyond its parameters (execution.h).
    vortan::QueryContext query_context(cudaStream_t stream) const {
        return {stream, built_event, device_index, query_tree_cache.get()};
    }

    int device_index;
    // The execution of this engine's construction (vortan::current_execution when the
    // backend is made): the kernels, or on the host target possibly the native CPU loops
    // over the same arrays. The trees are the same.
    const vortan::Execution<T>* execution = nullptr;
    cudaStream_t backend_stream = nullptr;
    cudaEvent_t built_event = nullptr;
    vortan_cuda::StreamPolicy policy;
    std::size_t count;
    uint32_t* sorted_indices = nullptr;  // Morton position -> caller's index
    float* geometry = nullptr;           // kComponents x N, component-major, Morton order
    AABB* binary_aabbs = nullptr;        // 2L - 1 binary node boxes, leaves from L - 1 on
    uint32_t* bvh8_node_count = nullptr; // by the eight-wide conversion: nodes, then levels
    BVH8Node* bvh8_nodes = nullptr;      // the eight-wide tree (capacity L - 1), root at 0
    TailorCoefficientsF16* node_coefficients = nullptr;  // per eight-wide node, about its com
    TailorCoefficientsF16* leaf_coefficients = nullptr;  // L leaf expansions, leaf order
    LeafSphere* leaf_spheres = nullptr;  // L leaf spheres as queries read them, leaf order
    SubgroupSphere* subgroup_spheres = nullptr;  // 4 L: each leaf's sub-groups of 8
    TailorCoefficientsF16* subgroup_coefficients = nullptr;  // 4 L
    LeafPointers* leaf_pointers = nullptr;  // per eight-wide node, the leaf in each slot
    // An indexed mesh's triangle indices (N x 3, the caller's triangle order) and vertex
    // count, kept for the per-vertex sums of grad_points; null for soups and points.
    bool indexed_mesh = false;
    uint32_t* mesh_indices = nullptr;
    std::size_t mesh_vertex_count = 0;
    // The engine unit s (engine_units.h), a power of two from the caller's coordinate
    // range: geometry and everything built from it are in the caller's units times s.
    float engine_scale = 1.0f;
    // The native queries' copy of the tree (host target; null on the cuda target), built on
    // their first use.
    std::shared_ptr<vortan::cpu::QueryTreeCache> query_tree_cache;
};

extern template class VortanBackend<Triangle>;
extern template class VortanBackend<PointNormal>;
