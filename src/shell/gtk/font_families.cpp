#include "shell/gtk/font_families.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unicode.hpp"

namespace qsp::gtk {
namespace {

struct PatternFree {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
using Pattern = std::unique_ptr<FcPattern, PatternFree>;

// The generic families that the web view hands to fontconfig as they are
// and always takes.
bool is_generic(const FontStackFamily& family) {
    if (family.quoted) return false;
    for (std::string_view generic : {"serif", "sans-serif", "sans", "monospace", "cursive", "fantasy"}) {
        if (equals_ascii_nocase(family.name, generic)) return true;
    }
    return family.name.rfind("-webkit-", 0) == 0;
}

// The pattern for a family name after the configuration's substitutions,
// as the web view prepares it before matching.
Pattern configured(FcConfig* config, const std::string& name) {
    Pattern p(FcPatternCreate());
    if (!p || !FcPatternAddString(p.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()))) return nullptr;
    FcPatternAddBool(p.get(), FC_SCALABLE, FcTrue);
    if (!FcConfigSubstitute(config, p.get(), FcMatchPattern)) return nullptr;
    FcDefaultSubstitute(p.get());
    return p;
}

// The first family of a configured pattern, and every family up to the
// last one that is not bound weakly: what the configuration makes of the
// name, and its strong aliases.
void add_name_and_strong_aliases(const FcPattern* p, std::vector<std::string>& out) {
    FcValue value;
    FcValueBinding binding;
    int last_strong = 0;
    for (int i = 0; FcPatternGetWithBinding(p, FC_FAMILY, i, &value, &binding) == FcResultMatch; ++i) {
        if (binding != FcValueBindingWeak) last_strong = i;
    }
    for (int i = 0; i <= last_strong && FcPatternGetWithBinding(p, FC_FAMILY, i, &value, &binding) == FcResultMatch;
         ++i) {
        if (value.type == FcTypeString) out.emplace_back(reinterpret_cast<const char*>(value.u.s));
    }
}

bool installed(FcConfig* config, const std::string& family) {
    Pattern p(FcPatternCreate());
    if (!p || !FcPatternAddString(p.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()))) return true;
    FcObjectSet* fields = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* fonts = fields ? FcFontList(config, p.get(), fields) : nullptr;
    const bool any = fonts == nullptr || fonts->nfont > 0;
    if (fonts) FcFontSetDestroy(fonts);
    if (fields) FcObjectSetDestroy(fields);
    return any;
}

}  // namespace

bool web_view_can_use_family(const FontStackFamily& family, FcConfig* config) {
    if (family.name.empty() || is_generic(family)) return true;
    Pattern p = configured(config, family.name);
    if (!p) return true;

    std::vector<std::string> names;  // the name as configured, then its strong aliases
    add_name_and_strong_aliases(p.get(), names);
    if (names.empty()) return true;
    if (names.front() != family.name) {
        if (Pattern again = configured(config, names.front())) add_name_and_strong_aliases(again.get(), names);
    }
    names.push_back(family.name);

    FcResult result;
    Pattern match(FcFontMatch(config, p.get(), &result));
    FcChar8* matched;
    for (int i = 0; match && FcPatternGetString(match.get(), FC_FAMILY, i, &matched) == FcResultMatch; ++i) {
        for (const std::string& name : names) {
            if (equals_ascii_nocase(reinterpret_cast<const char*>(matched), name)) return true;
        }
    }
    for (const std::string& name : names) {
        if (installed(config, name)) return true;
    }
    return false;
}

}  // namespace qsp::gtk
