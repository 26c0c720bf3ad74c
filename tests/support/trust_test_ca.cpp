// Linked into the test programs that make HTTPS requests (and into the
// headless driver and the window program's test build): trusted roots come
// from the file that QSP_TEST_CA_FILE names, read at every request, so a
// test can set it just before it calls. The shipped program has no such hook.
#include <cstdlib>
#include <filesystem>

#include "net/http_client.hpp"

namespace {

const bool g_installed = [] {
    qsp::set_default_ca_file_source([]() -> std::filesystem::path {
        const char* v = std::getenv("QSP_TEST_CA_FILE");
        return (v != nullptr && *v != '\0') ? std::filesystem::path(v) : std::filesystem::path();
    });
    return true;
}();

}  // namespace
