// The float mode of device code: single-precision subnormals are flushed to zero, as
// inputs and as results, as in the device's fast-math mode. Every thread that runs device
// work (device workers, block workers, and a host thread running a Thrust algorithm)
// computes in it for as long as it does, and gets its own mode back afterwards.
#pragma once

#if !defined(__SSE2__)
#error "the host platform sets the device float mode through SSE's control register"
#endif

#include <xmmintrin.h>

namespace hostcuda {

class DeviceFloatMode {
public:
    DeviceFloatMode() : saved_(_mm_getcsr()) {
        _mm_setcsr(saved_ | flush_to_zero | denormals_are_zero);
    }
    ~DeviceFloatMode() { _mm_setcsr(saved_); }
    DeviceFloatMode(const DeviceFloatMode&) = delete;
    DeviceFloatMode& operator=(const DeviceFloatMode&) = delete;

private:
    static constexpr unsigned int flush_to_zero = 0x8000;
    static constexpr unsigned int denormals_are_zero = 0x0040;
    unsigned int saved_;
};

}  // namespace hostcuda
