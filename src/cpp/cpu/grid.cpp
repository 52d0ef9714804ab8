#include "cpu/grid.h"

#include "cpu/parallel.h"
#include "cpu/query_arithmetic.h"
#include "cpu/traversal.h"
#include "engine_units.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <memory>
#include <type_traits>
#include <vector>

namespace vortan::cpu {
namespace {

// A group of primitives as tiles see it: a child of an eight-wide node (lane `slot` of
// node `index`'s block; index = kRootEntry: the root), a sub-group of a leaf (lane `slot`
// of leaf `index`'s block), or one primitive (`index`), whose expansion is made when needed.
enum class GroupKind : uint16_t { child, subgroup, primitive };
struct Group {
    uint32_t index;
    uint16_t slot;
    GroupKind kind;
};

// A group is translated into a tile's expansion only from tile_separation(beta) tile radii
// on. Nodes and leaves are at least as large as the tile that takes them whole, and
// beta r + rho already keeps them far; but this walk also translates sub-groups and single
// primitives, much smaller than their tile, for which only the separation bounds the
// expansion's truncation error, (rho / D)^5. At a fixed separation that error stays while
// compute's shrinks with beta (on a small mesh the grid stopped at 5e-5 from beta = 4 up,
// compute went on to 2e-6), so it grows with beta above 2.5; up to there it is
// LOCAL_TILE_SEPARATION, where the grid's error is already compute's.
float tile_separation(float beta) { return std::max(LOCAL_TILE_SEPARATION, 2.0f * beta - 2.0f); }

// Sub-groups of a leaf (and single primitives) are expanded from sqrt(f) beta times their
// radius on. Compute takes f = 2; the grid takes it for points, and for triangles above
// beta = 3, where the rounding of the sub-groups' stored expansions is what is left of the
// error. Up to there triangles take f = 1.5, a sixth fewer exact terms per near cell
// (the local expansions of the far field are more accurate than the stored ones they
// replace); at f = 1 the largest error was half as large again as compute's.
template <typename T>
float subgroup_factor(float beta) {
    return std::is_same_v<T, Triangle> && beta <= 3.0f ? 1.5f : SUBGROUP_BETA2_FACTOR;
}

// CPU time of the calling thread, in seconds.
double thread_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Groups translated per call of the arithmetic.
constexpr uint32_t kBatch = 8;
// Rows of a group block the translation reads (centre, radius, A, tr B, B's symmetric
// part, S).
constexpr uint32_t kTranslationRows = 32;

// Up to this many primitives the rows of a single primitive are kept once made (128 bytes
// each, allocated per grid but written only for the primitives tiles take).
constexpr uint32_t kKeptPrimitives = uint32_t{1} << 22;

// A tile still to be evaluated: where it is, the groups its ancestors left to it, and its
// parent's expansion.
struct TileTask {
    uint32_t level;
    uint32_t coords[3];
    std::vector<Group> candidates;
    bool has_parent;
    GridTile parent;
    double parent_local[LOCAL_TERMS];
};

template <typename T>
class GridEvaluation {
public:
    GridEvaluation(GridParams<T> const& params, QueryTree const& tree, bool timed)
        : params_(params),
          tree_(tree),
          walk_(params.tree, tree, true, subgroup_factor<T>(params.tree.beta)),
          arithmetic_(query_arithmetic()),
          beta_(params.tree.beta),
          clearance_(regularisation_clearance<T>(
              to_engine_length(params.tree.epsilon, params.tree.engine_scale))),
          timed_(timed),
          separation_(tile_separation(params.tree.beta)) {
        uint32_t const largest = std::max({params.shape[0], params.shape[1], params.shape[2]});
        while ((uint64_t{GRID_TILE_CELLS} << top_level_) < largest) ++top_level_;
        uint32_t const primitives = params.tree.num_primitives;
        if (primitives > LEAF_SIZE && primitives <= kKeptPrimitives) {
            primitive_state_.reset(new std::atomic<uint8_t>[primitives]());
            primitive_rows_.reset(new float[std::size_t(primitives) * kTranslationRows]);
        }
    }

    uint32_t top_level() const { return top_level_; }

    // Tiles of `level` that overlap the block, per axis: [first, last].
    void tile_range(uint32_t level, int d, uint32_t& first, uint32_t& last) const {
        uint64_t const side = uint64_t{GRID_TILE_CELLS} << level;
        first = static_cast<uint32_t>(params_.block_start[d] / side);
        last = static_cast<uint32_t>((uint64_t(params_.block_start[d]) + params_.block_shape[d] - 1) / side);
    }

    // Evaluates a tile and, below `task_level`, its descendants; at `task_level` (other
    // than the tile's own) a child becomes a task for later instead.
    void run(TileTask const& task, uint32_t task_level, std::vector<TileTask>* tasks,
             GridWork& work, std::vector<uint32_t>& stack) const {
        double const started = timed_ ? thread_seconds() : 0.0;
        GridTile const tile = grid_tile(params_, task.level, task.coords);
        double local[LOCAL_TERMS] = {};
        if (task.has_parent) {
            double const s = task.parent.scale;
            double const delta[3] = {(tile.centre[0] - task.parent.centre[0]) / s,
                                     (tile.centre[1] - task.parent.centre[1]) / s,
                                     (tile.centre[2] - task.parent.centre[2]) / s};
            shift_local(LOCAL_TABLES, task.parent_local, delta, tile.scale / s, local);
        }
        std::vector<Group> kept;
        translate_far_groups(tile, task.candidates, local, kept, work);
        if (timed_) work.far_seconds += thread_seconds() - started;
        ++work.tiles;
        if (task.level == 0) {
            ++work.leaf_tiles;
            evaluate_cells(tile, local, kept, work, stack);
            return;
        }
        TileTask child;
        child.level = task.level - 1;
        child.has_parent = true;
        child.parent = tile;
        std::memcpy(child.parent_local, local, sizeof local);
        uint32_t first[3], last[3];
        for (int d = 0; d < 3; ++d) tile_range(child.level, d, first[d], last[d]);
        for (uint32_t cx = 0; cx < 2; ++cx) {
            for (uint32_t cy = 0; cy < 2; ++cy) {
                for (uint32_t cz = 0; cz < 2; ++cz) {
                    uint32_t const c[3] = {2 * task.coords[0] + cx, 2 * task.coords[1] + cy,
                                           2 * task.coords[2] + cz};
                    bool inside = true;
                    for (int d = 0; d < 3; ++d) inside = inside && c[d] >= first[d] && c[d] <= last[d];
                    if (!inside) continue;  // outside the block (or the grid)
                    std::memcpy(child.coords, c, sizeof c);
                    child.candidates = kept;
                    if (child.level == task_level && tasks != nullptr) {
                        tasks->push_back(child);
                    } else {
                        run(child, task_level, tasks, work, stack);
                    }
                }
            }
        }
    }

    // Every cell of a grid over an engine without a tree (at most one leaf): summed
    // exactly, as compute does.
    void evaluate_small(GridWork& work) const {
        uint32_t const* b = params_.block_shape;
        std::size_t const count = std::size_t(b[0]) * b[1] * b[2];
        parallel_for(count, 4096, [&](std::size_t begin, std::size_t end) {
            std::vector<uint32_t> stack;
            for (std::size_t n = begin; n < end; ++n) {
                uint32_t const k = static_cast<uint32_t>(n % b[2]);
                uint32_t const j = static_cast<uint32_t>((n / b[2]) % b[1]);
                uint32_t const i = static_cast<uint32_t>(n / (std::size_t(b[2]) * b[1]));
                QueryWork unused;
                walk_.evaluate(cell(i + params_.block_start[0], j + params_.block_start[1],
                                    k + params_.block_start[2], 1.0f),
                               unused, stack, params_.output + n);
            }
        });
        work.cells += count;
    }

private:
    // Cell (i, j, k) times `scale` (1: caller's units; the engine scale: engine units).
    Vec3 cell(uint32_t i, uint32_t j, uint32_t k, float scale) const {
        return {grid_coordinate(params_.origin[0], params_.spacing[0], i) * scale,
                grid_coordinate(params_.origin[1], params_.spacing[1], j) * scale,
                grid_coordinate(params_.origin[2], params_.spacing[2], k) * scale};
    }

    // The rows of a group's block and its lane count; a primitive's are written to
    // `scratch` (kTranslationRows floats, one lane).
    float const* block_of(Group const& g, uint32_t& lanes, float* scratch) const {
        switch (g.kind) {
            case GroupKind::child:
                if (g.index == kRootEntry) {
                    lanes = 1;
                    return tree_.root_block.data();
                }
                lanes = 8;
                return tree_.node_block(g.index);
            case GroupKind::subgroup:
                lanes = SUBGROUPS_PER_LEAF;
                return tree_.leaf_block(g.index);
            case GroupKind::primitive:
            default: {
                lanes = 1;
                // Made once per primitive and kept: tiles take the same primitives again
                // and again. A thread that finds it not ready makes its own copy (the same
                // bits either way).
                std::atomic<uint8_t>* const state =
                    primitive_state_ ? &primitive_state_[g.index] : nullptr;
                float* const kept = primitive_state_ ? &primitive_rows_[std::size_t(g.index) * kTranslationRows] : nullptr;
                if (state != nullptr && state->load(std::memory_order_acquire) == kReady) return kept;
                T const p = T::load(params_.tree.geometry, g.index, params_.tree.num_primitives);
                Vec3 const centre = p.centroid();
                float radius = p.max_distance_to(centre);
                radius = std::nextafter(radius, INFINITY);  // bounds every point of it
                TailorCoefficients terms;
                p.get_tailor_terms(centre, true, terms.zero_order, terms.first_order,
                                   terms.second_order);
                float block[kGroupFields];
                set_lane(block, 1, 0, centre, radius, terms);
                std::memcpy(scratch, block, kTranslationRows * sizeof(float));
                uint8_t unclaimed = 0;
                if (state != nullptr &&
                    state->compare_exchange_strong(unclaimed, kWriting, std::memory_order_relaxed)) {
                    std::memcpy(kept, block, kTranslationRows * sizeof(float));
                    state->store(kReady, std::memory_order_release);
                }
                return scratch;
            }
        }
    }

    // The groups a group is made of, in order: a node's children, a leaf's sub-groups, a
    // sub-group's primitives; none for a primitive.
    template <typename Sink>
    void open(Group const& g, Sink&& sink) const {
        if (g.kind == GroupKind::child) {
            uint32_t const child = g.index == kRootEntry ? 0u : tree_.children[8 * std::size_t(g.index) + g.slot];
            if ((child & kLeafChild) != 0) {
                uint32_t const leaf = child & ~kLeafChild;
                uint32_t const present = std::min(LEAF_SIZE, params_.tree.num_primitives - leaf * LEAF_SIZE);
                for (uint32_t k = 0; k * SUBGROUP_SLOTS < present; ++k) {
                    sink(Group{leaf, static_cast<uint16_t>(k), GroupKind::subgroup});
                }
                return;
            }
            for (uint32_t slot = 0; slot < 8; ++slot) {
                if (tree_.children[8 * std::size_t(child) + slot] != kNoChild) {
                    sink(Group{child, static_cast<uint16_t>(slot), GroupKind::child});
                }
            }
        } else if (g.kind == GroupKind::subgroup) {
            uint32_t const first = g.index * LEAF_SIZE + g.slot * SUBGROUP_SLOTS;
            uint32_t const last = std::min(first + SUBGROUP_SLOTS, params_.tree.num_primitives);
            for (uint32_t i = first; i < last; ++i) sink(Group{i, 0, GroupKind::primitive});
        }
    }

    // Goes through the candidates (and the parts of those it opens) in order: a group far
    // for the tile is translated into `local`; one that is not, and larger than the tile,
    // is opened; any other is kept for the tile's children (or its cells). Nodes and leaves
    // are tested at beta, as compute tests them; sub-groups and single primitives at
    // sqrt(f) beta (subgroup_factor); every group must also lie tile_separation tile radii
    // away.
    void translate_far_groups(GridTile const& tile, std::vector<Group> const& candidates,
                              double* local, std::vector<Group>& kept, GridWork& work) const {
        std::vector<Group> pending(candidates.rbegin(), candidates.rend());  // a stack
        alignas(64) float rows[kTranslationRows * kBatch];
        alignas(64) float out[LOCAL_TERMS * kBatch];
        float scratch[kTranslationRows];
        Group batch[kBatch];
        float batch_radius[kBatch];
        uint32_t batched = 0;
        double const inv_s = 1.0 / tile.scale;

        auto not_far = [&](Group const& g, float radius) {
            Group parts[SUBGROUP_SLOTS];
            uint32_t n = 0;
            if (double(radius) > tile.radius) {
                open(g, [&](Group c) { parts[n++] = c; });
            }
            if (n == 0) {
                kept.push_back(g);
            }
            while (n > 0) pending.push_back(parts[--n]);  // taken in order
        };
        auto flush = [&] {
            if (batched == 0) return;
            for (uint32_t lane = batched; lane < kBatch; ++lane) {  // harmless idle lanes
                for (uint32_t f = 0; f < kTranslationRows; ++f) rows[f * kBatch + lane] = f == 0 ? 1.0f : 0.0f;
            }
            arithmetic_.tile_local(rows, static_cast<float>(inv_s), out);
            for (uint32_t lane = 0; lane < batched; ++lane) {
                bool finite = true;
                for (int b = 0; b < LOCAL_TERMS; ++b) finite = finite && std::isfinite(out[b * kBatch + lane]);
                if (finite) {
                    for (int b = 0; b < LOCAL_TERMS; ++b) local[b] += out[b * kBatch + lane];
                    ++work.translations;
                } else {  // an expansion that is not finite is taken apart, never used
                    not_far(batch[lane], batch_radius[lane]);
                }
            }
            batched = 0;
        };

        float const subgroup_beta = std::sqrt(walk_.subgroup_beta2());
        while (!pending.empty() || batched != 0) {
            if (pending.empty()) {
                flush();
                continue;
            }
            Group const g = pending.back();
            pending.pop_back();
            uint32_t lanes;
            float const* block = block_of(g, lanes, scratch);
            uint32_t const lane = g.kind == GroupKind::primitive ? 0u : g.slot;
            auto field = [&](uint32_t f) { return block[f * lanes + lane]; };
            float const radius = field(3);
            float const beta = g.kind == GroupKind::child ? beta_ : subgroup_beta;
            if (!is_far_for_tile(tile, field(0), field(1), field(2), radius, beta, clearance_) ||
                !separated(tile, field(0), field(1), field(2))) {
                not_far(g, radius);
                continue;
            }
            double const c[3] = {field(0), field(1), field(2)};
            for (int d = 0; d < 3; ++d) {
                rows[d * kBatch + batched] = static_cast<float>((c[d] - tile.centre[d]) * inv_s);
            }
            for (uint32_t f = 3; f < kTranslationRows; ++f) rows[f * kBatch + batched] = field(f);
            batch_radius[batched] = radius;
            batch[batched++] = g;
            if (batched == kBatch) flush();
        }
    }

    bool separated(GridTile const& tile, float cx, float cy, float cz) const {
        double const dx = double(cx) - tile.centre[0];
        double const dy = double(cy) - tile.centre[1];
        double const dz = double(cz) - tile.centre[2];
        return std::sqrt(dx * dx + dy * dy + dz * dz) > double(separation_) * tile.radius;
    }

    // The cells of a leaf tile inside the block: the tile's expansion plus a walk of the
    // groups left near the tile.
    void evaluate_cells(GridTile const& tile, double const* local, std::vector<Group> kept,
                        GridWork& work, std::vector<uint32_t>& stack) const {
        // The near groups: nodes' children as walk entries (one per node), leaves'
        // sub-groups (one mask per leaf), and single primitives laid out as one run.
        std::sort(kept.begin(), kept.end(), [](Group const& a, Group const& b) {
            if (a.kind != b.kind) return a.kind < b.kind;
            return a.index != b.index ? a.index < b.index : a.slot < b.slot;
        });
        std::vector<WalkEntry> entries, subgroups;
        std::vector<uint32_t> primitives;
        for (Group const& g : kept) {
            if (g.kind == GroupKind::primitive) {
                primitives.push_back(g.index);
                continue;
            }
            std::vector<WalkEntry>& list = g.kind == GroupKind::child ? entries : subgroups;
            if (!list.empty() && list.back().node == g.index) {
                list.back().slots |= 1u << g.slot;
            } else {
                list.push_back({g.index, g.index == kRootEntry ? 1u : 1u << g.slot});
            }
        }
        constexpr uint32_t kComponents = LeafSource<T>::kComponents;
        uint32_t const padded = (static_cast<uint32_t>(primitives.size()) + 7u) & ~7u;
        std::vector<float> run(std::size_t(kComponents) * padded, 0.0f);
        for (uint32_t n = 0; n < primitives.size(); ++n) {
            for (uint32_t c = 0; c < kComponents; ++c) {
                run[std::size_t(c) * padded + n] = params_.tree.geometry.component(primitives[n], c);
            }
        }
        bool const near = !entries.empty() || !subgroups.empty() || !primitives.empty();
        uint32_t lo[3], hi[3];
        for (int d = 0; d < 3; ++d) {
            lo[d] = std::max(tile.lo[d], params_.block_start[d]);
            hi[d] = std::min(tile.hi[d], params_.block_start[d] + params_.block_shape[d]);
        }
        float const s = params_.tree.engine_scale;
        double const inv_s = 1.0 / tile.scale;
        auto row_of = [&](uint32_t i, uint32_t j) {
            return params_.output + (std::size_t(i - params_.block_start[0]) * params_.block_shape[1] +
                                     (j - params_.block_start[1])) * params_.block_shape[2];
        };
        uint32_t const z0 = params_.block_start[2];
        double const started = timed_ ? thread_seconds() : 0.0;
        // The far field: the expansion at every cell.
        for (uint32_t i = lo[0]; i < hi[0]; ++i) {
            double const x = (double(grid_coordinate(params_.origin[0], params_.spacing[0], i) * s) -
                              tile.centre[0]) * inv_s;
            for (uint32_t j = lo[1]; j < hi[1]; ++j) {
                double const y = (double(grid_coordinate(params_.origin[1], params_.spacing[1], j) * s) -
                                  tile.centre[1]) * inv_s;
                // The expansion along this row as a polynomial in z.
                double px[LOCAL_ORDER + 1], py[LOCAL_ORDER + 1];
                px[0] = py[0] = 1.0;
                for (int k = 1; k <= LOCAL_ORDER; ++k) {
                    px[k] = px[k - 1] * x;
                    py[k] = py[k - 1] * y;
                }
                double in_z[LOCAL_ORDER + 1] = {};
                for (int b = 0; b < LOCAL_TERMS; ++b) {
                    MultiIndex const m = LOCAL_TABLES.index[b];
                    in_z[m.z] += local[b] * (px[m.x] * py[m.y]);
                }
                float* const row = row_of(i, j);
                for (uint32_t k = lo[2]; k < hi[2]; ++k) {
                    float const zc = grid_coordinate(params_.origin[2], params_.spacing[2], k) * s;
                    double const z = (double(zc) - tile.centre[2]) * inv_s;
                    double far = in_z[LOCAL_ORDER];
                    for (int n = LOCAL_ORDER - 1; n >= 0; --n) far = far * z + in_z[n];
                    row[k - z0] = static_cast<float>(far);
                }
            }
        }
        work.cells += uint64_t(hi[0] - lo[0]) * (hi[1] - lo[1]) * (hi[2] - lo[2]);
        double const expanded = timed_ ? thread_seconds() : 0.0;
        if (timed_) work.local_seconds += expanded - started;
        if (!near) return;
        // The near groups, a row of cells (along z) at a time: the walks and the exact runs
        // cell by cell, the near leaves' sub-groups tested and expanded across the row's
        // cells. Each cell sums the same terms in the same order as on its own.
        static_assert(GRID_TILE_CELLS == 8, "a tile's row is one call of subgroups_at_cells");
        uint32_t const n = hi[2] - lo[2];
        alignas(32) float qz[GRID_TILE_CELLS];
        for (uint32_t c = 0; c < GRID_TILE_CELLS; ++c) {
            qz[c] = grid_coordinate(params_.origin[2], params_.spacing[2], lo[2] + std::min(c, n - 1)) * s;
        }
        QueryWork near_work;
        for (uint32_t i = lo[0]; i < hi[0]; ++i) {
            for (uint32_t j = lo[1]; j < hi[1]; ++j) {
                Vec3 const corner = cell(i, j, lo[2], s);
                alignas(32) float qx[GRID_TILE_CELLS], qy[GRID_TILE_CELLS];
                float sums[GRID_TILE_CELLS];
                for (uint32_t c = 0; c < GRID_TILE_CELLS; ++c) {
                    qx[c] = corner.x;
                    qy[c] = corner.y;
                    sums[c] = 0.0f;
                }
                if (!entries.empty()) {
                    for (uint32_t c = 0; c < n; ++c) {
                        sums[c] += walk_.walk_from({qx[c], qy[c], qz[c]}, entries.data(), entries.size(),
                                                   near_work, stack)[0];
                    }
                }
                for (WalkEntry const& e : subgroups) {
                    walk_.subgroup_sums(qx, qy, qz, n, e.node, e.slots, near_work, sums);
                }
                for (uint32_t c = 0; c < n; ++c) {
                    Vec3 const q{qx[c], qy[c], qz[c]};
                    for (uint32_t first = 0; first < padded; first += kMaxSlots) {
                        uint32_t const slots = std::min(kMaxSlots, padded - first);
                        uint32_t const present =
                            std::min(slots, static_cast<uint32_t>(primitives.size()) - first);
                        sums[c] += walk_.exact_sum(q, {run.data() + first, padded, slots, present}, near_work);
                    }
                }
                float* const row = row_of(i, j);
                for (uint32_t c = 0; c < n; ++c) row[lo[2] + c - z0] += sums[c];
                work.walked_cells += n;
            }
        }
        work.expansions += near_work.expansions;
        work.exact += near_work.exact;
        if (timed_) work.near_seconds += thread_seconds() - expanded;
    }

    GridParams<T> const& params_;
    QueryTree const& tree_;
    TreeWalk<T, 1> walk_;
    QueryArithmetic const& arithmetic_;
    float beta_;
    float clearance_;
    bool timed_;
    float separation_;
    uint32_t top_level_ = 0;
    // Single primitives' rows, made when a tile first takes them (state 0: not made,
    // kWriting: being written, kReady: readable).
    static constexpr uint8_t kWriting = 1, kReady = 2;
    std::unique_ptr<std::atomic<uint8_t>[]> primitive_state_;
    std::unique_ptr<float[]> primitive_rows_;
};

void add(GridWork& total, GridWork const& part) {
    total.tiles += part.tiles;
    total.leaf_tiles += part.leaf_tiles;
    total.translations += part.translations;
    total.cells += part.cells;
    total.walked_cells += part.walked_cells;
    total.expansions += part.expansions;
    total.exact += part.exact;
    total.far_seconds += part.far_seconds;
    total.local_seconds += part.local_seconds;
    total.near_seconds += part.near_seconds;
}

}  // namespace

template <typename T>
void compute_grid_native(GridParams<T> const& params, QueryTree const& tree, GridWork* work) {
    GridEvaluation<T> const evaluation(params, tree, work != nullptr);
    GridWork total;
    if (params.tree.num_primitives <= LEAF_SIZE) {
        evaluation.evaluate_small(total);
        if (work != nullptr) *work = total;
        return;
    }
    // Tiles are handed to the threads from the highest level that has a few of them per
    // thread; the levels above are evaluated first, on this thread. Where the hierarchy
    // is cut changes the schedule only: every tile computes the same either way.
    uint32_t const top = evaluation.top_level();
    uint32_t task_level = 0;
    for (uint32_t level = top; level > 0; --level) {
        uint64_t count = 1;
        for (int d = 0; d < 3; ++d) {
            uint32_t first, last;
            evaluation.tile_range(level, d, first, last);
            count *= uint64_t(last - first + 1);
        }
        if (count >= 8u * static_cast<uint64_t>(thread_count())) {
            task_level = level;
            break;
        }
    }
    TileTask root;
    root.level = top;
    root.coords[0] = root.coords[1] = root.coords[2] = 0;
    root.candidates.push_back(Group{kRootEntry, 0, GroupKind::child});
    root.has_parent = false;
    std::vector<TileTask> tasks;
    std::vector<uint32_t> stack;
    if (task_level == top) {
        tasks.push_back(root);
    } else {
        evaluation.run(root, task_level, &tasks, total, stack);
    }
    std::vector<GridWork> parts(tasks.size());
    parallel_for(tasks.size(), 1, [&](std::size_t begin, std::size_t end) {
        std::vector<uint32_t> task_stack;
        task_stack.reserve(1024);
        for (std::size_t t = begin; t < end; ++t) {
            evaluation.run(tasks[t], task_level, nullptr, parts[t], task_stack);
        }
    });
    for (GridWork const& part : parts) add(total, part);
    if (work != nullptr) *work = total;
}

template void compute_grid_native<Triangle>(GridParams<Triangle> const&, QueryTree const&,
                                            GridWork*);
template void compute_grid_native<PointNormal>(GridParams<PointNormal> const&, QueryTree const&,
                                               GridWork*);

}  // namespace vortan::cpu
