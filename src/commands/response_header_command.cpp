#include "commands/response_header_command.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "audit/audit_file.h"
#include "core/helpers.h"
#include "core/server_state.h"
#include "net/transaction.h"
#include "net/transdata.h"

namespace {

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

int headerDrop(TRANSDATA *t, char *rest) noexcept {
  char name[kWordMax + 1];
  nextWord(rest, name);
  const size_t length = std::strlen(name);
  if (length == 0 || name[length - 1] != ':') {
    reportError(t, "'HEADER DROP %s' does not end with a ':'", name);
    return 23;
  }
  if (!isBlank(rest)) {
    reportError(t, "'HEADER DROP %s' is followed by junk", name);
    return 24;
  }
  if (state.httpMode == 0)
    return 0;
  HeaderLine *line = t->addFirst;
  while (line != nullptr && strncasecmp(line->text, name, length) != 0)
    line = line->next;
  if (line == nullptr) {
    reportError(t, "'HEADER DROP %s' did not find header", name);
    return 25;
  }
  HeaderLine *next = line->next;
  dropAddedLine(t, line);
  while (next != nullptr && next->text[0] == '\t') {
    HeaderLine *following = next->next;
    dropAddedLine(t, next);
    next = following;
  }
  return 0;
}

} // namespace

int responseCommand(TRANSDATA *t, char *operands) noexcept {
  if (t->responseStarted != 0) {
    reportError(t, "RESPONSE is not allowed after data sent");
    return 12;
  }
  char value[kStatusLineMax + 1];
  std::strncpy(value, skipBlanks(operands), kStatusLineMax);
  value[kStatusLineMax] = '\0';
  if (std::strncmp(value, "HTTP/", 5) != 0) {
    reportError(t, "Response value does not start with 'HTTP/'");
    return 23;
  }
  const char *code = std::strchr(value, ' ');
  code = skipBlanks(code != nullptr ? code : value + std::strlen(value));
  const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  if (!digit(code[0]) || !digit(code[1]) || !digit(code[2]) || code[3] != ' ') {
    reportError(t, "Response value does not include 3-digit code at '%s'", code);
    return 23;
  }
  if (hasLineBreak(value)) {
    reportError(t, "Response value holds a line break");
    return 23;
  }
  if (state.httpMode == 0)
    return 0;
  char *copy = strdup(value);
  if (copy == nullptr) {
    reportError(t, "Out of memory for response");
    return -5;
  }
  std::free(t->statusLine);
  t->statusLine = copy;
  return 0;
}

int headerCommand(TRANSDATA *t, char *operands) noexcept {
  if (t->responseStarted != 0) {
    reportError(t, "HEADER is not allowed after data sent");
    return 12;
  }
  char word[kWordMax + 1];
  nextWord(operands, word);
  upperCase(word);
  bool noAuto = false;
  if (std::strcmp(word, "NOAUTO") == 0) {
    t->noAutoHeader = 1;
    noAuto = true;
    nextWord(operands, word);
    upperCase(word);
  }
  const bool add = std::strcmp(word, "ADD") == 0;
  if (!add && std::strcmp(word, "DROP") != 0) {
    if (word[0] == '\0') {
      if (noAuto)
        return 0;
      reportError(t, "HEADER has no keywords");
      return 21;
    }
    reportError(t, "Invalid HEADER keyword '%s'", word);
    return 22;
  }
  char *rest = operands;
  while (*rest == ' ')
    ++rest;
  if (*rest == '\0') {
    reportError(t, "No data for HEADER %s", word);
    return 23;
  }
  if (!add)
    return headerDrop(t, rest);
  if (hasLineBreak(rest)) {
    reportError(t, "Line for HEADER ADD holds a line break");
    return 23;
  }
  if (state.httpMode == 0)
    return 0;
  HeaderLine *line = newHeaderLine(rest, static_cast<int>(std::strlen(rest)));
  if (line == nullptr) {
    reportError(t, "Out of memory for header");
    return -5;
  }
  appendHeaderLine(t->addFirst, t->addLast, line);
  return 0;
}
