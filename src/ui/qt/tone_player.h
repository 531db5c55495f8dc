// Connection tones through ALSA's "default" device, played on a helper thread of
// their own so that the window's thread never waits for a sound. Where no sound
// device exists, opening it fails at once and the tone is skipped silently (ALSA's
// own error messages are silenced too).
//
// `play` is called by the main thread; the helper thread starts with the first tone
// and ends when the player is destroyed.
//
// DESIGN: tones wait in a short queue guarded by a mutex; the helper thread takes
// them one at a time. A burst of connections cannot build up a minute of beeps: while
// kMaxWaiting tones wait, further ones are dropped.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

class TonePlayer {
public:
  static constexpr size_t kMaxWaiting = 4;

  TonePlayer() = default;
  TonePlayer(const TonePlayer &) = delete;
  TonePlayer &operator=(const TonePlayer &) = delete;
  ~TonePlayer();

  // Queues a sine tone of `hz` for `ms` milliseconds; never waits for it.
  void play(int hz, int ms) noexcept;

private:
  void run() noexcept;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<int, int>> waiting_; // (hz, ms), guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  std::thread thread_;                      // started by the first `play`
};

// Plays one tone on the calling thread (blocking for its length). 0 played, -1 no
// sound device (or it refused the format).
int playToneNow(int hz, int ms) noexcept;
