/*
 * Checks the operands of RESPONSE and HEADER and records them on the transaction: the status line
 * as a heap copy in `statusLine`, and added lines in the doubly linked list between `addFirst` and
 * `addLast`. Each command refuses once `responseStarted` is set, then checks its text, and only
 * after that returns early outside HTTP mode, so bad operands are reported in every mode.
 */
#include "commands/response_header_command.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "audit/audit_file.h"
#include "commands/command_words.h"
#include "core/codes.h"
#include "core/helpers.h"
#include "core/server_state.h"
#include "net/transaction.h"
#include "net/transdata.h"

namespace {

// Skips spaces only; a tab stops it.
const char *skipBlanks(const char *text) noexcept {
  while (*text == ' ')
    ++text;
  return text;
}

// A header text that holds a line break would end the line early and let the rest
// be read as further header lines or as the body, so such text is refused.
bool hasLineBreak(const char *text) noexcept {
  return std::strpbrk(text, "\r\n") != nullptr;
}

// Unlinks `line` from the transaction's added-lines list and frees it.
void dropAddedLine(TRANSDATA *t, HeaderLine *line) noexcept {
  // `line` must be on the added list; the head or tail pointer moves when it sits at either end.
  if (line->prev != nullptr)
    line->prev->next = line->next;
  else
    t->addFirst = line->next;
  if (line->next != nullptr)
    line->next->prev = line->prev;
  else
    t->addLast = line->prev;
  std::free(line);
}

// HEADER DROP name: removes the first added line that begins with the name (colon
// included, case ignored) and the continuation lines that follow it.
int headerDrop(TRANSDATA *t, CommandWords &words) noexcept {
  const CommandWord name = words.next();
  // Requiring the colon makes the prefix match exact on the field name: 'Host:' cannot match a
  // 'Hostname:' line.
  if (name.empty() || name.view().back() != ':') {
    reportError(t, "'HEADER DROP %s' does not end with a ':'", name.c_str());
    return cmd_rc::kBadValue;
  }
  if (!words.restIsBlank()) {
    reportError(t, "'HEADER DROP %s' is followed by junk", name.c_str());
    return cmd_rc::kJunk;
  }
  if (state.httpMode == 0)
    return cmd_rc::kDone;
  HeaderLine *line = t->addFirst;
  // Compares only the name's length, ignoring case, so 'content-type:' matches 'Content-Type:
  // text/html'.
  while (line != nullptr && strncasecmp(line->text, name.c_str(), name.size()) != 0)
    line = line->next;
  if (line == nullptr) {
    reportError(t, "'HEADER DROP %s' did not find header", name.c_str());
    return cmd_rc::kNoSuchHeader;
  }
  HeaderLine *next = line->next;
  dropAddedLine(t, line);
  // Only lines that begin with a tab count as continuations and are dropped with the line.
  while (next != nullptr && next->text[0] == '\t') {
    HeaderLine *following = next->next;
    dropAddedLine(t, next);
    next = following;
  }
  return cmd_rc::kDone;
}

// HEADER ADD line: appends the line, exactly as given, to the added lines.
int headerAdd(TRANSDATA *t, std::string_view rest) noexcept {
  const CommandText line(rest);
  if (hasLineBreak(line.c_str())) {
    reportError(t, "Line for HEADER ADD holds a line break");
    return cmd_rc::kBadValue;
  }
  if (state.httpMode == 0)
    return cmd_rc::kDone;
  HeaderLine *added = newHeaderLine(line.c_str(), static_cast<int>(line.size()));
  if (added == nullptr) {
    reportError(t, "Out of memory for header");
    return cmd_rc::kNoMemory;
  }
  appendHeaderLine(t->addFirst, t->addLast, added);
  return cmd_rc::kDone;
}

} // namespace

int responseCommand(TRANSDATA *t, std::string_view operands) noexcept {
  if (t->responseStarted != 0) {
    reportError(t, "RESPONSE is not allowed after data sent");
    return cmd_rc::kAfterData;
  }
  // For blank operands find_first_not_of gives npos; min clamps it to the size so the substring is
  // empty, and the kept value is cut to kStatusLineMax characters.
  const std::size_t start = std::min(operands.find_first_not_of(' '), operands.size());
  const CommandText valueText(operands.substr(start, kStatusLineMax));
  const char *value = valueText.c_str();
  if (std::strncmp(value, "HTTP/", 5) != 0) {
    reportError(t, "Response value does not start with 'HTTP/'");
    return cmd_rc::kBadValue;
  }
  // The code starts after the first run of blanks; with no blank it points at the terminator and
  // fails the digit test. 'HTTP/1.1  404 Not Found' passes; 'HTTP/1.1 404' fails because code[3]
  // is the terminator.
  const char *code = std::strchr(value, ' ');
  code = skipBlanks(code != nullptr ? code : value + std::strlen(value));
  const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  if (!digit(code[0]) || !digit(code[1]) || !digit(code[2]) || code[3] != ' ') {
    reportError(t, "Response value does not include 3-digit code at '%s'", code);
    return cmd_rc::kBadValue;
  }
  if (hasLineBreak(value)) {
    reportError(t, "Response value holds a line break");
    return cmd_rc::kBadValue;
  }
  if (state.httpMode == 0)
    return cmd_rc::kDone;
  // The old line is freed only after the copy succeeds, so running out of memory keeps the
  // previous status line.
  char *copy = strdup(value);
  if (copy == nullptr) {
    reportError(t, "Out of memory for response");
    return cmd_rc::kNoMemory;
  }
  std::free(t->statusLine);
  t->statusLine = copy;
  return cmd_rc::kDone;
}

int headerCommand(TRANSDATA *t, std::string_view operands) noexcept {
  if (t->responseStarted != 0) {
    reportError(t, "HEADER is not allowed after data sent");
    return cmd_rc::kAfterData;
  }
  CommandWords words(operands);
  CommandWord word = words.nextUpper();
  const bool noAuto = word.is("NOAUTO");
  // NOAUTO is recorded at once and stays even if the next word is refused; 'HEADER NOAUTO' alone
  // succeeds.
  if (noAuto) {
    t->noAutoHeader = 1;
    word = words.nextUpper();
  }
  if (!word.is("ADD") && !word.is("DROP")) {
    if (word.empty()) {
      if (noAuto)
        return cmd_rc::kDone;
      reportError(t, "HEADER has no keywords");
      return cmd_rc::kNoKeyword;
    }
    reportError(t, "Invalid HEADER keyword '%s'", word.c_str());
    return cmd_rc::kBadKeyword;
  }
  if (words.restIsBlank()) {
    reportError(t, "No data for HEADER %s", word.c_str());
    return cmd_rc::kBadValue;
  }
  if (word.is("DROP"))
    return headerDrop(t, words);
  const std::string_view rest = words.rest();
  // Leading spaces are dropped; everything after them, trailing blanks included, becomes the added
  // line.
  return headerAdd(t, rest.substr(rest.find_first_not_of(' ')));
}
