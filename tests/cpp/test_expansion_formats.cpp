/*
 * Converts expansions from float to their packed 16-bit record and back, and checks every step
 * against expected values. Test data goes through store, whose field assignments round, then
 * through TailorCoefficients::from_f16, which widens. One table of edge cases drives both the host
 * test and a small kernel, and expect_case judges both, so host and device are held to the same
 * bits. The remaining tests pin the record's byte layout, the index mapping of the compressed
 * second-order tensor and the plain matrix arithmetic.
 */
#include "geometry.h"
#include "mat3x3.h"
#include "tailor_coefficients.h"
#include "tensor3.h"
#include "test_support.h"
#include "vec3.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using vortan_test::reference_round_to_bfloat16;
using vortan_test::reference_round_to_half;
using vortan_test::to_device;
using vortan_test::to_host;

constexpr float kInf = std::numeric_limits<float>::infinity();

// Comparing bits is stricter than comparing floats: it tells 0.0 from -0.0, and it can match a
// NaN, which never equals itself under ==.
uint32_t bits_of(float f) { return std::bit_cast<uint32_t>(f); }

// Stores a float expansion field by field, as the leaf pass does.
TailorCoefficientsF16 store(TailorCoefficients const& c) {
    TailorCoefficientsF16 h{};
    // The rounding under test happens in these assignments: the first two fields become half, the
    // third bfloat16.
    h.zero_order = c.zero_order;
    h.first_order = c.first_order;
    h.second_order = c.second_order;
    return h;
}

// Puts the same value in all 3 + 9 + 18 entries, so that expect_case may probe whichever entry of
// a field it likes.
TailorCoefficients filled(float value) {
    TailorCoefficients c{};
    c.zero_order = {value, value, value};
    for (auto& row : c.first_order.m) {
        for (float& x : row) {
            x = value;
        }
    }
    for (float& x : c.second_order.data) {
        x = value;
    }
    return c;
}

TEST(ExpansionFormats, RecordLayout) {
    // An array of two shows the stride as well as the offsets. The fields take 6 bytes (3 halves),
    // 18 (9 halves) and 36 (18 bfloat16), 60 in all, so 4 bytes of padding bring a record to 64.
    TailorCoefficientsF16 records[2];
    auto const base = reinterpret_cast<char const*>(&records[0]);
    EXPECT_EQ(reinterpret_cast<char const*>(&records[1]) - base, 64);
    EXPECT_EQ(reinterpret_cast<char const*>(&records[0].first_order) - base, 6);
    EXPECT_EQ(reinterpret_cast<char const*>(&records[0].second_order) - base, 24);
    // Row 1 starts after three halves: 6 + 3 * 2 = 12, which fixes the matrix as row-major without
    // padding between its rows.
    EXPECT_EQ(reinterpret_cast<char const*>(&records[0].first_order.m[1][0]) - base, 12);
}

// Half for zero and first order, bfloat16 for second order, against a reference rounding
// written from the formats' definitions; widening back is exact.
TEST(ExpansionFormats, StoredEntriesTakeTheNearestValue) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    // The range reaches past half on both sides: values near 2^20 overflow to infinity, and those
    // below 2^-25 round to zero.
    std::uniform_int_distribution<int> exponent(-30, 20);
    for (int trial = 0; trial < 2000; ++trial) {
        TailorCoefficients c{};
        c.zero_order = {std::ldexp(mantissa(rng), exponent(rng)),
                        std::ldexp(mantissa(rng), exponent(rng)),
                        std::ldexp(mantissa(rng), exponent(rng))};
        for (auto& row : c.first_order.m) {
            for (float& x : row) {
                x = std::ldexp(mantissa(rng), exponent(rng));
            }
        }
        for (float& x : c.second_order.data) {
            // bfloat16 has float's exponent range, so the exponent is stretched to -120..80.
            // Entries then span far more than half could hold, yet stay clear of overflow.
            x = std::ldexp(mantissa(rng), 4 * exponent(rng));
        }
        TailorCoefficients const w = TailorCoefficients::from_f16(store(c));
        // Plain equality is enough here: an overflowed entry is infinity on both sides, and
        // infinities of one sign compare equal.
        ASSERT_EQ(w.zero_order.x, reference_round_to_half(c.zero_order.x));
        ASSERT_EQ(w.zero_order.z, reference_round_to_half(c.zero_order.z));
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                ASSERT_EQ(w.first_order.m[i][j], reference_round_to_half(c.first_order.m[i][j]))
                    << i << j;
            }
        }
        for (int k = 0; k < 18; ++k) {
            ASSERT_EQ(w.second_order.data[k], reference_round_to_bfloat16(c.second_order.data[k]))
                << k;
        }
    }
}

// One input and the exact floats it must come back as from each format. For 65520, half has 65504
// as its largest finite value and the next step would be 65536; the input is midway, and the tie
// goes to even, hence to infinity. bfloat16 keeps 8 significant bits, so its neighbours are 65280
// and 65536, and the nearer is 65536.
struct ConversionCase {
    float value;
    float half_value;      // zero and first order
    float bfloat16_value;  // second order
};

// Overflow, subnormals and ties of the storage conversions.
ConversionCase const kConversionCases[] = {
    {65520.0f, kInf, 65536.0f},
    {-65520.0f, -kInf, -65536.0f},
    {65519.99f, 65504.0f, 65536.0f},
    {1e30f, kInf, static_cast<float>(reference_round_to_bfloat16(1e30f))},
    {std::ldexp(1.0f, -24), std::ldexp(1.0f, -24), std::ldexp(1.0f, -24)},  // smallest half
    {std::ldexp(3.0f, -25), std::ldexp(1.0f, -23), std::ldexp(3.0f, -25)},  // tie to even, up
    {std::ldexp(1.0f, -25), 0.0f, std::ldexp(1.0f, -25)},                   // tie to even, zero
    {std::ldexp(1.0f, -20) * 1.5f, std::ldexp(1.0f, -20) * 1.5f, std::ldexp(1.0f, -20) * 1.5f},
    {1.0f + std::ldexp(1.0f, -8), 1.0f + std::ldexp(1.0f, -8), 1.0f},  // bfloat16 tie to even
    {0.0f, 0.0f, 0.0f},
};

// Expects a record made by filled, and probes one entry per field, among them the last of the
// second order, data[17]. The index there must stay below 18.
void expect_case(TailorCoefficients const& w, ConversionCase const& c) {
    auto same = [](float got, float want) { return bits_of(got) == bits_of(want); };
    EXPECT_TRUE(same(w.zero_order.y, c.half_value)) << c.value << " -> " << w.zero_order.y;
    EXPECT_TRUE(same(w.first_order.m[2][1], c.half_value)) << c.value;
    EXPECT_TRUE(same(w.second_order.data[17], c.bfloat16_value))
        << c.value << " -> " << w.second_order.data[17];
}

TEST(ExpansionFormats, OverflowAndSubnormalCasesOnTheHost) {
    for (ConversionCase const& c : kConversionCases) {
        expect_case(TailorCoefficients::from_f16(store(filled(c.value))), c);
    }
    // An all-zero record widens to all zeros, and a half NaN to the canonical float NaN
    // whatever its sign and payload.
    TailorCoefficientsF16 zero{};
    TailorCoefficients const w = TailorCoefficients::from_f16(zero);
    for (float x : w.second_order.data) {
        EXPECT_EQ(bits_of(x), 0u);
    }
    EXPECT_EQ(bits_of(w.first_order.m[1][1]), 0u);
    // Three half NaNs: all payload bits set, the smallest payload, and one with the sign bit set.
    // All of them must give the same float bits, so the payload is not carried over.
    for (unsigned short nan_bits : {0x7fffu, 0x7c01u, 0xfe00u}) {
        TailorCoefficientsF16 h{};
        h.zero_order.x = __ushort_as_half(nan_bits);
        h.first_order.m[0][2] = __ushort_as_half(nan_bits);
        TailorCoefficients const n = TailorCoefficients::from_f16(h);
        EXPECT_EQ(bits_of(n.zero_order.x), 0x7fffffffu) << std::hex << nan_bits;
        EXPECT_EQ(bits_of(n.first_order.m[0][2]), 0x7fffffffu) << std::hex << nan_bits;
    }
    // bfloat16 widening places its bits in the upper half, subnormals and NaN payloads too.
    TailorCoefficientsF16 b{};
    // 0x0001 is the smallest bfloat16 subnormal and 0xffc1 a negative NaN with a payload. Unlike
    // the half NaNs above, this one must keep its sign and payload.
    b.second_order.data[3] = __ushort_as_bfloat16(0x0001);
    b.second_order.data[4] = __ushort_as_bfloat16(0xffc1);
    TailorCoefficients const bw = TailorCoefficients::from_f16(b);
    EXPECT_EQ(bits_of(bw.second_order.data[3]), 0x00010000u);
    EXPECT_EQ(bits_of(bw.second_order.data[4]), 0xffc10000u);
}

__global__ void store_and_widen_kernel(TailorCoefficients const* in, TailorCoefficients* out,
                                       unsigned n) {
    // Flat thread index over the whole grid. The guard below matters because the launch starts 32
    // threads for only 10 cases, and the surplus ones must not touch the arrays.
    unsigned const i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) {
        // Left uninitialised, so the three assignments below have to cover every field that
        // from_f16 reads.
        TailorCoefficientsF16 h;
        h.zero_order = in[i].zero_order;
        h.first_order = in[i].first_order;
        h.second_order = in[i].second_order;
        out[i] = TailorCoefficients::from_f16(h);
    }
}

// The device rounds and widens by the same rules (its workers flush float subnormals,
// which must not touch half or bfloat16 values).
TEST(ExpansionFormats, SameCasesOnTheDevice) {
    std::vector<TailorCoefficients> in;
    for (ConversionCase const& c : kConversionCases) {
        in.push_back(filled(c.value));
    }
    unsigned const n = static_cast<unsigned>(in.size());
    auto d_in = to_device(in);
    auto d_out = to_device(std::vector<TailorCoefficients>(n));
    // One block of 32 threads handles one case per thread. If the table ever grew beyond 32
    // entries, the rest would go unwritten, and the grid would have to grow with it.
    vortan::launch<store_and_widen_kernel>(dim3(1), dim3(32), 0, nullptr, d_in.get(), d_out.get(),
                                           n);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    std::vector<TailorCoefficients> const out = to_host(d_out.get(), n);
    for (unsigned i = 0; i < n; ++i) {
        expect_case(out[i], kConversionCases[i]);
    }
}

TEST(ExpansionFormats, FullSecondOrderFormIsSymmetric) {
    Tensor3_compressed t{};
    for (int k = 0; k < 18; ++k) {
        // Each stored entry holds its own index, so a wrong lookup reveals which slot was read.
        t.data[k] = static_cast<float>(k);
    }
    // Pair order xx, xy, xz, yy, yz, zz.
    int const expected_pair[3][3] = {{0, 1, 2}, {1, 3, 4}, {2, 4, 5}};
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            for (int j = 0; j < 3; ++j) {
                // For a = 2, b = 1, j = 0 the pair is 4, so the entry is 3 * 4 + 0 = 12, the same
                // as for a = 1, b = 2.
                EXPECT_EQ(t.at(a, b, j), static_cast<float>(3 * expected_pair[a][b] + j));
            }
        }
    }
}

TEST(ExpansionFormats, OuterProductAndSums) {
    // Small distinct primes keep each product exact in float and make a transposed result visible:
    // m[0][1] is 2 * 11 = 22, while m[1][0] is 3 * 7 = 21.
    Vec3 const d{2.0f, 3.0f, 5.0f};
    Vec3 const n{7.0f, 11.0f, 13.0f};
    Mat3x3 const m = d.outer_product(n);
    float const dv[3] = {2, 3, 5};
    float const nv[3] = {7, 11, 13};
    Mat3x3 sum = m + m;
    sum += m;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            EXPECT_EQ(m.m[i][j], dv[i] * nv[j]);
            EXPECT_EQ(sum.m[i][j], 3 * dv[i] * nv[j]);
        }
    }
    // The initialisers run xx, xy, xz, yy, yz, zz, so yz is (5 + 1) * 0.5 = 3 and zz is (6 + 1) *
    // 0.5 = 3.5.
    SymMat3x3 const s = (SymMat3x3{1, 2, 3, 4, 5, 6} + SymMat3x3{1, 1, 1, 1, 1, 1}) * 0.5f;
    EXPECT_EQ(s.xx, 1.0f);
    EXPECT_EQ(s.yz, 3.0f);
    EXPECT_EQ(s.zz, 3.5f);
}

}  // namespace
