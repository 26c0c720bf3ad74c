// Catalog addresses: a document's address and a reference in it (iconUrl,
// manifestUrl, downloadUrl, releaseNotesUrl), resolved by both path rules.
// Input: one byte choosing the rules, then base and reference split at the
// first newline. Checks, besides no crash, no undefined behaviour and no
// leak:
//   - resolving never throws, and the result ends with the reference
//     (nothing of the reference is lost or changed);
//   - web, file:// and absolute references come back unchanged;
//   - a relative reference against a web base stays on that base's site;
//   - the origin check refuses exactly the local results of web documents,
//     with its one message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "catalog/addresses.hpp"

namespace {

using namespace qsp;

[[noreturn]] void fail(const char* what, std::string_view base, std::string_view reference, std::string_view out) {
    std::fprintf(stderr, "%s\nbase: %.*s\nreference: %.*s\nresult: %.*s\n", what, static_cast<int>(base.size()),
                 base.data(), static_cast<int>(reference.size()), reference.data(), static_cast<int>(out.size()),
                 out.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const PathRules rules = (data[0] & 1) ? PathRules::Windows : PathRules::Posix;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t newline = input.find('\n');
    const std::string_view base = input.substr(0, newline);
    const std::string_view reference =
        newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

    std::string out;
    try {
        out = resolve_url(base, reference, rules);
    } catch (...) {
        fail("resolve_url threw", base, reference, out);
    }
    if (!out.ends_with(reference)) fail("the reference is not the end of the result", base, reference, out);
    if ((is_web_address(reference) || reference.starts_with("file://")) && out != reference)
        fail("a web or file:// reference changed", base, reference, out);
    if (is_web_address(base) && !is_web_address(reference) && !reference.starts_with("file://") && out != reference &&
        !out.starts_with(base.substr(0, base.rfind('/') + 1)))
        fail("a relative reference left the web base's site", base, reference, out);

    const bool refused_expected = is_web_address(base) && is_local_address(out);
    try {
        check_reference_origin(base, out);
        if (refused_expected) fail("a local reference of a web document passed", base, reference, out);
    } catch (const Error& e) {
        if (!refused_expected) fail("the origin check refused a permitted reference", base, reference, out);
        if (e.message() != out + " names a local file, which a catalog on the web may not do" || e.cause() != nullptr)
            fail("the origin check's message differs", base, reference, e.message());
    }
    (void)local_address_path(out);
    return 0;
}
