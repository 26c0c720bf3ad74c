#include "installer/memory/allocation_probe.hpp"

#include <cstdlib>
#include <new>

namespace qsp::test {
namespace {

thread_local AllocationProbe* active_probe = nullptr;

}  // namespace

AllocationProbe::AllocationProbe() { active_probe = this; }

AllocationProbe::~AllocationProbe() { active_probe = nullptr; }

void AllocationProbe::fail_in(std::uint64_t later) {
    fail_at_ = count_ + later;
    failed_ = false;
}

bool AllocationProbe::note(std::size_t size) noexcept {
    AllocationProbe* probe = active_probe;
    if (probe == nullptr) return false;
    const std::uint64_t number = probe->count_++;
    probe->bytes_ += size;
    if (number != probe->fail_at_) return false;
    probe->failed_ = true;
    return true;
}

}  // namespace qsp::test

// The program's operator new and delete in every form but the aligned ones:
// malloc and free, as the C++ library's own, with the probe's say first.
// Each form is replaced, so that no block goes from one allocator to another
// (a sanitizer brings allocators of its own).
namespace {

void* allocate(std::size_t size) noexcept {
    if (qsp::test::AllocationProbe::note(size)) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

void* allocate_or_throw(std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
