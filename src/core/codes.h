// Kestrum's result codes, named once with the values filters and audit lines see.
//
// Every operation returns an int: 0 for success, a negative code for a failure of the
// transaction, and (filter commands only) a positive code for a command that was
// refused. The names below are plain `int` constants grouped in namespaces, because
// one function often passes on a code of another family unchanged (a command returns
// what `netWrite` returned). Used by every library; no thread rules.
#pragma once

// The kinds of limit that halt a transaction, as held in `TRANSDATA::limitKind` and
// returned by the network layer once a halt is noticed.
namespace limit_kind {
inline constexpr int kNone = 0;
inline constexpr int kInactive = -1; // no byte moved for limitTimeInactive seconds
inline constexpr int kTotal = -2;    // the transaction lived limitTimeTotal seconds
inline constexpr int kHeader = -3;   // the request header passed limitHeader
inline constexpr int kBody = -4;     // the request body passed limitBody
} // namespace limit_kind

// Failures of the network layer and of a transaction.
namespace net_rc {
inline constexpr int kOk = 0;
inline constexpr int kHeaderLimit = -3; // the request header passed limitHeader
inline constexpr int kNoMemory = -5;    // out of memory
inline constexpr int kReceiveFailed = -6;
inline constexpr int kSendFailed = -7;
} // namespace net_rc

// Return codes of the filter's commands.
namespace cmd_rc {
inline constexpr int kDone = 0;
inline constexpr int kAfterComplete = 11;       // a command arrived after the response was complete
inline constexpr int kAfterData = 12;           // not allowed after response data was sent
inline constexpr int kNoKeyword = 21;           // no keywords or no item given
inline constexpr int kBadKeyword = 22;          // unrecognised, repeated or misplaced keyword
inline constexpr int kBadValue = 23;            // a name, type, time or value missing or invalid
inline constexpr int kJunk = 24;                // unexpected words at the end of the command
inline constexpr int kNoSuchHeader = 25;        // HEADER DROP found no such line
inline constexpr int kUnknownItem = 26;         // item not in the item table
inline constexpr int kFileOpenFailed = 31;      // a file cannot be opened
inline constexpr int kFileReadFailed = 32;      // a file read failed
inline constexpr int kFileWriteFailed = 33;     // a file write failed
inline constexpr int kAuditFailed = 34;         // the audit line write failed
inline constexpr int kBadVariableName = 40;     // not a valid variable name
inline constexpr int kSetVariableFailed = 41;   // setting a variable failed
inline constexpr int kFetchVariableFailed = 42; // fetching a variable failed or it has no value
inline constexpr int kNoContentLength = 50;     // READ BODY and no Content-Length
inline constexpr int kBadContentLength = 51;    // READ BODY and the Content-Length is not valid
inline constexpr int kBodyReadTwice = 53;       // READ BODY given a second time
inline constexpr int kBodyLimit = -4;           // the request body passed limitBody
inline constexpr int kNoMemory = -5;            // out of memory
inline constexpr int kHeaderSendFailed = -7;    // sending the response header failed
inline constexpr int kUnknownCommand = -8;      // command word not in the command table
} // namespace cmd_rc

// Results of fetching and setting the running filter's variables (`fetchVariable`,
// `setVariable`).
namespace var_rc {
inline constexpr int kOk = 0;        // found or set
inline constexpr int kNoValue = 1;   // fetch only: the variable has no value
inline constexpr int kBadName = -1;  // not a valid variable name
inline constexpr int kNoFilter = -2; // no filter is running on this thread
inline constexpr int kFailed = -3;   // any other failure
} // namespace var_rc

// Refusals of the two If-Modified-Since date readers (`parseRfc1123Date`,
// `parseRfc850Date`), each naming the first check that failed.
namespace date_rc {
inline constexpr int kNotPositive = -1; // the date does not convert to a time after 1970
inline constexpr int kTooShort = -2;
inline constexpr int kJunkAfter = -3; // more than blanks after the date
inline constexpr int kNoComma = -4;
inline constexpr int kNoGmt = -5;
inline constexpr int kBadDay = -6;
inline constexpr int kBadYear = -7;
inline constexpr int kBadHour = -8;
inline constexpr int kBadMinute = -9;
inline constexpr int kBadSecond = -10;
inline constexpr int kBadMonth = -11;
} // namespace date_rc

// The longest command text a filter can issue, and the longest request line.
inline constexpr int kCommandMax = 1000;
