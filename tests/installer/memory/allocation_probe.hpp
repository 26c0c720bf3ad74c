// What the code under test allocates through operator new on one thread,
// and a chosen allocation that fails: this test program replaces the global
// operator new and delete (allocation_probe.cpp), and only a live probe on
// the calling thread changes what they do.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qsp::test {

class AllocationProbe {
public:
    // Counts from here on, on the calling thread (one probe per thread).
    AllocationProbe();
    ~AllocationProbe();
    AllocationProbe(const AllocationProbe&) = delete;
    AllocationProbe& operator=(const AllocationProbe&) = delete;

    // Bytes asked for, and allocations made, since the probe began.
    std::uint64_t bytes() const { return bytes_; }
    std::uint64_t count() const { return count_; }

    // The allocation that comes `later` allocations from now (0: the next
    // one) throws std::bad_alloc; those before and after it succeed.
    void fail_in(std::uint64_t later);
    // Whether the chosen allocation came (and failed).
    bool failed() const { return failed_; }

    // Called by the replaced operator new: true when this allocation fails.
    static bool note(std::size_t size) noexcept;

private:
    std::uint64_t bytes_ = 0;
    std::uint64_t count_ = 0;
    std::uint64_t fail_at_ = UINT64_MAX;
    bool failed_ = false;
};

}  // namespace qsp::test
