#include "commands/filter_hooks.h"

#include <string>

#include "commands/commands.h"
#include "commands/extract.h"
#include "rexx/filter.h"

namespace {

bool extractForFunction(TRANSDATA *t, const char *item, std::string &value) noexcept {
  char buffer[kExtractBufferSize];
  const char *found = extractItem(t, item, buffer);
  if (found == nullptr)
    return false;
  try {
    value = found;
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
