// READ: takes the request body (once) or the request header lines into a filter
// variable or a file. The body is bounded by `limitBody`; a larger Content-Length
// halts the transaction as a body-limit breach.
//
// `readCommand` (declared in commands/commands.h) is called by the dispatcher on the
// transaction's own Response thread; no lock is taken.
#pragma once

#include "commands/commands.h"

inline constexpr int kReadBlock = 2048; // bytes per block when READ writes a file
