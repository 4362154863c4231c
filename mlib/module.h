// The module's identity, from the path of the program it runs in (a library takes its host
// program's): the folder and the name without ".exe". Set once when the library starts.
#pragma once

#include "mlib/mstring.h"

// Sets the module folder (the path up to its last "/", or else "\", "./" when it has neither)
// and the name (the rest, without a trailing ".exe" in any case). -4 when the folder is longer
// than 256 or the name longer than 64 characters.
StatusCode SetModulePath(const char* programPath);

const TConstString& GetModuleFolder();
const TConstString& GetModuleName();
