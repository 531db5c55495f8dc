/*
 * Carries out the VAR, STRING and SEND filter commands, along with the keyword and header rules
 * they share. VAR and SEND read their words through CommandWords and collect the shared keywords
 * (BINARY, TEXT, AS, TYPE) into a DataOptions through takeDataKeyword. On the first refusal they
 * report it and return its positive code. VAR then fetches the filter variable into a RexxValue,
 * sends a header when dataHeaderDue holds, writes the bytes and completes the response. STRING
 * sends its text as the server's own page. SEND only opens the response by setting sendActive, so
 * later data commands leave it open until SEND COMPLETE completes it under the name kept from AS.
 */
#include "commands/var_string_send.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "audit/audit_file.h"
#include "core/codes.h"
#include "core/helpers.h"
#include "core/server_state.h"
#include "net/net_io.h"
#include "net/response_header.h"
#include "net/transaction.h"
#include "net/transdata.h"
#include "rexx/filter.h"

namespace {

// Both parts go out unchanged around the STRING text, and their lengths count against the
// 2048-byte page buffer in sendServerResponse.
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
  // release() clears data_ after freeing it, so a later release or the destructor passes a null
  // pointer rather than the freed one.
  ~RexxValue() { release(); }
  void release() noexcept {
    freeRexxBuffer(data_);
    data_ = nullptr;
  }
  // data() and length() hand out the members' addresses so that fetchVariable can fill them in
  // place.
  char **data() noexcept { return &data_; }
  size_t *length() noexcept { return &length_; }
  const char *bytes() const noexcept { return data_; }
  size_t size() const noexcept { return length_; }

private:
  char *data_ = nullptr;
  size_t length_ = 0;
};

// Sends the header for a data command when the header rule holds; kDone when none
// is due.
int sendDataHeader(TRANSDATA *t, const DataOptions &options, int64_t length) noexcept {
  // Returns kDone without sending when the header rule fails, so a caller only has to test for a
  // negative result.
  if (!dataHeaderDue(t, options.typeGiven))
    return cmd_rc::kDone;
  // expires takes the current time only when gmtSet is on; otherwise it keeps its earlier value.
  if (state.gmtSet != 0)
    t->expires = std::time(nullptr);
  // Inside an open SEND the length is given as -1, as SEND's own header is; otherwise it is the
  // value's byte count, e.g. 42 for a 42-byte variable.
  return sendResponseHeader(t, options.type.c_str(), t->sendActive != 0 ? -1 : length);
}

// AS name: the name for the C audit line.
int takeAsName(TRANSDATA *t, const char *command, CommandWords &words, DataOptions &options,
               unsigned rules) noexcept {
  // A second AS is refused before its word is taken, so the name given first stays.
  if (options.asGiven) {
    reportError(t, "%s has AS keyword twice", command);
    return cmd_rc::kBadKeyword;
  }
  // Only VAR passes kNoAsWhileSending, so its AS is refused once SEND has opened the response and
  // kept SEND's own AS name.
  if ((rules & kNoAsWhileSending) != 0 && t->sendActive != 0) {
    reportError(t, "AS on %s is not allowed after SEND command", command);
    return cmd_rc::kBadKeyword;
  }
  options.asName = words.next();
  if (options.asName.empty()) {
    reportError(t, "%s had AS without a name", command);
    return cmd_rc::kBadValue;
  }
  options.asGiven = true;
  return cmd_rc::kDone;
}

// TYPE type: the content type of the response header, HTTP only.
int takeType(TRANSDATA *t, const char *command, CommandWords &words, DataOptions &options,
             unsigned rules) noexcept {
  // The order of the checks decides which refusal is reported: a TYPE on a non-HTTP server is
  // reported as such even when it is also repeated or late.
  if (state.httpMode == 0) {
    reportError(t, "TYPE on %s is only allowed if %s started with HTTP", command, kProgramName);
    return cmd_rc::kBadKeyword;
  }
  if ((rules & kNoTypeAfterData) != 0 && t->responseStarted != 0) {
    reportError(t, "TYPE on %s is not allowed after data sent", command);
    return cmd_rc::kBadKeyword;
  }
  if (options.typeGiven) {
    reportError(t, "%s has TYPE keyword twice", command);
    return cmd_rc::kBadKeyword;
  }
  options.type = words.nextLong();
  if (options.type.empty()) {
    reportError(t, "%s had TYPE without a type", command);
    return cmd_rc::kBadValue;
  }
  options.typeGiven = true;
  return cmd_rc::kDone;
}

// Reads VAR's keywords up to NAME, the variable's name after it and the end of the
// command. Returns kDone with `variable` set, or the refusal's code (reported).
int readVarWords(TRANSDATA *t, CommandWords &words, DataOptions &options,
                 CommandWord &variable) noexcept {
  // Keywords are read in upper case until NAME. An empty word, meaning the end of the command, is
  // not a shared keyword, so it reaches the branch that reports NAME as missing.
  for (CommandWord word = words.nextUpper(); !word.is("NAME"); word = words.nextUpper()) {
    const int rc = takeDataKeyword(t, "VAR", word, words, options,
                                   kAllowAs | kNoAsWhileSending | kNoTypeAfterData);
    if (rc == cmd_rc::kDone)
      continue;
    // Any other code besides kDone is a refusal that takeDataKeyword has already reported.
    if (rc != kNotDataKeyword)
      return rc;
    if (!word.empty())
      reportError(t, "Unknown VAR keyword '%s'", word.c_str());
    else
      reportError(t, "NAME keyword missing on VAR");
    return cmd_rc::kBadKeyword;
  }
  // The name is taken without upper-casing, so it reaches fetchVariable as written.
  variable = words.next();
  if (variable.empty()) {
    reportError(t, "VAR had NAME without a name");
    return cmd_rc::kBadValue;
  }
  if (!words.restIsBlank()) {
    reportError(t, "Junk '%s' on end of VAR", CommandText(words.rest()).c_str());
    return cmd_rc::kJunk;
  }
  // BINARY and TEXT are tested together only after all words are read, so either order is refused;
  // t->textMode is left as the later of the two set it.
  if (options.binary && options.text) {
    reportError(t, "Both BINARY and TEXT were specified on VAR");
    return cmd_rc::kBadKeyword;
  }
  return cmd_rc::kDone;
}

// Fetches the value of the filter's variable for VAR. Returns kDone, or the
// refusal's code (reported).
int fetchVarValue(TRANSDATA *t, const CommandWord &variable, RexxValue &value) noexcept {
  // Each var_rc result maps to a command code; kNoValue and kNoFilter both become
  // kFetchVariableFailed, with different messages.
  switch (fetchVariable(variable.c_str(), value.data(), value.length())) {
  case var_rc::kOk:
    return cmd_rc::kDone;
  case var_rc::kNoValue:
    reportError(t, "No value found for VAR variable '%s'", variable.c_str());
    return cmd_rc::kFetchVariableFailed;
  case var_rc::kBadName:
    reportError(t, "'%s' is not a valid NAME for VAR", variable.c_str());
    return cmd_rc::kBadVariableName;
  case var_rc::kNoFilter:
    reportError(t, "VAR was not called from filter");
    return cmd_rc::kFetchVariableFailed;
  default:
    reportError(t, "VAR could not get the variable '%s'", variable.c_str());
    return cmd_rc::kFetchVariableFailed;
  }
}

// SEND COMPLETE: ends the response that SEND opened.
int sendComplete(TRANSDATA *t, const CommandWords &words) noexcept {
  // Junk is checked before the SEND state, so "SEND COMPLETE x" without a SEND reports the junk.
  if (!words.restIsBlank()) {
    reportError(t, "Junk '%s' on end of SEND COMPLETE", CommandText(words.rest()).c_str());
    return cmd_rc::kJunk;
  }
  if (t->sendActive == 0) {
    reportError(t, "SEND COMPLETE must follow a valid SEND");
    return cmd_rc::kBadKeyword;
  }
  // The C audit line names t->sendName, which is whatever keepSendName last stored.
  return completeResponse(t, "data", t->sendName, "");
}

// Reads SEND's keywords, starting with the one already taken. Returns kDone or the
// refusal's code (reported).
int readSendWords(TRANSDATA *t, CommandWord word, CommandWords &words,
                  DataOptions &options) noexcept {
  // The loop starts from the word sendCommand already read, and an empty word ends the keywords
  // normally. kNoAsWhileSending is not passed here.
  for (; !word.empty(); word = words.nextUpper()) {
    const int rc = takeDataKeyword(t, "SEND", word, words, options, kAllowAs);
    if (rc == kNotDataKeyword) {
      reportError(t, "Unknown SEND keyword '%s'", word.c_str());
      return cmd_rc::kBadKeyword;
    }
    if (rc != cmd_rc::kDone)
      return rc;
  }
  if (options.binary && options.text) {
    reportError(t, "Both BINARY and TEXT were specified on SEND");
    return cmd_rc::kBadKeyword;
  }
  return cmd_rc::kDone;
}

// Keeps SEND's AS name for the C audit line of SEND COMPLETE.
int keepSendName(TRANSDATA *t, const CommandWord &name) noexcept {
  // The old copy is freed only after the new one exists, so a failed strdup leaves the earlier
  // name in t->sendName.
  char *copy = strdup(name.c_str());
  if (copy == nullptr) {
    reportError(t, "Out of memory for SEND");
    return cmd_rc::kNoMemory;
  }
  std::free(t->sendName);
  t->sendName = copy;
  return cmd_rc::kDone;
}

} // namespace

// Example: HTTP mode with no TYPE and no HEADER ADD lines waiting (addFirst null) gives false, so
// the data goes out without a header.
bool dataHeaderDue(const TRANSDATA *t, bool typeGiven) noexcept {
  return state.httpMode != 0 && (typeGiven || t->addFirst != nullptr) && t->fullRequest != 0 &&
         t->responseStarted == 0;
}

int sendServerResponse(TRANSDATA *t, const char *text) noexcept {
  // textMode is set before any branch, so it holds even when noBody stops the page or the header
  // send fails.
  t->textMode = 1;
  if (state.httpMode == 0 || t->sendActive != 0)
    return sendLine(t, text);
  if (state.gmtSet != 0)
    t->expires = std::time(nullptr);
  int rc = sendResponseHeader(t, "text/html", -1);
  if (rc != 0)
    return rc;
  // With noBody only the header goes out, and the result is kDone.
  if (t->noBody != 0)
    return cmd_rc::kDone;
  // The page goes out in one send when it fits (a command text always does).
  char page[2048];
  const size_t textLength = std::strlen(text);
  // A text that already ends in CRLF gets no second one; "ok" becomes "ok\r\n" before kPageEnd.
  const bool hasLineEnd =
      textLength >= 2 && text[textLength - 2] == '\r' && text[textLength - 1] == '\n';
  int length =
      snprintf(page, sizeof page, "%s%s%s%s", kPageHead, text, hasLineEnd ? "" : "\r\n", kPageEnd);
  // A negative result, or a length of 2048 or more (truncated), falls back to three sendLine calls
  // that stop at the first failure.
  if (length > 0 && static_cast<size_t>(length) < sizeof page)
    return netWrite(t, page, static_cast<size_t>(length));
  rc = sendLine(t, kPageHead);
  if (rc == 0)
    rc = sendLine(t, text);
  if (rc == 0)
    rc = sendLine(t, kPageEnd);
  return rc;
}

int takeDataKeyword(TRANSDATA *t, const char *command, const CommandWord &word, CommandWords &words,
                    DataOptions &options, unsigned rules) noexcept {
  if (word.is("BINARY")) {
    t->textMode = 0;
    options.binary = true;
    return cmd_rc::kDone;
  }
  if (word.is("TEXT")) {
    t->textMode = 1;
    options.text = true;
    return cmd_rc::kDone;
  }
  // Without kAllowAs, AS falls through to kNotDataKeyword, so the caller reports it as an unknown
  // keyword.
  if (word.is("AS") && (rules & kAllowAs) != 0)
    return takeAsName(t, command, words, options, rules);
  if (word.is("TYPE"))
    return takeType(t, command, words, options, rules);
  return kNotDataKeyword;
}

int varCommand(TRANSDATA *t, std::string_view operands) noexcept {
  CommandWords words(operands);
  DataOptions options;
  CommandWord variable;
  if (const int rc = readVarWords(t, words, options, variable); rc != cmd_rc::kDone)
    return rc;
  RexxValue value;
  if (const int rc = fetchVarValue(t, variable, value); rc != cmd_rc::kDone)
    return rc;

  // The header carries the fetched value's byte count, which is why it is sent only after the
  // fetch.
  int rc = sendDataHeader(t, options, static_cast<int64_t>(value.size()));
  if (rc < 0)
    return rc;
  // With noBody the value is not written, but the response is still completed under a different
  // audit word.
  if (t->noBody == 0) {
    rc = netWrite(t, value.bytes(), value.size());
    value.release();
    if (rc < 0)
      return rc;
  }
  value.release();
  // Inside a SEND the response stays open for more data until SEND COMPLETE.
  if (t->sendActive != 0)
    return cmd_rc::kDone;
  // The C line names the AS name when one was given, else the variable's name.
  return completeResponse(t, t->noBody != 0 ? "no body for variable" : "variable",
                          options.asGiven ? options.asName.c_str() : variable.c_str(), "");
}

int stringCommand(TRANSDATA *t, std::string_view operands) noexcept {
  // A non-zero result here may come from the header or from a send, and it is passed on unchanged.
  const int rc = sendServerResponse(t, CommandText(operands).c_str());
  if (rc != 0)
    return rc;
  if (t->sendActive != 0)
    return cmd_rc::kDone;
  // Without auditComplete the C line gets no text.
  if (settings.auditComplete == 0)
    return completeResponse(t, "string", nullptr, nullptr);
  // A long text is named in the C line by its beginning.
  const bool cut = operands.size() > kAuditTextMax;
  // For example, 150 bytes of operands give the first 100 followed by "..."; 100 bytes or fewer
  // give all of them and "".
  return completeResponse(t, "string", CommandText(operands.substr(0, kAuditTextMax)).c_str(),
                          cut ? "..." : "");
}

int sendCommand(TRANSDATA *t, std::string_view operands) noexcept {
  CommandWords words(operands);
  // COMPLETE is tested before responseStarted, so SEND COMPLETE still works after data has gone
  // out.
  const CommandWord first = words.nextUpper();
  if (first.is("COMPLETE"))
    return sendComplete(t, words);
  if (t->responseStarted != 0) {
    reportError(t, "SEND without COMPLETE is not allowed after data sent");
    return cmd_rc::kAfterData;
  }
  DataOptions options;
  if (const int rc = readSendWords(t, first, words, options); rc != cmd_rc::kDone)
    return rc;
  // The AS name is kept before the header is sent, so a failed strdup stops SEND with nothing
  // sent.
  if (options.asGiven) {
    if (const int rc = keepSendName(t, options.asName); rc != cmd_rc::kDone)
      return rc;
  }
  if (dataHeaderDue(t, options.typeGiven)) {
    if (state.gmtSet != 0)
      t->expires = std::time(nullptr);
    // SEND's header carries no length (-1) because the data follows in later commands.
    const int rc = sendResponseHeader(t, options.type.c_str(), -1);
    if (rc != 0)
      return rc;
  }
  // sendActive is set only after every check and the header have succeeded; VAR and STRING then
  // leave the response open.
  t->sendActive = 1;
  return cmd_rc::kDone;
}
