// Connects the commands to the filter interface below them: the filter's commands go
// to `dispatchCommand` and its EXTRACT() function to `extractItem`.
//
// main calls `installFilterCommands` once at start-up, before the first filter runs.
#pragma once

void installFilterCommands() noexcept;
