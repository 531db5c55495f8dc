// CONTROL and CLOSE: the operator's powers given to the filter (a statistics report,
// moving the audit file to the archive, resetting counters, echoing a text) and the
// request to shut the server down.
//
// `controlCommand` and `closeCommand` (declared in commands/commands.h) run on the
// Response thread of their transaction. The statistics report copies every value it
// shows under `stateLock` in one step, so it describes one moment; the name lookup
// and the text building happen outside the lock.
#pragma once

#include <cstddef>

struct TRANSDATA;

// Room for the whole statistics report.
inline constexpr std::size_t kStatisticsBufferSize = 2048;

// Builds the CONTROL STATISTICS report for transaction `t` into `buffer` (`size`
// bytes): lines separated by CR LF, no CR LF after the last. Returns the length of
// the text.
std::size_t buildStatistics(const TRANSDATA *t, char *buffer, std::size_t size) noexcept;
