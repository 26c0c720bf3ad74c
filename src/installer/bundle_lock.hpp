// One plugin action at a time per bundle, within this process.
#pragma once

#include <mutex>
#include <string>

namespace qsp {

// Serialises the changes of plugin actions to one bundle within this
// process: held across the elevated step and the install-record change, so
// that two actions on the same bundle never interleave their copy, removal
// and record. Keyed by the bundle path, lexically normalised.
class BundleLock {
public:
    explicit BundleLock(const std::string& bundle_path);
    ~BundleLock();
    BundleLock(const BundleLock&) = delete;
    BundleLock& operator=(const BundleLock&) = delete;

    struct Slot;

private:
    std::string key_;
    Slot* slot_;
    std::unique_lock<std::mutex> lock_;
};

}  // namespace qsp
