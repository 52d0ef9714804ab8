/*
 * Computes, for each source primitive, its vector-Jacobian product against the queries' charges,
 * either pair by pair or by walking a tree built over those charges. On the tree path, queries
 * become charges, which are sorted by code, given a binary topology, and summarised bottom-up into
 * nodes; the parallel loop over sources then only reads that tree. An indexed mesh takes one more
 * pass, which gathers the per-triangle results at the vertices. The tree and the per-triangle
 * buffer are locals that the parameter block points into, so both must stay alive and unresized
 * until the loops end.
 */
#include "cpu/adjoints.h"

#include "cpu/build_binary_tree.h"
#include "cpu/morton_order.h"
#include "cpu/parallel.h"
#include "cpu/simd_level.h"

#include <algorithm>
#include <cstddef>

namespace vortan::cpu {
namespace {

// Sources per chunk of the parallel loops: neighbours in Morton order walk similar paths.
// A multiple of the AVX2 walk's groups (cpu/adjoints_avx2.cpp), which start at its chunks.
constexpr std::size_t kSourcesPerChunk = 64;

// Node `index`, holding charges first .. last, and the nodes under it that the walk can
// reach, children first. A radix tree's node splits after its left child's last charge:
// the left child's own number, as a leaf or an internal node.
ChargeNode const& fill_node(ChargeTree& tree, uint32_t index, uint32_t first, uint32_t last) {
    auto const count = static_cast<uint32_t>(tree.charges.size());
    ChargeNode& node = tree.nodes[index];
    // A range this small becomes one leaf of the walk even when its node is internal in the
    // topology. The recursion stops here, so the nodes below it are never filled and must not be
    // read.
    if (last - first + 1 <= CHARGE_LEAF_SIZE) {
        node = charge_leaf_node(tree.charges.data(), first, last - first + 1);
        return node;
    }
    BinaryNode const children = tree.topology[index];
    // Leaf k is node count - 1 + k, so with 5 charges a left child numbered 6 is leaf 2 and the
    // right child starts at charge 3.
    uint32_t const split =
        BinaryNode::is_leaf(children.left, count) ? children.left - (count - 1) : children.left;
    ChargeNode const& left = fill_node(tree, children.left, first, split);
    ChargeNode const& right = fill_node(tree, children.right, split + 1, last);
    node = merge_charge_nodes(left, right);
    // Measured again from the charges themselves, about the merged centre. It has to follow the
    // merge, which supplies both the centre and the count.
    node.radius = charge_radius(
        charge_radius2(tree.charges.data(), first, node.count, node.centre, 0, 1));
    return node;
}

// Corners of an indexed mesh grouped by vertex, in ascending corner order (a counting sort).
void group_corners(uint32_t const* triangle_indices, uint32_t num_triangles, uint32_t num_vertices,
                   std::vector<uint32_t>& starts, std::vector<uint32_t>& by_vertex) {
    std::size_t const corners = std::size_t(num_triangles) * 3;
    starts.assign(std::size_t(num_vertices) + 1, 0);
    for (std::size_t c = 0; c < corners; ++c) {
        // Counting one place late makes the running sum below turn starts[v] into the first corner
        // of v and starts[v + 1] into its end. Triangles (0,1,2) and (2,1,3) give starts 0,1,3,5,6
        // and by_vertex 0,1,4,2,3,5. A vertex no triangle uses gets an empty range. Each index
        // must be below num_vertices.
        ++starts[triangle_indices[c] + 1];
    }
    for (uint32_t v = 0; v < num_vertices; ++v) {
        starts[v + 1] += starts[v];
    }
    by_vertex.resize(corners);
    // A separate set of write cursors, because the caller still needs starts unchanged to find
    // each vertex's range.
    std::vector<uint32_t> next(starts.begin(), starts.end() - 1);
    for (std::size_t c = 0; c < corners; ++c) {
        by_vertex[next[triangle_indices[c]]++] = static_cast<uint32_t>(c);
    }
}

}  // namespace

ChargeTree build_charge_tree(Vec3 const* queries, float const* grad_output, uint32_t num_queries,
                             float engine_scale) {
    ChargeTree tree;
    std::vector<Charge> kept;
    for (uint32_t i = 0; i < num_queries; ++i) {
        bool keep = false;
        Charge const c = charge_of_query(queries[i], grad_output[i], engine_scale, keep);
        if (keep) {
            kept.push_back(c);
        }
    }
    // Everything below relies on at least one charge: count - 1 would wrap at zero.
    if (kept.empty()) {
        return tree;
    }
    CoordinateRange range = CoordinateRange::empty();
    for (Charge const& c : kept) {
        range = CoordinateRange::merge(range, CoordinateRange::of({c.x, c.y, c.z}));
    }
    float const extent = std::max({range.hi.x - range.lo.x, range.hi.y - range.lo.y,
                                   range.hi.z - range.lo.z});
    // One scale, taken from the longest side, serves all three axes: sides 4, 2 and 1 give 2097151
    // / 4 = 524287.75. When all charges share one position the extent is 0, and the scale is set
    // to 0 instead of dividing by it.
    ChargeCode const code{range.lo, extent > 0.0f ? 2097151.0f / extent : 0.0f};
    auto const count = static_cast<uint32_t>(kept.size());
    std::vector<uint64_t> codes(count);
    std::vector<uint32_t> order(count);
    parallel_for(count, 4096, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            codes[i] = code(kept[i]);
            order[i] = static_cast<uint32_t>(i);
        }
    });
    // Stability keeps charges with equal codes in query order, so the order depends on the input
    // alone and not on the threads.
    stable_sort_by_key(codes.data(), order.data(), count);
    tree.charges.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        tree.charges[i] = kept[order[i]];
    }
    // With 100 charges the stride is 108: y starts at float 108, and a load of 8 from the last
    // charge ends at 106, before the next row.
    tree.lane_stride = std::size_t(count) + kChargeLanePadding;
    tree.lanes.assign(4 * tree.lane_stride, 0.0f);
    for (uint32_t i = 0; i < count; ++i) {
        Charge const& c = tree.charges[i];
        tree.lanes[i] = c.x;
        tree.lanes[tree.lane_stride + i] = c.y;
        tree.lanes[2 * tree.lane_stride + i] = c.z;
        tree.lanes[3 * tree.lane_stride + i] = c.g;
    }
    tree.topology.resize(count - 1);
    {
        // The builder fills parents, but nothing here reads it, so the block releases it before
        // the nodes are allocated.
        std::vector<uint32_t> parents(2 * std::size_t(count) - 1);
        build_binary_topology(codes.data(), tree.topology.data(), parents.data(), count);
    }
    // Sized in full before the fill, since fill_node holds references into this vector across its
    // recursive calls and a reallocation would leave them dangling.
    tree.nodes.resize(2 * std::size_t(count) - 1);
    fill_node(tree, 0, 0, count - 1);
    tree.walk_nodes.resize(tree.nodes.size());
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
        ChargeNode const& node = tree.nodes[i];
        // Only nodes 0 to count - 2 have a topology entry. With 5 charges, nodes 0 to 3 copy their
        // children and the leaves 4 to 8 get zeros as filler.
        BinaryNode const children = i + 1 < count ? tree.topology[i] : BinaryNode{0, 0};
        tree.walk_nodes[i] = {node.centre, node.radius, node.first, node.count, children.left,
                              children.right};
    }
    return tree;
}

// Chooses between the exact sum and the tree walk, runs it over the sources in parallel, and for
// an indexed mesh redirects the output to a temporary that is then summed per vertex.
template <typename T>
void source_adjoints_native(SourceAdjointRequest<T> const& request) {
    // An indexed mesh's products go per triangle first, then to its vertices.
    std::vector<float> per_triangle;
    if (request.per_vertex) {
        per_triangle.resize(std::size_t(request.num_primitives) * ADJOINT_VALUES<T>);
    }
    SourceAdjointParams<T> params =
        adjoint_params(request, request.per_vertex ? per_triangle.data() : request.output);
    ChargeTree tree;
    if (!request.exact) {
        tree = build_charge_tree(request.queries, request.grad_output, request.num_queries,
                                 request.engine_scale);
        params.charges = tree.charges.data();
        params.nodes = tree.nodes.data();
        params.topology = tree.topology.data();
        params.num_charges = static_cast<uint32_t>(tree.charges.size());
    }
    // In the exact case the tree is empty and these rows hold nothing; vector_walk is then false,
    // so they are not used.
    ChargeLanes const lanes{tree.lanes.data(), tree.lanes.data() + tree.lane_stride,
                            tree.lanes.data() + 2 * tree.lane_stride,
                            tree.lanes.data() + 3 * tree.lane_stride, tree.walk_nodes.data()};
    // The AVX2 build's walk where the processor has it; the shared walk (SSE2) elsewhere.
    bool const vector_walk = !request.exact && simd_level() == SimdLevel::avx2;
    parallel_for(request.num_primitives, request.exact ? 16 : kSourcesPerChunk,
                 [&](std::size_t begin, std::size_t end) {
                     if (vector_walk) {
                         walk_sources_avx2(params, lanes, static_cast<uint32_t>(begin),
                                           static_cast<uint32_t>(end));
                         return;
                     }
                     for (std::size_t i = begin; i < end; ++i) {
                         if (request.exact) {
                             source_adjoint_exact(params, static_cast<uint32_t>(i));
                         } else {
                             source_adjoint(params, static_cast<uint32_t>(i));
                         }
                     }
                 });
    // Needs all triangles finished, as a vertex may gather from any chunk of the loop above. Going
    // by vertex gives each output vertex to a single task, so threads don't add into the same one.
    if (request.per_vertex) {
        std::vector<uint32_t> starts, by_vertex;
        group_corners(request.mesh_indices, request.num_primitives, request.num_vertices, starts,
                      by_vertex);
        parallel_for(request.num_vertices, 1024, [&](std::size_t begin, std::size_t end) {
            for (std::size_t v = begin; v < end; ++v) {
                sum_vertex_adjoint(per_triangle.data(), starts.data(), by_vertex.data(),
                                   static_cast<uint32_t>(v), request.output);
            }
        });
    }
}

// These match the extern declarations in the header. The template body is visible only here, so
// another source type needs its own line in both places to link.
template void source_adjoints_native<Triangle>(SourceAdjointRequest<Triangle> const&);
template void source_adjoints_native<PointNormal>(SourceAdjointRequest<PointNormal> const&);

}  // namespace vortan::cpu
