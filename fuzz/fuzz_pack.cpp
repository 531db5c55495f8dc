// Fuzz target: the PACKUR (URL %xx) and PACK64 (Base64) external functions, called as
// the interpreter calls them. PACKUR never lengthens its argument; PACK64 gives at
// most three bytes for every four.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "rexx/external_functions.h"

namespace {

RexxFunctionHandler *entry(std::string_view name) {
  for (const ExternalFunction &f : kExternalFunctions) {
    if (name == f.name)
      return f.entry;
  }
  abort();
}

size_t call(RexxFunctionHandler *function, const char *name, const uint8_t *data, size_t size) {
  char defaultResult[256];
  RXSTRING argument;
  argument.strptr = const_cast<char *>(reinterpret_cast<const char *>(data));
  argument.strlength = size;
  RXSTRING result;
  result.strptr = defaultResult;
  result.strlength = sizeof defaultResult;
  if (function(name, 1, &argument, "SESSION", &result) != 0)
    return 0;
  size_t length = result.strlength;
  if (result.strptr != defaultResult && result.strptr != nullptr)
    RexxFreeMemory(result.strptr);
  return length;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static RexxFunctionHandler *const packUr = entry("PACKUR");
  static RexxFunctionHandler *const pack64 = entry("PACK64");
  if (call(packUr, "PACKUR", data, size) > size)
    abort();
  if (call(pack64, "PACK64", data, size) > size / 4 * 3)
    abort();
  return 0;
}
