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

struct TRANSDATA;

// Size of the buffer `extractItem` builds values in; every built value fits, and
// so does a copy of the longest settings text (the data directory, the filter).
inline constexpr int kExtractBufferSize = 256;

// The value of one item as text: either a field's own text or a text built in
// `buffer` (at least kExtractBufferSize bytes). Null when `item` is not an item
// name (compared without regard to case). `t` is the calling transaction; the
// items that describe a transaction read as empty or zero when it is null.
[[nodiscard]] const char *extractItem(TRANSDATA *t, const char *item, char *buffer) noexcept;
