#include "commands/var_string_send.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "audit/audit_file.h"
#include "core/helpers.h"
#include "core/server_state.h"
#include "net/net_io.h"
#include "net/response_header.h"
#include "net/transaction.h"
#include "net/transdata.h"
#include "rexx/filter.h"

namespace {

constexpr const char *kPageHead = "<!doctype html public \"-//IETF//DTD HTML 2.0//EN\">\r\n"
                                  "<html><head><title>Server response</title></head>\r\n"
                                  "<body><h2>Server response</h2><hr><p><pre>\r\n";
constexpr const char *kPageEnd = "</pre><hr></body></html>\r\n";
constexpr size_t kAuditTextMax = 100; // longest STRING text named in the C line

// A variable's value as the interpreter handed it out; released on every path.
class RexxValue {
public:
  RexxValue() = default;
  RexxValue(const RexxValue &) = delete;
  RexxValue &operator=(const RexxValue &) = delete;
  ~RexxValue() { release(); }
  void release() noexcept {
    freeRexxBuffer(data_);
    data_ = nullptr;
  }
  char **data() noexcept { return &data_; }
  size_t *length() noexcept { return &length_; }
  const char *bytes() const noexcept { return data_; }
  size_t size() const noexcept { return length_; }

private:
  char *data_ = nullptr;
  size_t length_ = 0;
};

// The keywords VAR and SEND share: BINARY, TEXT, AS name, TYPE type.
// Sends the header for a data command when the header rule holds; 0 when none is due.
int sendDataHeader(TRANSDATA *t, const DataOptions &options, int64_t length) noexcept {
  if (!dataHeaderDue(t, options.typeGiven))
    return 0;
  if (state.gmtSet != 0)
    t->expires = std::time(nullptr);
  return sendResponseHeader(t, options.type, t->sendActive != 0 ? -1 : length);
}

} // namespace

bool dataHeaderDue(const TRANSDATA *t, bool typeGiven) noexcept {
  return state.httpMode != 0 && (typeGiven || t->addFirst != nullptr) && t->fullRequest != 0 &&
         t->responseStarted == 0;
}

int sendServerResponse(TRANSDATA *t, const char *text) noexcept {
  t->textMode = 1;
  if (state.httpMode == 0 || t->sendActive != 0)
    return sendLine(t, text);
  if (state.gmtSet != 0)
    t->expires = std::time(nullptr);
  int rc = sendResponseHeader(t, "text/html", -1);
  if (rc != 0)
    return rc;
  if (t->noBody != 0)
    return 0;
  // The page goes out in one send when it fits (a command text always does).
  char page[2048];
  const size_t textLength = std::strlen(text);
  const bool hasLineEnd =
      textLength >= 2 && text[textLength - 2] == '\r' && text[textLength - 1] == '\n';
  int length =
      snprintf(page, sizeof page, "%s%s%s%s", kPageHead, text, hasLineEnd ? "" : "\r\n", kPageEnd);
  if (length > 0 && static_cast<size_t>(length) < sizeof page)
    return netWrite(t, page, static_cast<size_t>(length));
  rc = sendLine(t, kPageHead);
  if (rc == 0)
    rc = sendLine(t, text);
  if (rc == 0)
    rc = sendLine(t, kPageEnd);
  return rc;
}

int takeDataKeyword(TRANSDATA *t, const char *command, const char *word, char *operands,
                    DataOptions &options, unsigned rules) noexcept {
  if (std::strcmp(word, "BINARY") == 0) {
    t->textMode = 0;
    options.binary = true;
    return 0;
  }
  if (std::strcmp(word, "TEXT") == 0) {
    t->textMode = 1;
    options.text = true;
    return 0;
  }
  if (std::strcmp(word, "AS") == 0 && (rules & kAllowAs) != 0) {
    if (options.asGiven) {
      reportError(t, "%s has AS keyword twice", command);
      return 22;
    }
    if ((rules & kNoAsWhileSending) != 0 && t->sendActive != 0) {
      reportError(t, "AS on %s is not allowed after SEND command", command);
      return 22;
    }
    nextWord(operands, options.asName);
    if (isBlank(options.asName)) {
      reportError(t, "%s had AS without a name", command);
      return 23;
    }
    options.asGiven = true;
    return 0;
  }
  if (std::strcmp(word, "TYPE") != 0)
    return -1;
  if (state.httpMode == 0) {
    reportError(t, "TYPE on %s is only allowed if %s started with HTTP", command, kProgramName);
    return 22;
  }
  if ((rules & kNoTypeAfterData) != 0 && t->responseStarted != 0) {
    reportError(t, "TYPE on %s is not allowed after data sent", command);
    return 22;
  }
  if (options.typeGiven) {
    reportError(t, "%s has TYPE keyword twice", command);
    return 22;
  }
  nextLongWord(operands, options.type);
  if (isBlank(options.type)) {
    reportError(t, "%s had TYPE without a type", command);
    return 23;
  }
  options.typeGiven = true;
  return 0;
}

int varCommand(TRANSDATA *t, char *operands) noexcept {
  DataOptions options;
  char word[kWordMax + 1];
  for (;;) {
    nextWord(operands, word);
    upperCase(word);
    if (std::strcmp(word, "NAME") == 0)
      break;
    const int rc = takeDataKeyword(t, "VAR", word, operands, options,
                                   kAllowAs | kNoAsWhileSending | kNoTypeAfterData);
    if (rc > 0)
      return rc;
    if (rc == 0)
      continue;
    if (word[0] != '\0')
      reportError(t, "Unknown VAR keyword '%s'", word);
    else
      reportError(t, "NAME keyword missing on VAR");
    return 22;
  }

  char variable[kWordMax + 1];
  nextWord(operands, variable);
  if (isBlank(variable)) {
    reportError(t, "VAR had NAME without a name");
    return 23;
  }
  if (!isBlank(operands)) {
    reportError(t, "Junk '%s' on end of VAR", operands);
    return 24;
  }
  if (options.binary && options.text) {
    reportError(t, "Both BINARY and TEXT were specified on VAR");
    return 22;
  }

  RexxValue value;
  switch (fetchVariable(variable, value.data(), value.length())) {
  case 0:
    break;
  case 1:
    reportError(t, "No value found for VAR variable '%s'", variable);
    return 42;
  case -1:
    reportError(t, "'%s' is not a valid NAME for VAR", variable);
    return 40;
  case -2:
    reportError(t, "VAR was not called from filter");
    return 42;
  default:
    reportError(t, "VAR could not get the variable '%s'", variable);
    return 42;
  }

  int rc = sendDataHeader(t, options, static_cast<int64_t>(value.size()));
  if (rc < 0)
    return rc;
  if (t->noBody == 0) {
    rc = netWrite(t, value.bytes(), value.size());
    value.release();
    if (rc < 0)
      return rc;
  }
  value.release();
  if (t->sendActive != 0)
    return 0;
  return completeResponse(t, t->noBody != 0 ? "no body for variable" : "variable",
                          options.asGiven ? options.asName : variable, "");
}

int stringCommand(TRANSDATA *t, char *operands) noexcept {
  const int rc = sendServerResponse(t, operands);
  if (rc != 0)
    return rc;
  if (t->sendActive != 0)
    return 0;
  if (settings.auditComplete == 0)
    return completeResponse(t, "string", nullptr, nullptr);
  const char *suffix = "";
  if (std::strlen(operands) > kAuditTextMax) {
    operands[kAuditTextMax] = '\0';
    suffix = "...";
  }
  return completeResponse(t, "string", operands, suffix);
}

int sendCommand(TRANSDATA *t, char *operands) noexcept {
  char word[kWordMax + 1];
  nextWord(operands, word);
  upperCase(word);
  if (std::strcmp(word, "COMPLETE") == 0) {
    if (!isBlank(operands)) {
      reportError(t, "Junk '%s' on end of SEND COMPLETE", operands);
      return 24;
    }
    if (t->sendActive == 0) {
      reportError(t, "SEND COMPLETE must follow a valid SEND");
      return 22;
    }
    return completeResponse(t, "data", t->sendName, "");
  }
  if (t->responseStarted != 0) {
    reportError(t, "SEND without COMPLETE is not allowed after data sent");
    return 12;
  }

  DataOptions options;
  for (; word[0] != '\0'; nextWord(operands, word), upperCase(word)) {
    const int rc = takeDataKeyword(t, "SEND", word, operands, options, kAllowAs);
    if (rc > 0)
      return rc;
    if (rc < 0) {
      reportError(t, "Unknown SEND keyword '%s'", word);
      return 22;
    }
  }
  if (options.binary && options.text) {
    reportError(t, "Both BINARY and TEXT were specified on SEND");
    return 22;
  }
  if (options.asGiven) {
    char *name = strdup(options.asName);
    if (name == nullptr) {
      reportError(t, "Out of memory for SEND");
      return -5;
    }
    std::free(t->sendName);
    t->sendName = name;
  }
  if (dataHeaderDue(t, options.typeGiven)) {
    if (state.gmtSet != 0)
      t->expires = std::time(nullptr);
    const int rc = sendResponseHeader(t, options.type, -1);
    if (rc != 0)
      return rc;
  }
  t->sendActive = 1;
  return 0;
}
