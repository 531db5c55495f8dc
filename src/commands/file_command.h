// FILE: sends a file, optionally preceded by a response header, and completes the
// transaction. Honours If-Modified-Since with a "304 Not Modified" answer, drops a
// final end-of-file byte (0x1A) in text mode, can delete the file after sending it
// (ERASE) and feeds the file command cache. Large files are streamed in blocks.
//
// `fileCommand` (declared in commands/commands.h) is called by the dispatcher on the
// transaction's Response thread, for a filter's command or for a replayed cached one.
#pragma once

#include <string_view>

#include "commands/commands.h"

// True when `name` holds ".." immediately followed by '/' or '\' (an upward
// reference, refused by FILE and by READ ... FILE). A name ending in ".." passes.
[[nodiscard]] bool hasUpwardReference(std::string_view name) noexcept;
