// The filter's commands: `dispatchCommand` and one handler per command word.
//
// Every handler runs on the Response thread of its transaction and receives the
// operand text that follows the command word (at most kCommandMax characters), which
// it reads with `CommandWords` (commands/command_words.h). It returns cmd_rc::kDone,
// a positive code when the command was refused (the filter sees ERROR) or a negative
// code when the transaction failed (the filter sees FAILURE).
#pragma once

#include <string_view>

struct TRANSDATA;

// Runs one command string for transaction t and returns its return code.
[[nodiscard]] int dispatchCommand(TRANSDATA *t, const char *text) noexcept;

// Handlers, each given the operand text after its command word.
int fileCommand(TRANSDATA *t, std::string_view operands) noexcept;     // FILE
int headerCommand(TRANSDATA *t, std::string_view operands) noexcept;   // HEADER
int varCommand(TRANSDATA *t, std::string_view operands) noexcept;      // VAR
int stringCommand(TRANSDATA *t, std::string_view operands) noexcept;   // STRING
int setCommand(TRANSDATA *t, std::string_view operands) noexcept;      // SET
int readCommand(TRANSDATA *t, std::string_view operands) noexcept;     // READ
int sendCommand(TRANSDATA *t, std::string_view operands) noexcept;     // SEND
int responseCommand(TRANSDATA *t, std::string_view operands) noexcept; // RESPONSE
int controlCommand(TRANSDATA *t, std::string_view operands) noexcept;  // CONTROL
int closeCommand(TRANSDATA *t, std::string_view operands) noexcept;    // CLOSE
int testCommand(TRANSDATA *t, std::string_view operands) noexcept;     // TEST
int nodataCommand(TRANSDATA *t, std::string_view operands) noexcept;   // NODATA
int waitCommand(TRANSDATA *t, std::string_view operands) noexcept;     // WAIT
int auditCommand(TRANSDATA *t, std::string_view operands) noexcept;    // AUDIT
// QUERY and EXTRACT share one handler, which also receives the upper-cased command
// word.
int extractCommand(TRANSDATA *t, const char *word, std::string_view operands) noexcept;
