// Checking a filter without running it (the CHECK start-up word): the interpreter
// reads and tokenises the filter's source, which finds every syntax error (an
// unmatched comment or quote, an incomplete DO or IF, a bad expression) wherever it
// stands in the file, and runs no clause of it.
//
// Main thread only, before any thread that runs filters exists.
#pragma once

// Reads the filter at `path` and has the interpreter tokenise it without running it.
// Returns 0 when it is well formed, -3 when the file cannot be read, the negated
// Rexx error number for a syntax error, or a positive code when the interpreter
// refused to start. On a syntax error the interpreter itself writes the
// error, with its line number, to standard error ("Error 6 running "...", line 3:
// Unmatched "/*" or quote").
[[nodiscard]] int tokeniseFilterFile(const char *path) noexcept;
