// Built-in vector and launch-shape types of the CUDA platform.
#pragma once

struct uint3 {
    unsigned int x, y, z;
};

// A launch shape. Extents left out are 1, so dim3(n) is a row of n; converts to and from
// the index triple uint3 as launch code and thread indices mix them freely.
struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int width = 1, unsigned int height = 1, unsigned int depth = 1)
        : x(width), y(height), z(depth) {}
    constexpr dim3(uint3 index) : x(index.x), y(index.y), z(index.z) {}
    constexpr operator uint3() const { return {x, y, z}; }
};

struct alignas(8) int2 { int x, y; };
struct alignas(8) uint2 { unsigned int x, y; };
struct alignas(16) int4 { int x, y, z, w; };
struct alignas(16) uint4 { unsigned int x, y, z, w; };
struct alignas(8) float2 { float x, y; };
struct float3 { float x, y, z; };
struct alignas(16) float4 { float x, y, z, w; };
