#include "platform/unwaited_work.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <memory>

#include "base/error.hpp"
#include "platform/windows/win_error.hpp"

namespace qsp {
namespace {

void CALLBACK run_work(PTP_CALLBACK_INSTANCE instance, void* context) {
    std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(context));
    // The work may block for as long as the process runs: the pool starts
    // other threads for its other callbacks.
    ::CallbackMayRunLong(instance);
    run_reporting_failure(*work);
}

}  // namespace

void run_unwaited(std::function<void()> work) {
    auto context = std::make_unique<std::function<void()>>(std::move(work));
    if (!::TrySubmitThreadpoolCallback(run_work, context.get(), nullptr)) {
        throw Error("cannot start a thread", win::last_error());
    }
    context.release();  // run_work owns it now
}

}  // namespace qsp
