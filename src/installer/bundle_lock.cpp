/*
 * Gives each lexically normalised bundle path one mutex within the process. The mutexes sit in a
 * shared registry that counts holders and waiters, so an entry lasts exactly as long as someone
 * uses it.
 */
#include "installer/bundle_lock.hpp"

#include <cstddef>
#include <map>
#include <memory>

#include "platform/paths.hpp"

namespace qsp {

struct BundleLock::Slot {
    std::mutex mutex;
    std::size_t users = 0;
};

namespace {

std::mutex& bundle_registry_mutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, std::unique_ptr<BundleLock::Slot>>& bundle_registry() {
    static std::map<std::string, std::unique_ptr<BundleLock::Slot>> slots;
    return slots;
}

}  // namespace

BundleLock::BundleLock(const std::string& bundle_path)
    // "x//B.ofx.bundle" and "x/./B.ofx.bundle" name the same bundle.
    : key_(path_display(path_from_utf8(bundle_path).lexically_normal())), slot_(nullptr) {
    {
        std::lock_guard registry(bundle_registry_mutex());
        auto& slot = bundle_registry()[key_];
        if (!slot) slot = std::make_unique<Slot>();
        // Counted before waiting on the bundle mutex, so a releasing holder never erases a slot
        // that others still wait for.
        ++slot->users;
        slot_ = slot.get();
    }
    lock_ = std::unique_lock<std::mutex>(slot_->mutex);
}

BundleLock::~BundleLock() {
    lock_.unlock();
    std::lock_guard registry(bundle_registry_mutex());
    if (--slot_->users == 0) bundle_registry().erase(key_);
}

}  // namespace qsp
