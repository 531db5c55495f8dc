// EXTRACT and QUERY: read access for the filter to the server's settings, switches,
// statistics and the facts of its own transaction.
//
// `extractItem` is the one item lookup, shared by the EXTRACT and QUERY commands
// (`extractCommand`, declared in commands/commands.h) and by the EXTRACT external
// function. The settings items come from the settings table (core/settings_table.h);
// the statistics and the facts of the transaction are this module's own. Any thread
// may call it: it takes `stateLock` only while it copies shared counters and
// settings texts, and builds its text outside the lock.
#pragma once

#include <optional>

#include "core/helpers.h"

struct TRANSDATA;

// Room for any item's value: every built value fits, and so does a copy of the
// longest settings text (the data directory, the filter).
inline constexpr int kExtractBufferSize = 256;
using ExtractValue = ShortText<kExtractBufferSize>;

// The value of one item as text, or nothing when `item` is not an item name
// (compared without regard to case). `t` is the calling transaction; the items
// that describe a transaction read as empty or zero when it is null.
[[nodiscard]] std::optional<ExtractValue> extractItem(TRANSDATA *t, const char *item) noexcept;
