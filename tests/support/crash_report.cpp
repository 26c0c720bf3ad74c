/*
 * Installs, on Windows, a filter for exceptions that no code of the process handles; it prints the
 * exception code, the faulting place as module plus offset, the running gtest test and at most 48
 * stack frames to stderr. On other systems report_crashes does nothing. report_crash walks the
 * stack from a copy of the crash's registers. Each frame's instruction pointer is printed through
 * print_place. RtlLookupFunctionEntry and RtlVirtualUnwind then step to the caller. A frame with
 * no unwind data is taken as a leaf, and its return address is read from the stack top once
 * readable has checked it.
 */
#include "support/crash_report.hpp"

#ifdef _WIN32

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdint>

namespace qsp::test {
namespace {

// "module+0xOFFSET" for an address, or the bare address outside any module.
void print_place(DWORD64 address) {
    HMODULE module = nullptr;
    char name[MAX_PATH] = "";
    // The address itself picks the module, and the unchanged reference count means no FreeLibrary
    // is owed afterwards.
    if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             reinterpret_cast<LPCSTR>(address), &module) &&
        ::GetModuleFileNameA(module, name, MAX_PATH) > 0) {
        // base moves past each separator, so only the file name is printed; for example
        // "C:\bin\tests.exe" becomes "tests.exe".
        const char* base = name;
        for (const char* c = name; *c != 0; ++c) {
            if (*c == '\\' || *c == '/') base = c + 1;
        }
        // The module handle is the module's load address, so the difference is the offset inside
        // the image.
        std::fprintf(stderr, "%s+0x%llx", base,
                     static_cast<unsigned long long>(address - reinterpret_cast<std::uintptr_t>(module)));
    } else {
        std::fprintf(stderr, "0x%llx", static_cast<unsigned long long>(address));
    }
}

// Whether 8 bytes at `address` can be read (a broken stack may point anywhere).
bool readable(DWORD64 address) {
    MEMORY_BASIC_INFORMATION region{};
    // VirtualQuery returns 0 for addresses outside the process's address space.
    if (::VirtualQuery(reinterpret_cast<LPCVOID>(address), &region, sizeof region) == 0) return false;
    const DWORD denied = PAGE_NOACCESS | PAGE_GUARD;
    // The whole 8-byte read must fit in the region: with base 0x1000 and size 0x1000, address
    // 0x1FFC ends at 0x2004, past 0x2000, so it is refused.
    return region.State == MEM_COMMIT && (region.Protect & denied) == 0 &&
           address + 8 <= reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
}

LONG WINAPI report_crash(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD& record = *info->ExceptionRecord;
    std::fprintf(stderr, "\n*** the test program crashed: exception 0x%08lX",
                 static_cast<unsigned long>(record.ExceptionCode));
    if (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record.NumberParameters >= 2) {
        // Kind 0 is printed as reading, 1 as writing, and any other value as executing; the second
        // parameter is the address that was accessed.
        const ULONG_PTR kind = record.ExceptionInformation[0];
        std::fprintf(stderr, " (%s 0x%llx)",
                     kind == 0   ? "reading"
                     : kind == 1 ? "writing"
                                 : "executing",
                     static_cast<unsigned long long>(record.ExceptionInformation[1]));
    }
    std::fprintf(stderr, " on thread %lu at ", ::GetCurrentThreadId());
    print_place(reinterpret_cast<std::uintptr_t>(record.ExceptionAddress));
    std::fprintf(stderr, "\n");
    // current_test_info is null outside a running test, and then no test line is printed.
    if (const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info()) {
        std::fprintf(stderr, "*** during %s.%s\n", test->test_suite_name(), test->name());
    }
    // The frames below it, unwound from the crash's registers.
    CONTEXT context = *info->ContextRecord;
    // A zero instruction pointer ends the walk, and so does the depth cap.
    for (int depth = 0; depth < 48 && context.Rip != 0; ++depth) {
        std::fprintf(stderr, "***   #%d ", depth);
        print_place(context.Rip);
        std::fprintf(stderr, "\n");
        DWORD64 image_base = 0;
        PRUNTIME_FUNCTION function = ::RtlLookupFunctionEntry(context.Rip, &image_base, nullptr);
        if (function == nullptr) {
            // A leaf function: its return address is on top of the stack.
            if (!readable(context.Rsp)) break;
            // The leaf's return address is popped by hand, just as a return instruction would do
            // it.
            context.Rip = *reinterpret_cast<DWORD64*>(context.Rsp);
            context.Rsp += 8;
            continue;
        }
        void* handler_data = nullptr;
        DWORD64 frame = 0;
        ::RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, context.Rip, function, &context, &handler_data, &frame,
                           nullptr);
    }
    std::fflush(stderr);
    // EXECUTE_HANDLER ends the process with the exception code as its status instead of offering a
    // debugger.
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

// The filter applies to every thread and replaces any filter set before.
void report_crashes() { ::SetUnhandledExceptionFilter(report_crash); }

}  // namespace qsp::test

#else

namespace qsp::test {

void report_crashes() {}

}  // namespace qsp::test

#endif
