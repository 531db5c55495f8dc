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
int fileCommand(TRANSDATA *t, char *operands) noexcept;                      // FILE
int headerCommand(TRANSDATA *t, char *operands) noexcept;                    // HEADER
int varCommand(TRANSDATA *t, char *operands) noexcept;                       // VAR
int stringCommand(TRANSDATA *t, char *operands) noexcept;                    // STRING
int extractCommand(TRANSDATA *t, const char *word, char *operands) noexcept; // QUERY, EXTRACT
int setCommand(TRANSDATA *t, char *operands) noexcept;                       // SET
int readCommand(TRANSDATA *t, char *operands) noexcept;                      // READ
int sendCommand(TRANSDATA *t, char *operands) noexcept;                      // SEND
int responseCommand(TRANSDATA *t, char *operands) noexcept;                  // RESPONSE
int controlCommand(TRANSDATA *t, char *operands) noexcept;                   // CONTROL
int closeCommand(TRANSDATA *t, char *operands) noexcept;                     // CLOSE
int testCommand(TRANSDATA *t, char *operands) noexcept;                      // TEST
int nodataCommand(TRANSDATA *t, char *operands) noexcept;                    // NODATA
int waitCommand(TRANSDATA *t, char *operands) noexcept;                      // WAIT
int auditCommand(TRANSDATA *t, char *operands) noexcept;                     // AUDIT
