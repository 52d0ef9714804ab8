// Eight-wide tree records: slot codes and the node's box.
#include "bvh8.h"

#include <gtest/gtest.h>

TEST(BVH8Node, SlotCodes) {
    BVH8Node node{};
    node.setChildMeta(0, ChildType::Leaf);
    node.setChildMeta(3, ChildType::Internal);
    node.setChildMeta(7, ChildType::Leaf);
    // Slot k takes bits 2k and 2k + 1, with 2 for Leaf and 1 for Internal: slot 0 gives 2, slot 3
    // gives 1 << 6 and slot 7 gives 2 << 14.
    EXPECT_EQ(node.child_meta, 0b10'00'00'00'01'00'00'10);
    // Overwriting a slot clears both of its bits and leaves its neighbours alone.
    node.setChildMeta(7, ChildType::Internal);
    node.setChildMeta(0, ChildType::Empty);
    EXPECT_EQ(node.child_meta, 0b01'00'00'00'01'00'00'00);
    EXPECT_EQ(node.getChildMeta(0), ChildType::Empty);
    EXPECT_EQ(node.getChildMeta(3), ChildType::Internal);
    EXPECT_EQ(node.getChildMeta(7), ChildType::Internal);
    EXPECT_EQ(node.getChildMeta(5), ChildType::Empty);
}

TEST(BVH8Node, BoxCarriesMaxDistanceAsRadius) {
    BVH8Node node{};
    // The values here are exact in half precision, so the checks below can use plain equality. The
    // box's radius has to come from max_distance, a field with another name.
    node.min = Vec3_f16::from_float({-1.0f, -2.0f, -3.0f});
    node.max = Vec3_f16::from_float({1.0f, 2.0f, 3.0f});
    node.com = {0.25f, 0.5f, 0.75f};
    node.max_distance = __float2half_rn(3.5f);
    AABB const box = node.getAABB();
    EXPECT_EQ(__half2float(box.min.z), -3.0f);
    EXPECT_EQ(__half2float(box.max.y), 2.0f);
    EXPECT_EQ(box.com.z, 0.75f);
    EXPECT_EQ(__half2float(box.radius), 3.5f);
}
