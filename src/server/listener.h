// The Run thread: it opens the one listening socket (waiting for the network while
// it is not ready), accepts clients for the life of the server within `limitClients`,
// fills a zeroed `TRANSDATA` for each and hands it to a Response thread. It writes the
// P, A and listener-level E and L audit lines, re-checks the filter file at the first
// accept after an idle period, and drains and tears down the network side on close.
//
// `startRunThread` and `stopRunThread` belong to the main thread; `listenerTeardown`
// may be called by the Run thread and by the main thread (each call after the first
// finds nothing to do).
//
// DESIGN: the Run thread is the only writer of `transactions` and the only thread
// that increments `clients` (Response threads decrement it when they end), both under
// `stateLock`. It reads the shared values `stopRequested` and `socketsExhausted` and
// acts on them at the next pass. It waits in one event wait (epoll) on the listening
// socket, a wake-up descriptor, so that a close is noticed at once even on an idle
// server, and the connections it has accepted whose requests have not come yet: such
// a connection is counted and has its A line, and waits there for its first bytes, at
// most 50 ms, before a Response thread takes it; so a thread seldom has to sleep
// until the request comes. While `limitClients` are live it pauses up to 500 ms, and
// ends the pause as soon as a transaction ends (`waitForFreeSlot`); the waiting
// connections go to their threads first. A `TRANSDATA` is complete before it is
// handed over; after that the Run thread never touches it again. When no Response
// thread can be had, that connection alone is closed, as an error of its transaction,
// and the loop pauses 500 ms before it accepts again.
#pragma once

// Starts the Run thread. 0, or -1 when the thread could not be created.
[[nodiscard]] int startRunThread() noexcept;

// Wakes the Run thread so that it notices `stopRequested` at once, and waits up to
// `waitMs` for it to end (it ends once no client is live). 0 when it has ended, -1
// when it is still running (it is then left to end with the process).
int stopRunThread(int waitMs) noexcept;

// The body of the Run thread (argument and result unused).
void *runThread(void *unused) noexcept;

// One pause of the start-up wait: 0 when `startWaitDeadline` has passed, else sleeps
// `startWaitStep` seconds and returns 1.
int startWaitPause() noexcept;

// Closes the audit file and the listening socket, empties the file cache and drops
// the current filter. While transactions are live, the file cache stays (it is in
// use); a later call, or the end of the process, empties it.
void listenerTeardown() noexcept;

// The host's primary IPv4 address, first octet in the high byte: the address of the
// interface that the default route uses, else the first non-loopback IPv4 address,
// else 127.0.0.1.
[[nodiscard]] unsigned primaryHostAddress() noexcept;
