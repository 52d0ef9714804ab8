// Opaque handles handed to the caller, looked up on every use so that an unknown or
// destroyed handle is reported instead of dereferenced. Handle values are never reused.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace hostcuda::detail {

template <class Object, class Handle>
class HandleRegistry {
public:
    Handle add(std::shared_ptr<Object> object) {
        std::lock_guard lock(mutex_);
        // Far from 0, 1 and 2, which name default streams.
        std::uintptr_t value = first_handle_ + step_ * next_index_++;
        objects_.emplace(value, std::move(object));
        return reinterpret_cast<Handle>(value);
    }

    std::shared_ptr<Object> find(Handle handle) const {
        std::lock_guard lock(mutex_);
        auto found = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
        return found == objects_.end() ? nullptr : found->second;
    }

    std::shared_ptr<Object> remove(Handle handle) {
        std::lock_guard lock(mutex_);
        auto found = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
        if (found == objects_.end()) {
            return nullptr;
        }
        std::shared_ptr<Object> object = std::move(found->second);
        objects_.erase(found);
        return object;
    }

private:
    static constexpr std::uintptr_t first_handle_ = 0x10000;
    static constexpr std::uintptr_t step_ = 0x10;
    mutable std::mutex mutex_;
    std::unordered_map<std::uintptr_t, std::shared_ptr<Object>> objects_;
    std::uintptr_t next_index_ = 0;
};

}  // namespace hostcuda::detail
