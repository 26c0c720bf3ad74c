// The settings and preference commands.
#pragma once

#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "platform/unicode.hpp"  // is_unicode_blank
#include "state/records.hpp"
#include "state/settings.hpp"

namespace qsp {

// Each setter loads settings.json, changes one member and saves the whole
// file, under the settings lock so that setters running at the same time do
// not undo each other's change. A failing load or save throws Error and
// nothing is written.

// A url that is empty or only Unicode white space clears the address;
// anything else is stored exactly as sent.
void set_catalog_url(const OptString& url);
void set_channel(Channel channel);
void set_developer_mode(bool enabled);
// Gives the window the theme only after the save succeeded.
void set_theme(Shell& shell, Theme theme);

// theme and developerMode from settings.json, or "system" and false when it
// cannot be read; developerModeLocked is always false. Never fails.
Preferences preferences();

}  // namespace qsp
