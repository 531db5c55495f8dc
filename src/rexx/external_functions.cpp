/*
 * Implements the Rexx external functions a filter may call and the name-to-entry table they are
 * registered from. Each function first checks its argument count, where wrongCount optionally
 * traces and returns 1, and then checks for omitted arguments. Results are built through setResult
 * and reserveResult, which reuse the interpreter's result buffer when the text fits in 256 bytes
 * and otherwise allocate one with RexxAllocateMemory. REQFIELD, SERVERNAME, CLIENTNAME and
 * COMPLETED find the request through currentTransaction and give an empty or fixed answer when
 * there is none.
 */
#include "rexx/external_functions.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "audit/diag.h"
#include "core/helpers.h"
#include "core/server_state.h"
#include "net/net_io.h"
#include "net/transaction.h"
#include "net/transdata.h"
#include "rexx/filter.h"

namespace {

// Any result longer than this gets a fresh buffer from the interpreter, even though one was handed
// in.
constexpr size_t kDefaultResult = 256; // the buffer the interpreter hands in

// Function return codes; any non-zero one is Rexx error 40 in the filter.
constexpr APIRET kOk = 0;
constexpr APIRET kWrongCount = 1;
constexpr APIRET kOmitted = 2;
constexpr APIRET kNoMemory = 3;

// An argument left out of the call, as in F(,x), has a null pointer; an empty string has a pointer
// and length 0, so it counts as given.
bool omitted(const RXSTRING &argument) {
  return argument.strptr == nullptr;
}

// Writes "NQ: <name> <queue>" when tracing and returns the wrong-count code.
APIRET wrongCount(PCSZ name, PCSZ queue) {
  // The trace line is written only when both diag and test are set; the return code is the same
  // either way.
  if (state.diag && state.test) {
    diagPrint("NQ: %s %s\n", name, queue != nullptr ? queue : "");
  }
  return kWrongCount;
}

// The check of a function that takes exactly one argument, which must be given:
// 0 when it holds, else the function's return code.
APIRET checkOneArgument(PCSZ name, ULONG argc, const RXSTRING *argv, PCSZ queue) {
  if (argc != 1) {
    return wrongCount(name, queue);
  }
  // For example, F() or F(a,b) gives 1, F(,) with argc 1 and a null pointer gives 2, and F('')
  // passes.
  return omitted(argv[0]) ? kOmitted : kOk;
}

// Makes room for `length` bytes of result: the interpreter's own buffer when it is
// large enough, else a new one from the interpreter. False when none can be had.
bool reserveResult(PRXSTRING result, size_t length) {
  // A 300-byte result skips the handed-in buffer and allocates 300 bytes.
  if (result->strptr != nullptr && length <= kDefaultResult) {
    return true;
  }
  // A zero-length result still asks for one byte, so that a null return can only mean failure.
  void *buffer = RexxAllocateMemory(static_cast<ULONG>(length > 0 ? length : 1));
  if (buffer == nullptr) {
    return false;
  }
  result->strptr = static_cast<char *>(buffer);
  return true;
}

// Sets the result to `length` bytes of `text`; `failure` when no buffer can be had.
APIRET setResult(PRXSTRING result, const char *text, size_t length, APIRET failure) {
  if (!reserveResult(result, length)) {
    // A failing call also leaves an empty result alongside the failure code.
    result->strlength = 0;
    return failure;
  }
  std::memcpy(result->strptr, text, length);
  result->strlength = length;
  return kOk;
}

// Takes NUL-terminated text, so the length stops at the first NUL; failure is kNoMemory (3).
APIRET setResult(PRXSTRING result, const char *text) {
  return setResult(result, text, std::strlen(text), kNoMemory);
}

APIRET APIENTRY rexxDataDir(PCSZ name, ULONG argc, PRXSTRING, PCSZ queue,
                            PRXSTRING result) noexcept {
  if (argc != 0) {
    return wrongCount(name, queue);
  }
  return setResult(result, dataDirCopy().c_str());
}

APIRET APIENTRY rexxGmtOffset(PCSZ name, ULONG argc, PRXSTRING, PCSZ queue,
                              PRXSTRING result) noexcept {
  if (argc != 0) {
    return wrongCount(name, queue);
  }
  // A 16-byte buffer holds any int; "?" is returned while no offset has been set.
  char text[16] = "?";
  if (state.gmtSet) {
    std::snprintf(text, sizeof text, "%d", state.gmtOffset.load());
  }
  return setResult(result, text);
}

// Decodes %XX escapes. The output is never longer than the input, so reserving the input length is
// enough; "a%41b" gives "aAb".
APIRET APIENTRY rexxPackUr(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue,
                           PRXSTRING result) noexcept {
  if (APIRET rc = checkOneArgument(name, argc, argv, queue); rc != kOk) {
    return rc;
  }
  const auto *in = reinterpret_cast<const unsigned char *>(argv[0].strptr);
  size_t length = argv[0].strlength;
  if (!reserveResult(result, length)) {
    result->strlength = 0;
    return kNoMemory;
  }
  char *out = result->strptr;
  size_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    // A % is decoded only when two more bytes follow and hexDigitValue gives both a value below
    // 16; otherwise it is copied literally, so "%G1" and a trailing "%4" stay as they are.
    if (in[i] == '%' && i + 2 < length) {
      unsigned high = hexDigitValue(in[i + 1]);
      unsigned low = hexDigitValue(in[i + 2]);
      if (high < 16 && low < 16) {
        out[n++] = static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out[n++] = static_cast<char>(in[i]);
  }
  result->strlength = n;
  return kOk;
}

// The Base64 alphabet value of c, or -1.
int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

// Decodes Base64. Empty input, a length that is not a multiple of 4, or any character outside the
// alphabet gives an empty result with code 0, not an error.
APIRET APIENTRY rexxPack64(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue,
                           PRXSTRING result) noexcept {
  if (APIRET rc = checkOneArgument(name, argc, argv, queue); rc != kOk) {
    return rc;
  }
  result->strlength = 0;
  const auto *in = reinterpret_cast<const unsigned char *>(argv[0].strptr);
  size_t length = argv[0].strlength;
  if (length == 0 || length % 4 != 0) {
    return kOk;
  }
  // For example, "QUI=" has length 4, so full is 3 and pads is 1, giving an outLength of 2 ("AB").
  size_t full = length * 3 / 4;
  // Only the last one or two characters are checked for '='; an '=' anywhere else fails
  // base64Value and empties the result.
  size_t pads = in[length - 1] != '=' ? 0 : in[length - 2] == '=' ? 2 : 1;
  size_t outLength = full - pads;
  // Decode into a buffer of our own first: text that is not Base64 must leave the
  // interpreter's result untouched and empty.
  char small[kDefaultResult];
  char *out = small;
  bool allocated = false;
  // The scratch buffer is sized to full rather than outLength, because the loop writes all three
  // bytes of the last group.
  if (full > kDefaultResult) {
    out = static_cast<char *>(RexxAllocateMemory(static_cast<ULONG>(full)));
    if (out == nullptr) {
      return kNoMemory;
    }
    allocated = true;
  }
  size_t n = 0;
  for (size_t group = 0; group < length; group += 4) {
    int value[4];
    for (size_t k = 0; k < 4; ++k) {
      size_t at = group + k;
      // Only positions 2 and 3 of the final group can be padding; those are decoded as zero bits.
      bool pad = k >= 2 && at >= length - pads;
      value[k] = pad ? 0 : base64Value(in[at]);
      if (value[k] < 0) {
        if (allocated) {
          RexxFreeMemory(out);
        }
        return kOk;
      }
    }
    unsigned bits = static_cast<unsigned>(value[0]) << 18 | static_cast<unsigned>(value[1]) << 12 |
                    static_cast<unsigned>(value[2]) << 6 | static_cast<unsigned>(value[3]);
    // The n < full test stops writing at the buffer's end, and the padding bytes beyond outLength
    // are never returned.
    for (int shift = 16; shift >= 0 && n < full; shift -= 8) {
      out[n++] = static_cast<char>((bits >> shift) & 0xFF);
    }
  }
  // An allocated buffer becomes the result directly; decoded text held in the stack buffer is
  // copied through setResult.
  if (allocated) {
    result->strptr = out;
    result->strlength = outLength;
    return kOk;
  }
  return setResult(result, out, outLength, kNoMemory);
}

// Takes a header field name and an optional occurrence number, which stays 0 when not given. Bad
// numbers return 3, 4 or 5 and an allocation failure returns 7, while a missing transaction,
// header or field gives an empty result.
APIRET APIENTRY rexxReqField(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue,
                             PRXSTRING result) noexcept {
  if (argc < 1 || argc > 2) {
    return wrongCount(name, queue);
  }
  // The result is cleared first, so every early kOk return yields the empty string.
  result->strlength = 0;
  if (omitted(argv[0])) {
    return kOmitted;
  }
  // The field name as a C string (names longer than a header line cannot match).
  char field[512];
  // The name is cut to 511 bytes to fit the buffer with its NUL.
  size_t fieldLength = argv[0].strlength < sizeof field - 1 ? argv[0].strlength : sizeof field - 1;
  std::memcpy(field, argv[0].strptr, fieldLength);
  field[fieldLength] = '\0';
  if (isBlank(field)) {
    return kOk;
  }
  int n = 0;
  if (argc == 2 && !omitted(argv[1])) {
    size_t at = 0;
    // Leading blanks are skipped; text longer than kWordMax after them gives 3.
    while (at < argv[1].strlength && argv[1].strptr[at] == ' ') {
      ++at;
    }
    size_t rest = argv[1].strlength - at;
    if (rest > kWordMax) {
      return 3;
    }
    char text[kWordMax + 1];
    std::memcpy(text, argv[1].strptr + at, rest);
    text[rest] = '\0';
    char *blank = std::strchr(text, ' ');
    if (blank != nullptr) {
      // Only blanks may follow the number: "2  " is accepted, but "2 3" gives 4.
      if (!isBlank(blank)) {
        return 4;
      }
      *blank = '\0';
    }
    n = parseInteger(text);
    // Zero, negative or non-numeric values give 5.
    if (n == kBadNumber || n < 1) {
      return 5;
    }
  }
  TRANSDATA *t = currentTransaction();
  if (t == nullptr) {
    return kOk;
  }
  int rc = readHeader(t, 0);
  if (rc != 0) {
    if (state.diag) {
      diagPrint("RQ RH Err %d\n", rc);
    }
    return kOk;
  }
  const char *value = findHeaderField(t, field, n);
  if (value == nullptr) {
    return kOk;
  }
  return setResult(result, value, std::strlen(value), 7);
}

// Only the first character of the option counts, upper-cased: "headers" selects 'H'
// (settings.serverSoftware), while 'N' or an omitted argument selects the version text. An empty
// string gives 2 and any other letter gives 3.
APIRET APIENTRY rexxServer(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue,
                           PRXSTRING result) noexcept {
  if (argc > 1) {
    return wrongCount(name, queue);
  }
  char option = 'N';
  if (argc == 1 && !omitted(argv[0])) {
    if (argv[0].strlength == 0) {
      return kOmitted;
    }
    option = static_cast<char>(std::toupper(static_cast<unsigned char>(argv[0].strptr[0])));
  }
  if (option == 'H') {
    return setResult(result, settings.serverSoftware);
  }
  if (option == 'N') {
    return setResult(result, versionText());
  }
  return 3;
}

// SERVERNAME and CLIENTNAME: the host name of one of the connection's addresses.
APIRET hostNameResult(bool client, PCSZ name, ULONG argc, PCSZ queue, PRXSTRING result) {
  if (argc != 0) {
    return wrongCount(name, queue);
  }
  const TRANSDATA *t = currentTransaction();
  if (t == nullptr) {
    return setResult(result, "0.0.0.0");
  }
  return setResult(result, hostName(client ? t->clientAddr : t->serverAddr).c_str());
}

APIRET APIENTRY rexxServerName(PCSZ name, ULONG argc, PRXSTRING, PCSZ queue,
                               PRXSTRING result) noexcept {
  return hostNameResult(false, name, argc, queue, result);
}

APIRET APIENTRY rexxClientName(PCSZ name, ULONG argc, PRXSTRING, PCSZ queue,
                               PRXSTRING result) noexcept {
  return hostNameResult(true, name, argc, queue, result);
}

APIRET APIENTRY rexxCompleted(PCSZ name, ULONG argc, PRXSTRING, PCSZ queue,
                              PRXSTRING result) noexcept {
  if (argc != 0) {
    return wrongCount(name, queue);
  }
  const TRANSDATA *t = currentTransaction();
  // With no transaction this reports "1", the same as a completed one.
  return setResult(result, t == nullptr || t->completed ? "1" : "0");
}

// Asks the installed extract handler for the named item. An argument longer than kWordMax, a
// missing handler or an unknown item returns the argument unchanged.
APIRET APIENTRY rexxExtract(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue,
                            PRXSTRING result) noexcept {
  if (APIRET rc = checkOneArgument(name, argc, argv, queue); rc != kOk) {
    return rc;
  }
  // Item names are short; a longer argument is no item and comes back unchanged.
  char item[kWordMax + 1];
  std::string value;
  bool found = false;
  ExtractItemHandler lookup = extractItemHandler();
  if (argv[0].strlength <= kWordMax && lookup != nullptr) {
    std::memcpy(item, argv[0].strptr, argv[0].strlength);
    item[argv[0].strlength] = '\0';
    found = lookup(currentTransaction(), item, value);
  }
  if (!found) {
    return setResult(result, argv[0].strptr, argv[0].strlength, kNoMemory);
  }
  return setResult(result, value.c_str());
}

} // namespace

// Names are as the Rexx program calls them; registerRexx walks this array in order.
const ExternalFunction kExternalFunctions[kExternalFunctionCount] = {
    {"DATADIR", rexxDataDir},       {"GMTOFFSET", rexxGmtOffset},   {"PACKUR", rexxPackUr},
    {"PACK64", rexxPack64},         {"REQFIELD", rexxReqField},     {"SERVER", rexxServer},
    {"SERVERNAME", rexxServerName}, {"CLIENTNAME", rexxClientName}, {"COMPLETED", rexxCompleted},
    {"EXTRACT", rexxExtract},
};

// The function-local static is built once, on the first call, and its text lives for the rest of
// the program; snprintf cuts it to 63 characters.
const char *versionText() noexcept {
  struct Version {
    char text[64];
    Version() { std::snprintf(text, sizeof text, "%s, version %s", kDisplayName, kProgramVersion); }
  };
  static const Version version;
  return version.text;
}
