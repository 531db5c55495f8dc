// The connection tones: a short tone for a new connection whose pitch rises one
// equal-tempered semitone per client already connected, from 415 Hz for the first
// client to 1660 Hz from the 25th on. Plain functions; any thread may call them.
#pragma once

inline constexpr int kToneCount = 25; // pitches in the table
inline constexpr int kToneMs = 60;    // length of every tone

// Entry `index` (0 to 24) of the pitch table, in Hz: the integer part of
// 415 x T / 2^20, where T is 2^20 x 2^(index / 12) to the nearest integer.
[[nodiscard]] int tonePitch(int index) noexcept;

// The pitch to sound for a connection change of `delta` that brought the window's
// count to `windowClients`, or 0 for silence: only when `sounds` is on, the change
// is an arrival, and either `soundAll` is on or this is the only client. The count
// is taken without sign and limited to the table, so a count below 1 or above 24
// gives the highest pitch.
[[nodiscard]] int connectionTone(bool sounds, bool soundAll, int windowClients, int delta) noexcept;
