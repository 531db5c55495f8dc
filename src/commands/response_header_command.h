// RESPONSE and HEADER: the filter's wishes for the HTTP response header. RESPONSE
// replaces the status line; HEADER ADD appends a header line, HEADER DROP removes an
// added line with its continuation lines, and HEADER NOAUTO suppresses the server's
// automatic lines. Both only record into the transaction; the header is built when
// the first data goes out. On a Gopher server both check their operands and record
// nothing.
//
// `responseCommand` and `headerCommand` (declared in commands/commands.h) are called
// by the dispatcher on the transaction's own Response thread; no lock is taken.
#pragma once

#include "commands/commands.h"

inline constexpr int kStatusLineMax = 100; // longest status line RESPONSE keeps
