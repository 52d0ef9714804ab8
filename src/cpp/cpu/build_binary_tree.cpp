#include "cpu/build_binary_tree.h"

#include "cpu/parallel.h"
#include "ops/build_binary_tree_op.h"
#include "geometry.h"

#include <atomic>

namespace vortan::cpu {

namespace {

// Items per chunk of the gathers.
constexpr std::size_t kGatherGrain = 65536;

// The kernel's warp, one leaf at a time: its 32 lanes' values go into rows that are folded
// in lane order, exactly as the kernel's folding lanes do.
template <typename T>
float compute_leaf(SoAView<T> const& view, uint32_t leaf, uint32_t num_leaves,
                   TailorCoefficientsF16* leaf_coefficients, AABB* binary_aabbs,
                   uint32_t num_primitives) {
    float rows[LEAF_TERM_ROWS][32];
    T primitives[32];
    bool valid[32];
    for (uint32_t lane = 0; lane < 32; ++lane) {
        const uint64_t t = static_cast<uint64_t>(leaf) * 32 + lane;
        valid[lane] = t < num_primitives;
        primitives[lane] = T::load(view, static_cast<uint32_t>(t), num_primitives);
        float terms[LEAF_BOX_ROWS];
        leaf_box_terms(primitives[lane], valid[lane], terms);
        for (int k = 0; k < LEAF_BOX_ROWS; ++k) {
            rows[k][lane] = terms[k];
        }
    }
    float totals[LEAF_BOX_ROWS];
    for (int k = 0; k < LEAF_BOX_ROWS; ++k) {
        totals[k] = fold_box_row(rows[k], k);
    }
    const Vec3 centre = leaf_centre(totals);

    for (uint32_t lane = 0; lane < 32; ++lane) {
        float terms[LEAF_TERM_ROWS];
        leaf_lane_terms(primitives[lane], centre, valid[lane], terms);
        for (int k = 0; k < LEAF_TERM_ROWS; ++k) {
            rows[k][lane] = terms[k];
        }
    }
    for (int k = 1; k < LEAF_TERM_ROWS; ++k) {
        store_expansion_entry(leaf_coefficients[leaf], k - 1, sum_term_row(rows[k]));
    }
    binary_aabbs[num_leaves - 1 + leaf] = leaf_record(totals, centre, fold_radius_row(rows[0]));
    return totals[9];
}

// The kernel's climb: the float accumulator of a node is its arrival flag (every
// published weight is positive), and the second child to arrive merges both children
// (left operand always the left child), so no record depends on which arrives last. The
// release half of the atomic add publishes this child's record; its acquire half makes
// the sibling's visible.
void climb(uint32_t leaf_node, float total_weight, const BinaryNode* binary_nodes,
           AABB* binary_aabbs, const uint32_t* binary_parents, float* node_weights) {
    uint32_t previous = leaf_node;
    float mine = published_leaf_weight(total_weight);
    uint32_t parent = binary_parents[previous];
    while (parent != NO_BINARY_NODE) {
        const float other =
            std::atomic_ref<float>(node_weights[parent]).fetch_add(mine, std::memory_order_acq_rel);
        if (other == 0.0f) {
            return;  // first to arrive: the sibling completes the node
        }
        merge_binary_node(binary_nodes, binary_aabbs, parent, previous, mine, other);
        mine += other;
        previous = parent;
        parent = binary_parents[parent];
    }
}

}  // namespace

template <typename T>
void populate_binary_tree_aabb_and_leaf_coefficients(
    const float* data, TailorCoefficientsF16* leaf_coefficients, uint32_t num_leaves,
    const BinaryNode* binary_nodes, AABB* binary_aabbs, const uint32_t* binary_parents,
    float* node_weights, uint32_t num_primitives) {
    if (num_primitives == 0) {
        return;
    }
    const SoAView<T> view{data, num_primitives};
    parallel_for(num_leaves, 32, [&](std::size_t begin, std::size_t end) {
        for (std::size_t leaf = begin; leaf < end; ++leaf) {
            const float total_weight =
                compute_leaf(view, static_cast<uint32_t>(leaf), num_leaves, leaf_coefficients,
                             binary_aabbs, num_primitives);
            climb(num_leaves - 1 + static_cast<uint32_t>(leaf), total_weight, binary_nodes,
                  binary_aabbs, binary_parents, node_weights);
        }
    });
}

template void populate_binary_tree_aabb_and_leaf_coefficients<Triangle>(
    const float*, TailorCoefficientsF16*, uint32_t, const BinaryNode*, AABB*, const uint32_t*,
    float*, uint32_t);
template void populate_binary_tree_aabb_and_leaf_coefficients<PointNormal>(
    const float*, TailorCoefficientsF16*, uint32_t, const BinaryNode*, AABB*, const uint32_t*,
    float*, uint32_t);

void leaf_codes(const uint64_t* sorted_codes, uint32_t num_leaves, uint64_t* leaf_codes) {
    parallel_for(num_leaves, 65536, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
            leaf_codes[k] = sorted_codes[k * LEAF_SIZE];
        }
    });
}

void build_binary_topology(const uint64_t* leaf_codes, BinaryNode* nodes,
                           uint32_t* binary_parents, uint32_t num_leaves) {
    if (num_leaves == 0) {
        return;
    }
    // Cheap per node: only very large trees are worth a meeting of all threads.
    parallel_for(num_leaves - 1, 65536, [&](std::size_t begin, std::size_t end) {
        for (std::size_t index = begin; index < end; ++index) {
            build_binary_node(static_cast<uint32_t>(index), leaf_codes, nodes, binary_parents,
                              num_leaves);
        }
    });
    // The root's parent; with one leaf, node 0 is that leaf and the root.
    binary_parents[0] = NO_BINARY_NODE;
}


void gather_triangles_soa(const float* triangles, const uint32_t* sorted_indices, float* out,
                          uint32_t n, float engine_scale) {
    parallel_for(n, kGatherGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            gather_triangle_soa(i, triangles, sorted_indices, out, n, engine_scale);
        }
    });
}

void gather_point_normals_soa(const float* points, const float* normals,
                              const uint32_t* sorted_indices, float* out, uint32_t n,
                              float engine_scale) {
    parallel_for(n, kGatherGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            gather_point_normal_soa(i, points, normals, sorted_indices, out, n, engine_scale);
        }
    });
}

}  // namespace vortan::cpu
