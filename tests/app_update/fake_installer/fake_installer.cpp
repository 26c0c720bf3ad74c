// A stand-in for an update installer, started by the self-update tests: it
// writes the path it was started as and each of its arguments, one a line,
// into the file that QSP_FAKE_INSTALLER_MARKER names, and ends; when
// QSP_FAKE_INSTALLER_HOLD names a file, it first waits (at most five
// minutes) while that file exists, as an installer at work would run on.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    const char* marker = std::getenv("QSP_FAKE_INSTALLER_MARKER");
    if (marker == nullptr || *marker == '\0') return 2;
    // Written beside the marker first, so that the test never reads half of it.
    const std::string partial = std::string(marker) + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        for (int i = 0; i < argc; ++i) out << argv[i] << '\n';
        if (!out) return 3;
    }
    std::error_code ec;
    std::filesystem::rename(partial, marker, ec);
    if (ec) return 4;
    const char* hold = std::getenv("QSP_FAKE_INSTALLER_HOLD");
    if (hold != nullptr && *hold != '\0') {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (std::filesystem::exists(hold, ec) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}
