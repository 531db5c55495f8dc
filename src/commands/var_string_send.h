// VAR, STRING and SEND: the data commands that send what the filter itself holds,
// plus the two rules every data command shares: when a response header goes out
// before the data, and the "Server response" page.
//
// `varCommand`, `stringCommand` and `sendCommand` (declared in commands/commands.h)
// are called by the dispatcher on the transaction's own Response thread.
// `sendServerResponse` is also used by STRING here and by CONTROL and CLOSE. All
// functions touch only their transaction's response fields and take no lock.
#pragma once

#include "commands/command_words.h"
#include "commands/commands.h"

struct TRANSDATA;

// The keywords FILE, VAR and SEND share, as read so far.
struct DataOptions {
  bool binary = false;    // BINARY given
  bool text = false;      // TEXT given
  bool asGiven = false;   // AS given
  bool typeGiven = false; // TYPE given
  CommandWord asName;     // the name after AS, for the C audit line
  CommandWord type;       // the content type after TYPE
};

// What a data command allows of the shared keywords.
enum DataKeywordRules : unsigned {
  kAllowAs = 1,          // AS name (VAR, SEND)
  kNoAsWhileSending = 2, // AS is refused while a SEND is in progress (VAR)
  kNoTypeAfterData = 4,  // TYPE is refused once data has been sent (VAR, FILE)
};

// takeDataKeyword: the word is none of the shared keywords.
inline constexpr int kNotDataKeyword = -1;

// Takes one shared keyword (`word`: BINARY, TEXT, TYPE type, AS name) of `command`
// and the value after it from `words`. Returns kNotDataKeyword when `word` is none
// of them, cmd_rc::kDone when it was taken, or the refusal's code (kBadKeyword,
// kBadValue) after reporting it.
[[nodiscard]] int takeDataKeyword(TRANSDATA *t, const char *command, const CommandWord &word,
                                  CommandWords &words, DataOptions &options,
                                  unsigned rules) noexcept;

// The header rule for data commands: true when the server speaks HTTP, the command
// gave a TYPE or HEADER ADD lines are waiting, the request carried a protocol word,
// and no response byte has gone out yet.
[[nodiscard]] bool dataHeaderDue(const TRANSDATA *t, bool typeGiven) noexcept;

// Sends `text` as the server's own answer: on an HTTP server (outside a SEND) a
// text/html header and the "Server response" page with the text inserted unchanged;
// otherwise the text as one line. Sets text mode. Returns 0 or the first non-zero
// result of the header or a send.
[[nodiscard]] int sendServerResponse(TRANSDATA *t, const char *text) noexcept;
