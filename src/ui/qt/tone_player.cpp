/*
 * Builds a sine tone with 2 ms ramps at both ends and plays it through ALSA's default device,
 * either directly on the calling thread or through TonePlayer's one helper thread. play appends to
 * the guarded queue and starts the thread on first use; run waits on the condition variable, takes
 * tones in order and plays each outside the lock; the destructor sets stopping_, empties the queue
 * and joins.
 */
#include "ui/qt/tone_player.h"

#include <alsa/asoundlib.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <new>
#include <numbers>
#include <vector>

namespace {

constexpr unsigned kRate = 48000;              // samples per second
constexpr unsigned kLatencyUs = 100000;        // ALSA's buffer
constexpr double kAmplitude = 0.25;            // of full scale
constexpr unsigned kFadeSamples = kRate / 500; // 2 ms in and out, so the tone does not click

void silentAlsaErrors(const char *, int, const char *, int, const char *, ...) {}

// One tone as 16-bit samples.
std::vector<int16_t> sineSamples(int hz, int ms) {
  // The sample count is rate × ms / 1000, so 200 ms gives 9600 samples.
  const size_t count = static_cast<size_t>(kRate) * static_cast<size_t>(ms) / 1000;
  std::vector<int16_t> samples(count);
  for (size_t i = 0; i < count; ++i) {
    double envelope = 1.0;
    // The first 96 samples ramp up from zero and the last 96 ramp down; on a very short tone the
    // rising ramp takes precedence.
    if (i < kFadeSamples)
      envelope = static_cast<double>(i) / kFadeSamples;
    else if (count - i < kFadeSamples)
      envelope = static_cast<double>(count - i) / kFadeSamples;
    const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate;
    samples[i] = static_cast<int16_t>(32767.0 * kAmplitude * envelope * std::sin(phase));
  }
  return samples;
}

} // namespace

int playToneNow(int hz, int ms) noexcept {
  // A function-local static runs the lambda once per process, so the error handler is installed
  // before the first open and never again.
  static const bool silenced = [] {
    snd_lib_error_set_handler(silentAlsaErrors);
    return true;
  }();
  (void)silenced;
  snd_pcm_t *pcm = nullptr;
  // Opened without blocking, so that a device held by another program fails at once.
  if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0)
    return -1;
  int rc = -1;
  // The handle is set back to blocking, so the write and drain below wait for the whole tone. The
  // format is mono, 16-bit and 48 kHz, with resampling allowed.
  if (snd_pcm_nonblock(pcm, 0) == 0 &&
      snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kRate, 1,
                         kLatencyUs) == 0) {
    try {
      const std::vector<int16_t> samples = sineSamples(hz, ms);
      snd_pcm_sframes_t written = snd_pcm_writei(pcm, samples.data(), samples.size());
      // A failed write gets one recovery attempt. The tone counts as played only when the write or
      // the recovery returns a non-negative value.
      if (written < 0)
        written = snd_pcm_recover(pcm, static_cast<int>(written), 1);
      if (written >= 0) {
        snd_pcm_drain(pcm);
        rc = 0;
      }
    } catch (const std::bad_alloc &) {
      rc = -1;
    }
  }
  snd_pcm_close(pcm);
  return rc;
}

TonePlayer::~TonePlayer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    waiting_.clear();
  }
  wake_.notify_one();
  if (thread_.joinable())
    thread_.join();
}

void TonePlayer::play(int hz, int ms) noexcept {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.size() >= kMaxWaiting)
      return;
    waiting_.emplace_back(hz, ms);
    if (!thread_.joinable())
      thread_ = std::thread([this] { run(); });
  } catch (...) {
    return; // no memory or no thread: no tone
  }
  wake_.notify_one();
}

void TonePlayer::run() noexcept {
  for (;;) {
    std::pair<int, int> tone;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_)
        return;
      tone = waiting_.front();
      waiting_.pop_front();
    }
    (void)playToneNow(tone.first, tone.second);
  }
}
