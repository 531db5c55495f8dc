/*
 * Registers the command dispatcher and an EXTRACT() adapter with the filter interface; the adapter
 * copies an item's text into a string.
 */
#include "commands/filter_hooks.h"

#include <string>

#include "commands/commands.h"
#include "commands/extract.h"
#include "rexx/filter.h"

namespace {

bool extractForFunction(TRANSDATA *t, const char *item, std::string &value) noexcept {
  const std::optional<ExtractValue> found = extractItem(t, item);
  if (!found)
    return false;
  // A copy that throws returns false, as an unknown item does.
  try {
    value = found->c_str();
  } catch (...) {
    return false;
  }
  return true;
}

} // namespace

void installFilterCommands() noexcept {
  setCommandHandler(dispatchCommand);
  setExtractItemHandler(extractForFunction);
}
