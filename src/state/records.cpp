/*
 * Maps each enumeration in records.hpp to its word by indexing that enumeration's word table with
 * the enumerator's value. It maps an action word back to its PluginAction by searching the same
 * table, so the table order governs both directions.
 */
#include "state/records.hpp"

#include <cstddef>
#include <iterator>

namespace qsp {

namespace {

// The word of `v` in its table; the first word for a value outside it.
template <class E, std::size_t N>
const char* word_of(E v, const char* const (&words)[N]) {
    const auto k = static_cast<std::size_t>(v);
    // A value outside the table yields the first word rather than reading past the end; a
    // PackageType cast from 7, against a three-word table, gives "zip".
    return k < N ? words[k] : words[0];
}

}  // namespace

const char* to_word(Channel v) { return word_of(v, CHANNEL_WORDS); }
const char* to_word(PackageType v) { return word_of(v, PACKAGE_TYPE_WORDS); }
const char* to_word(ActivityOutcome v) { return word_of(v, ACTIVITY_OUTCOME_WORDS); }
const char* to_word(PluginState v) { return word_of(v, PLUGIN_STATE_WORDS); }
const char* to_word(VersionRelation v) { return word_of(v, VERSION_RELATION_WORDS); }
const char* to_word(ProgressPhase v) { return word_of(v, PROGRESS_PHASE_WORDS); }
const char* to_word(PluginAction v) { return word_of(v, PLUGIN_ACTION_WORDS); }

std::optional<PluginAction> parse_plugin_action(std::string_view word) {
    for (std::size_t k = 0; k < std::size(PLUGIN_ACTION_WORDS); ++k)
        if (word == PLUGIN_ACTION_WORDS[k]) return static_cast<PluginAction>(k);
    return std::nullopt;
}

}  // namespace qsp
