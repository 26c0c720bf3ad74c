// One open file, pipe or lock that the platform layer owns: a descriptor on
// Linux, a handle on Windows, -1 when there is none. It moves with its
// owner and is closed quietly when the owner goes, so the classes that hold
// one need no moving or closing code of their own.
#pragma once

#include <cstdint>
#include <utility>

namespace qsp {

class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(std::intptr_t handle) noexcept : handle_(handle) {}
    OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = other.release();
        }
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { reset(); }

    bool valid() const noexcept { return handle_ != -1; }
    std::intptr_t get() const noexcept { return handle_; }

    // Gives the handle up without closing it.
    std::intptr_t release() noexcept { return std::exchange(handle_, -1); }

    // Closes the handle, ignoring a failure (each system's own close:
    // platform/linux/owned_handle.cpp, platform/windows/owned_handle.cpp).
    void reset() noexcept;

private:
    std::intptr_t handle_ = -1;
};

}  // namespace qsp
