// Error codes, texts and the per-thread last error.
#include <hostcuda/runtime.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// The integer values are checked next to the names and texts, so renumbering an enumerator fails
// here even if its name and text still match.
TEST(RuntimeErrors, CodesHaveTheDocumentedValuesNamesAndTexts) {
    struct Case {
        cudaError_t code;
        int value;
        const char* name;
        const char* text;
    };
    const Case cases[] = {
        {cudaSuccess, 0, "cudaSuccess", "no error"},
        {cudaErrorInvalidValue, 1, "cudaErrorInvalidValue", "invalid argument"},
        {cudaErrorMemoryAllocation, 2, "cudaErrorMemoryAllocation", "out of memory"},
        {cudaErrorInvalidConfiguration, 9, "cudaErrorInvalidConfiguration",
         "invalid configuration argument"},
        {cudaErrorInvalidDevicePointer, 17, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
        {cudaErrorInvalidDevice, 101, "cudaErrorInvalidDevice", "invalid device ordinal"},
        {cudaErrorInvalidResourceHandle, 400, "cudaErrorInvalidResourceHandle",
         "invalid resource handle"},
        {cudaErrorNotReady, 600, "cudaErrorNotReady", "device not ready"},
        {cudaErrorCooperativeLaunchTooLarge, 720, "cudaErrorCooperativeLaunchTooLarge",
         "too many blocks in cooperative launch"},
        {cudaErrorNotSupported, 801, "cudaErrorNotSupported", "operation not supported"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<int>(c.code), c.value);
        EXPECT_STREQ(cudaGetErrorName(c.code), c.name);
        EXPECT_STREQ(cudaGetErrorString(c.code), c.text);
    }
    // The cast builds a code that has no row above, and the lookup must still return a readable
    // text rather than null.
    EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(12345)), "unrecognized error code");
}

// The stored error outlives a single test, so it is cleared first; otherwise a code left by an
// earlier test on this thread could be mistaken for one of these.
TEST(RuntimeErrors, GetLastErrorFetchesAndClearsPeekLeavesIt) {
    (void)cudaGetLastError();
    EXPECT_EQ(cudaSetDevice(-1), cudaErrorInvalidDevice);
    int count = 0;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);  // a success does not reset it
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    // The latest failure wins.
    EXPECT_EQ(cudaSetDevice(1000), cudaErrorInvalidDevice);
    // The invalid device code has not been fetched yet, so this shows that a later failure
    // overwrites an unread one.
    EXPECT_EQ(cudaFree(reinterpret_cast<void*>(0x1234)), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

TEST(RuntimeErrors, LastErrorBelongsToTheHostThread) {
    (void)cudaGetLastError();
    // Starts as a code that neither check expects, so a lambda that failed to assign it would be
    // noticed.
    cudaError_t seen_by_other_thread = cudaErrorUnknown;
    // Joining at once makes the write to the captured local visible here and keeps the local alive
    // for as long as the thread uses it.
    std::thread([&] {
        EXPECT_EQ(cudaSetDevice(-5), cudaErrorInvalidDevice);
        seen_by_other_thread = cudaGetLastError();
    }).join();
    EXPECT_EQ(seen_by_other_thread, cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
