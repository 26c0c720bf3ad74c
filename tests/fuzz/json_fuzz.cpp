// The strict document reader with every record it reads. For each input and
// each record: no crash, no undefined behaviour, no leak; a rejection is a
// JsonError with one of the reader's own messages and a position inside the
// text; an accepted record written back as JSON reads again as the same
// record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "state/json.hpp"

namespace {

using namespace qsp;

using fuzz::fail;

// Messages that are fixed are matched whole. The messages that name a field, a variant, a type or
// a length are matched by their opening only, because their ending depends on the input.
bool known_message(std::string_view m) {
    return fuzz::one_of(m,
                        {
                            "EOF while parsing a list",
                            "EOF while parsing an object",
                            "EOF while parsing a string",
                            "EOF while parsing a value",
                            "expected `:`",
                            "expected `,` or `]`",
                            "expected `,` or `}`",
                            "expected ident",
                            "expected value",
                            "invalid escape",
                            "invalid number",
                            "number out of range",
                            "invalid unicode code point",
                            "control character (\\u0000-\\u001F) found while parsing a string",
                            "key must be a string",
                            "lone leading surrogate in hex escape",
                            "unexpected end of hex escape",
                            "trailing comma",
                            "trailing characters",
                            "recursion limit exceeded",
                        },
                        {
                            "missing field `",
                            "duplicate field `",
                            "unknown variant `",
                            "invalid type: ",
                            "invalid value: ",
                            "invalid length ",
                        });
}

void check_error(const JsonError& e, std::string_view text) {
    if (!known_message(e.reader_message())) fail("unknown reader message", text, e.reader_message());
    // The column may equal the text's length, which covers an end-of-input error just after the
    // last byte. Only the line is checked against a lower bound.
    if (e.line() < 1 || e.column() > text.size()) fail("position outside the text", text, e.what());
    std::string expected =
        e.reader_message() + " at line " + std::to_string(e.line()) + " column " + std::to_string(e.column());
    if (e.message() != expected) fail("message and position disagree", text, e.message());
}

// Reads the text as one record; when accepted, writes the record (both
// forms) and reads it again: the result must be the same record.
template <class Record, class Parse, class Write>
void round_trip(std::string_view text, Parse parse, Write write) {
    // Each record type must be default-constructible and assignable, since the parsed value is
    // assigned here after the record is built.
    Record first;
    try {
        first = parse(text);
    } catch (const JsonError& e) {
        // A rejected text has no record to write back, so only the error is checked.
        check_error(e, text);
        return;
    }
    // The record is written and read again once in each form, with the writer called anew on every
    // pass.
    for (bool pretty : {true, false}) {
        Json value = write(first);
        std::string again = pretty ? to_pretty_json(value) : to_compact_json(value);
        try {
            // The comparison uses the record's own equality. A rejection of the rewritten text is
            // a failure here, not a refusal, because the reader itself produced the record.
            if (!(parse(again) == first)) fail("written record reads back differently", text, again);
        } catch (const JsonError& e) {
            fail("written record does not read back", text, again + "\n" + e.what());
        }
    }
}

// This wraps the Json conversion of each record type as a plain function, so it can be passed to
// round_trip like index_json.
template <class T>
Json as_json(const T& v) {
    return Json(v);
}

// The index is built by hand. A missing generatedAt is written as null, so the second read finds
// it absent again.
Json index_json(const PluginCatalogIndex& index) {
    Json doc = Json::object();
    doc["generatedAt"] = index.generatedAt ? Json(*index.generatedAt) : Json(nullptr);
    Json plugins = Json::array();
    for (const CatalogEntry& e : index.plugins) plugins.push_back(Json(e));
    doc["plugins"] = plugins;
    return doc;
}

}  // namespace

// The same bytes are tried as each of the seven record kinds in turn, and most inputs end as a
// checked rejection for most of them.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    round_trip<Settings>(text, parse_settings, as_json<Settings>);
    round_trip<ManagedInstallState>(text, parse_install_state, as_json<ManagedInstallState>);
    round_trip<BundleInstallStamp>(text, parse_install_marker, as_json<BundleInstallStamp>);
    round_trip<ActivityLogFile>(text, parse_activity_log, as_json<ActivityLogFile>);
    round_trip<CatalogCacheFile>(text, parse_catalog_cache, as_json<CatalogCacheFile>);
    round_trip<PluginCatalogIndex>(text, parse_catalog_index, index_json);
    round_trip<PluginManifest>(text, parse_plugin_manifest, as_json<PluginManifest>);
    return 0;
}
