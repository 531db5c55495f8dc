// The server's whole contact with the Rexx interpreter: the filter cache (source
// text and tokenised image), running the filter, halting it, the `KESTRUM`
// subcommand environment, the `KESSIO` exit, the filter's variables, and the
// registration of the environment, the exit and the external functions.
//
// Callers: main (prepareRexxProcess, registerRexx, deregisterRexx), the Run thread
// (checkFilterIfIdle, checkFilter), Response threads (runFilter, resetFilterThread,
// and through the commands fetchVariable and setVariable), and whichever thread
// detects a limit (haltFilter).
//
// DESIGN: the interpreter keeps every registration per thread, so each thread that
// runs a filter registers on itself before its first run (runFilter does this on
// its own; a per-thread flag remembers it). The cached source is written only by the
// Run thread while no transaction is live; the tokenised image is made once, under
// a private mutex, by the first run after a load and is then shared read-only by
// every thread. A halt travels as the real-time signal kHaltSignal to the target
// thread, whose handler asks the interpreter to halt the filter running there; the
// interpreter only ever halts the calling thread's filter.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

struct TRANSDATA;

// Carries out one command the filter issued (text at most 1000 characters) for
// transaction t and returns its return code. The commands library installs it.
using CommandHandler = int (*)(TRANSDATA *t, const char *text) noexcept;
// Looks up one EXTRACT item for the EXTRACT() function: true with its value, or false
// when `item` names no item. The commands library installs it.
using ExtractItemHandler = bool (*)(TRANSDATA *t, const char *item, std::string &value) noexcept;

// Installs the handlers (main, before any filter runs). Until a command handler is
// installed every command returns 0 and does nothing; until an extract handler is
// installed EXTRACT() returns its argument unchanged.
void setCommandHandler(CommandHandler handler) noexcept;
void setExtractItemHandler(ExtractItemHandler handler) noexcept;
// The installed extract handler, or null (for the external functions).
[[nodiscard]] ExtractItemHandler extractItemHandler() noexcept;

// The signal that carries a halt request to a Response thread (SIGRTMIN). It must
// stay unblocked on Response threads.
[[nodiscard]] int haltSignal() noexcept;

// Replaces whatever interpreter options the environment holds (REGINA_OPTIONS) with
// Kestrum's own, so that the operator's environment cannot change how filters run.
// Kestrum's one option is NOPRUNE_TRACE: the interpreter's shortened form of a deep
// error traceback (an error 14 or more calls down) writes past the end of its line
// buffer, while the full form is sized right. Main thread, before any other thread.
void setInterpreterOptions() noexcept;

// Called once by main before any thread starts and before any other Rexx call:
// sets the interpreter's options (`setInterpreterOptions`), installs the halt
// signal handler (without SA_RESTART) and the stack-overflow guard's SIGSEGV handler
// (on the alternate stack), and makes `haltFilter` the watchdog's halt hook. Returns
// 0, or -1 when a handler could not be installed. main must also, before starting any
// thread: block SIGINT, SIGTERM, SIGHUP, SIGUSR1 and SIGPIPE with pthread_sigmask
// (leaving haltSignal() unblocked), and point descriptors 0 and 1 at /dev/null.
[[nodiscard]] int prepareRexxProcess() noexcept;

// Registers the KESSIO exit, the KESTRUM environment and the ten external functions
// for the calling thread, in that order. 0, -1 when this thread has already
// registered, or -2 to -13 for the first registration that failed.
[[nodiscard]] int registerRexx() noexcept;
// Empties the filter cache and deregisters the calling thread's handlers. Returns 0.
// main calls it at shut-down once no filter can run any more.
int deregisterRexx() noexcept;

// Loads or refreshes the cached filter source from `path` when the file's last-write
// time differs from the cached one; empties the cache when it cannot be read.
// Run thread only, while no transaction is live.
void checkFilter(const char *path) noexcept;
// The Run thread's idle-time check, called at an accept that found no other
// transaction live: when the watchdog has marked the server idle
// (settings.filterCheckPending), clears the mark and checks the current filter.
// Returns 1 when a check ran, else 0; the caller frees superseded filter records
// after a check.
int checkFilterIfIdle() noexcept;
// Empties the filter cache (source and tokenised image).
void releaseFilter() noexcept;

// Runs the filter at `path` (from the cache when it holds a source) with the given
// argument strings. Returns the interpreter's code: 0 or positive when the filter
// ran, -3 when the file cannot be read, -4 when halted, -11 when it ran off the
// thread's stack (Rexx error 11, control stack full), else the negated Rexx error
// number. On a non-negative return `result` holds the result string, cut to 1000
// characters; otherwise it is left as it was.
[[nodiscard]] int runFilter(const char *path, const char *const *arguments, int argumentCount,
                            std::string &result) noexcept;

// Prepares the calling thread to run filters under the stack guard: records its
// stack, makes the guard page near its end inaccessible and gives the thread an
// alternate signal stack. Each thread that runs filters calls it once before its
// first filter (its stack must be at least 512 KB); 0, or -1 (the thread then runs
// filters unguarded, and a filter that recurses without end takes the process down).
int prepareFilterThread() noexcept;
// Gives the guard page back to the stack; the thread calls it before it ends.
void releaseFilterThread() noexcept;

// True once a filter on the calling thread was stopped by its stack guard: the
// interpreter keeps the memory of that deep run until the thread ends, so the thread
// should end after its transaction.
[[nodiscard]] bool filterThreadRetireWanted() noexcept;

// True once a filter on the calling thread went past its stack guard while trapping
// the guard's halt: the thread's interpreter was abandoned there, so the thread must
// run no more filters (runFilter refuses with -11), nor end (the interpreter would
// clean up state it cannot trust); it should leave the pool and wait for good.
[[nodiscard]] bool filterThreadAbandoned() noexcept;

// Asks the filter running for transaction t to halt: signals t->responseThread,
// whose handler halts the filter when one runs there and t->haltRequested is set
// (set it first, under stateLock). 0 when the signal was sent, -1 otherwise.
int haltFilter(const TRANSDATA *t) noexcept;

// A pooled Response thread calls this between transactions: clears a halt that
// arrived after its last filter ended, empties the thread's external data queue and
// resets currentTransaction. Response thread only.
void resetFilterThread() noexcept;

// Copies at most 1000 bytes of `source` (length bytes) into `destination` (1001
// bytes) as a NUL-terminated string; NULs become blanks.
void copyRexxString(char *destination, const char *source, size_t length) noexcept;

// The running filter's variables (symbolic names: A.I uses the current value of I).
// fetchVariable: 0 value found, 1 no value, -1 bad name, -2 no filter running on this
// thread, -3 other failure. On 0 and 1 `value` and `length` receive a buffer from the
// interpreter, which the caller releases with freeRexxBuffer.
[[nodiscard]] int fetchVariable(const char *name, char **value, size_t *length) noexcept;
// setVariable: 0 set (also when new), -1 bad name, -2 no filter running, -3 other.
[[nodiscard]] int setVariable(const char *name, const char *value, size_t length) noexcept;
// Releases a buffer handed out by the interpreter (null is allowed).
void freeRexxBuffer(void *buffer) noexcept;

// Owns a buffer handed out by the interpreter and releases it through the interpreter.
struct RexxBufferFree {
  void operator()(void *buffer) const noexcept { freeRexxBuffer(buffer); }
};
using RexxBuffer = std::unique_ptr<char, RexxBufferFree>;
