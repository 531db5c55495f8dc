// The ten external functions a filter may call (DATADIR, GMTOFFSET, PACKUR, PACK64,
// REQFIELD, SERVER, SERVERNAME, CLIENTNAME, COMPLETED, EXTRACT), with the
// interpreter's external function signature.
//
// registerRexx registers them on each thread that runs a filter; the interpreter
// calls them on that thread, and they find their transaction through
// currentTransaction. A non-zero return makes the interpreter raise Rexx error 40.
#pragma once

#define INCL_REXXSAA
#include <rexxsaa.h>

// One entry of the function table: the Rexx name and the entry point.
struct ExternalFunction {
  const char *name;
  RexxFunctionHandler *entry;
};

// The functions in registration order.
inline constexpr int kExternalFunctionCount = 10;
extern const ExternalFunction kExternalFunctions[kExternalFunctionCount];

// The program's version text "Kestrum for Linux, version 2.40".
const char *versionText() noexcept;
