// Which families of a font stack the web view can draw with, asked of
// fontconfig: the system's own configuration, and one of the test's with
// aliases of each binding on top of it.
#include <gtest/gtest.h>

#include <fontconfig/fontconfig.h>

#include <string>

#include "platform/unicode.hpp"
#include "shell/gtk/font_families.hpp"

namespace qsp::gtk {
namespace {

FontStackFamily named(const std::string& name, bool quoted = true) {
    return {quoted ? "\"" + name + "\"" : name, name, quoted};
}

// A family of some font installed on this system.
std::string installed_family() {
    FcPattern* all = FcPatternCreate();
    FcObjectSet* fields = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* fonts = FcFontList(nullptr, all, fields);
    std::string family;
    FcChar8* name;
    if (fonts && fonts->nfont > 0 && FcPatternGetString(fonts->fonts[0], FC_FAMILY, 0, &name) == FcResultMatch) {
        family = reinterpret_cast<const char*>(name);
    }
    if (fonts) FcFontSetDestroy(fonts);
    FcObjectSetDestroy(fields);
    FcPatternDestroy(all);
    return family;
}

TEST(FontFamilies, InstalledAndGenericFamiliesAreUsableOthersNot) {
    const std::string family = installed_family();
    ASSERT_FALSE(family.empty()) << "no font is installed";
    EXPECT_TRUE(web_view_can_use_family(named(family)));
    EXPECT_TRUE(web_view_can_use_family(named(ascii_lower(family))));
    for (const char* generic : {"sans-serif", "serif", "monospace", "cursive", "fantasy", "-webkit-body"}) {
        SCOPED_TRACE(generic);
        EXPECT_TRUE(web_view_can_use_family(named(generic, false)));
    }
    // Names of other systems' fonts, and none at all.
    for (const char* absent : {"-apple-system", "BlinkMacSystemFont", "Qsp No Such Family", "Контраст Несуществующий",
                               "存在しない書体", "😀 Nothing"}) {
        SCOPED_TRACE(absent);
        EXPECT_FALSE(web_view_can_use_family(named(absent, false)));
        EXPECT_FALSE(web_view_can_use_family(named(absent)));
    }
    // A name that could not be read is never turned down.
    EXPECT_TRUE(web_view_can_use_family(FontStackFamily{"\\41", "", false}));
}

TEST(FontFamilies, AliasesCountByTheirBinding) {
    const std::string family = installed_family();
    ASSERT_FALSE(family.empty()) << "no font is installed";
    // The system's configuration, and aliases of each kind to an installed
    // family: bound strongly, preferred before the name (the web view then
    // takes the installed family as the name), and added after it as a
    // default (bound weakly: the web view moves on).
    const std::string xml = R"(<?xml version="1.0"?><!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
        <fontconfig>
          <include ignore_missing="yes">/etc/fonts/fonts.conf</include>
          <alias binding="same"><family>Qsp Strong Alias</family><accept><family>)" +
                            family + R"(</family></accept></alias>
          <alias><family>Qsp Preferred Alias</family><prefer><family>)" +
                            family + R"(</family></prefer></alias>
          <alias><family>Qsp Default Alias</family><default><family>)" +
                            family + R"(</family></default></alias>
        </fontconfig>)";
    FcConfig* config = FcConfigCreate();
    ASSERT_TRUE(FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(xml.c_str()), FcTrue));
    ASSERT_TRUE(FcConfigBuildFonts(config));

    EXPECT_TRUE(web_view_can_use_family(named(family), config));
    EXPECT_TRUE(web_view_can_use_family(named("Qsp Strong Alias"), config));
    EXPECT_TRUE(web_view_can_use_family(named("Qsp Preferred Alias"), config));
    EXPECT_FALSE(web_view_can_use_family(named("Qsp Default Alias"), config));
    EXPECT_FALSE(web_view_can_use_family(named("Qsp No Such Family"), config));
    // The system's own configuration knows none of the aliases.
    EXPECT_FALSE(web_view_can_use_family(named("Qsp Strong Alias")));
    FcConfigDestroy(config);
}

}  // namespace
}  // namespace qsp::gtk
