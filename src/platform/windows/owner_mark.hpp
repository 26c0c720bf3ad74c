// Owner marks on Windows, beyond what platform/files.hpp offers every
// system: a process that shares a marked folder with its owner.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/files.hpp"

namespace qsp::win {

// Writes into the held mark the process that works in its folder (its id and
// the time it was created): from then on no sweep takes the folder while
// that process runs, even once the mark's owner has gone. Windows starts an
// installer through the shell, elevated where it asks for it, so it cannot
// inherit the mark's handle as a Linux child inherits its lock. Best effort:
// a mark not held, or one that cannot be written, stays as it is.
void share_owner_mark(const files::OwnerMark& mark, HANDLE process) noexcept;

}  // namespace qsp::win
