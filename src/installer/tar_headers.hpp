// The name and link target of one tar entry, read by our own code from the
// entry's header blocks exactly as stored (the archive reader would turn
// them into the locale's text and compose decomposed characters); the
// archive reader still decides the entry's type and reads its data
// (unpack.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qsp {

struct TarEntryText {
    std::string name;           // the name's bytes
    bool name_is_utf8 = false;  // it came from a pax record, which states UTF-8 (unless "hdrcharset=BINARY")
    std::string link;           // a link's target, the same way ("" when none)
    bool link_is_utf8 = false;
};

// The name and link target that the header blocks of one entry give: the
// extension headers that come first (pax "x" records, GNU long names "L"
// and "K"; "g", "A" and "V" headers are passed over), then the entry's own
// header. As the archive reader takes them, the first extension header that
// gives a name or target decides it: a pax "GNU.sparse.name" record before
// "path" (the last one of each), then a long name; a pax header whose
// records are malformed gives nothing. Without one, the entry header's own
// field: a POSIX ustar header's prefix, "/" and name, a GNU or older
// header's name. Every text ends at its first NUL. None when the blocks
// hold no entry header.
std::optional<TarEntryText> read_tar_entry_text(std::string_view headers);

}  // namespace qsp
