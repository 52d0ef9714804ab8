// `__constant__` and `__device__` variables hold one value per emulated device. On the
// host each is one global object; the runtime keeps every device's image of each variable
// that a symbol copy has named, and the global holds the image of the device whose code
// is running. Once such a variable exists, device code of two devices never runs at the
// same time: starting another device's code waits, saves the images of the device that
// ran and installs those of the device that runs next.
//
// Kernels and symbol copies take care of this themselves; host code that runs device code
// on its own thread (the functors of a host algorithm) holds a DeviceVariablesScope.
#pragma once

namespace hostcuda {

class DeviceVariablesScope {
public:
    DeviceVariablesScope();                 // for the calling thread's current device
    explicit DeviceVariablesScope(int device);
    ~DeviceVariablesScope();
    DeviceVariablesScope(const DeviceVariablesScope&) = delete;
    DeviceVariablesScope& operator=(const DeviceVariablesScope&) = delete;

private:
    int device_;
};

}  // namespace hostcuda
