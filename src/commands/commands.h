// The filter's commands: `dispatchCommand` and one handler per command word.
//
// Every handler runs on the Response thread of its transaction and receives the
// dispatcher's private copy of the operand text (at most 1000 characters), which it
// may consume with nextWord. It returns 0 when done, a positive code when the command
// was refused (the filter sees ERROR) or a negative code when the transaction failed
// (the filter sees FAILURE).
#pragma once

struct TRANSDATA;

// Runs one command string for transaction t and returns its return code.
[[nodiscard]] int dispatchCommand(TRANSDATA *t, const char *text) noexcept;

// Handlers (operand text changed in place).
int commandFile(TRANSDATA *t, char *operands) noexcept;                    // FILE
int commandHeader(TRANSDATA *t, char *operands) noexcept;                  // HEADER
int commandVar(TRANSDATA *t, char *operands) noexcept;                     // VAR
int commandString(TRANSDATA *t, char *operands) noexcept;                  // STRING
int commandQuery(TRANSDATA *t, const char *word, char *operands) noexcept; // QUERY, EXTRACT
int commandSet(TRANSDATA *t, char *operands) noexcept;                     // SET
int commandRead(TRANSDATA *t, char *operands) noexcept;                    // READ
int commandSend(TRANSDATA *t, char *operands) noexcept;                    // SEND
int commandResponse(TRANSDATA *t, char *operands) noexcept;                // RESPONSE
int commandControl(TRANSDATA *t, char *operands) noexcept;                 // CONTROL
int commandClose(TRANSDATA *t, char *operands) noexcept;                   // CLOSE
int commandTest(TRANSDATA *t, char *operands) noexcept;                    // TEST
int commandNodata(TRANSDATA *t, char *operands) noexcept;                  // NODATA
int commandWait(TRANSDATA *t, char *operands) noexcept;                    // WAIT
int commandAudit(TRANSDATA *t, char *operands) noexcept;                   // AUDIT
