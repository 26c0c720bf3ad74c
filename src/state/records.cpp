#include "state/records.hpp"

namespace qsp {

const char* to_word(Channel v) {
    switch (v) {
        case Channel::Stable: return "stable";
        case Channel::Beta: return "beta";
    }
    return "stable";
}

const char* to_word(Theme v) {
    switch (v) {
        case Theme::System: return "system";
        case Theme::Light: return "light";
        case Theme::Dark: return "dark";
    }
    return "system";
}

const char* to_word(PackageType v) {
    switch (v) {
        case PackageType::Zip: return "zip";
        case PackageType::TarGz: return "tar.gz";
        case PackageType::BundleDir: return "bundleDir";
    }
    return "zip";
}

const char* to_word(ActivityOutcome v) {
    switch (v) {
        case ActivityOutcome::Succeeded: return "succeeded";
        case ActivityOutcome::Failed: return "failed";
    }
    return "succeeded";
}

const char* to_word(PluginState v) {
    switch (v) {
        case PluginState::NotInstalled: return "notInstalled";
        case PluginState::UpToDate: return "upToDate";
        case PluginState::UpdateAvailable: return "updateAvailable";
        case PluginState::Unmanaged: return "unmanaged";
        case PluginState::CatalogBehind: return "catalogBehind";
    }
    return "notInstalled";
}

const char* to_word(VersionRelation v) {
    switch (v) {
        case VersionRelation::NotInstalled: return "notInstalled";
        case VersionRelation::Newer: return "newer";
        case VersionRelation::Installed: return "installed";
        case VersionRelation::Older: return "older";
    }
    return "notInstalled";
}

const char* to_word(ProgressPhase v) {
    switch (v) {
        case ProgressPhase::Preparing: return "preparing";
        case ProgressPhase::Downloading: return "downloading";
        case ProgressPhase::Verifying: return "verifying";
        case ProgressPhase::Extracting: return "extracting";
        case ProgressPhase::WaitingForAdmin: return "waitingForAdmin";
        case ProgressPhase::Installing: return "installing";
        case ProgressPhase::Removing: return "removing";
    }
    return "preparing";
}

}  // namespace qsp
