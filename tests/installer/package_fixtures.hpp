// A Windows package record of one bundle, as the bundle checks read it.
#pragma once

#include <string>
#include <utility>

#include "state/records.hpp"

namespace qsp::test {

inline PlatformPackage bundle_package(std::string name = "P.ofx.bundle", std::string identifier = "com.quelm.p") {
    PlatformPackage p;
    p.platform = "windows";
    p.arch = "x86_64";
    p.bundleName = std::move(name);
    p.bundleIdentifier = std::move(identifier);
    p.installPath = "/opt/ofx";
    return p;
}

}  // namespace qsp::test
