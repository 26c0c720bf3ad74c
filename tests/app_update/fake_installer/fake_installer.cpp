// A stand-in for an update installer, started by the self-update tests: it
// writes the path it was started as and each of its arguments, one a line,
// into the file that QSP_FAKE_INSTALLER_MARKER names, and ends.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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
    return ec ? 4 : 0;
}
