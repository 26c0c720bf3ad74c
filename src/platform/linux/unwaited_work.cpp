#include "platform/unwaited_work.hpp"

#include <system_error>
#include <thread>

#include "base/error.hpp"

namespace qsp {

void run_unwaited(std::function<void()> work) {
    try {
        // glibc lets a thread be detached at any point of its life.
        std::thread([work = std::move(work)] { run_reporting_failure(work); }).detach();
    } catch (const std::system_error& e) {
        throw Error("cannot start a thread", Error::os(e.code().value()));
    }
}

}  // namespace qsp
