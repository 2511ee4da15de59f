#pragma once
// The 30-second window grid and the audio plan of one window.
//
// Every piece of translation work is keyed by a window index. The window's
// start and end travel to the service with each job, so the arithmetic here is
// the single definition that everyone (scheduler, PCM assembly, extractor,
// service client) takes boundaries from. Pure functions over immutable values.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace orvelle {

inline constexpr int kWindowSeconds = 30;
// A trailing remainder shorter than this gets no window of its own.
inline constexpr double kMinTrailingRemainderSeconds = 1.0;
inline constexpr double kMaxDurationSeconds = 1e15;
inline constexpr double kLeadInSeconds = 7.0;
inline constexpr double kTailSeconds = 2.0;
// A tail shorter than this is not worth capturing.
inline constexpr double kMinTailSeconds = 0.1;
inline constexpr int kPcmSampleRate = 16000;

struct WindowRange {
    std::int64_t index = 0;
    std::int64_t rangeStart = 0;  // whole seconds, always index * 30
    double rangeEnd = 0;          // min(rangeStart + 30, duration), rounded to ms

    friend bool operator==(const WindowRange&, const WindowRange&) = default;
    // "WindowRange#1[30, 45.0)"
    QString toString() const;
};

std::size_t qHash(const WindowRange& range, std::size_t seed = 0) noexcept;

// A stretch of media time in seconds.
struct AudioSpan {
    double start = 0;
    double end = 0;

    // Length in 16 kHz samples, rounded to nearest with halves away from zero.
    std::int64_t samples() const;
    friend bool operator==(const AudioSpan&, const AudioSpan&) = default;
    // "AudioSpan[23.0, 30.0)"
    QString toString() const;
};

// Which stretches of media are captured for one window: the window itself, a
// lead-in from before it (every window but the first) and a short tail after a
// full window that is not the last.
struct WindowAudioPlan {
    WindowRange range;
    AudioSpan main;
    std::optional<AudioSpan> leadIn;
    std::optional<AudioSpan> tail;

    // Media time at which the assembled audio ends when `tailSamples` samples
    // of tail audio were really placed after the window.
    double audioEndFor(std::int64_t tailSamples) const;
    friend bool operator==(const WindowAudioPlan&, const WindowAudioPlan&) = default;
};

// A duration is usable when it is a number > 0 and <= 10^15 seconds.
bool isUsableDuration(double duration);

// Number of windows for a duration; 0 for an unusable duration. Never throws.
std::int64_t windowCountForDuration(double duration);

// The window `index` of a media of `duration` seconds.
// Throws ArgumentError ("duration") for an unusable duration and
// IndexRangeError ("index") for an index outside 0..count-1.
WindowRange windowRange(std::int64_t index, double duration);

// The window that holds `position`, clamped into the grid; 0 when there are no
// windows. Never throws.
std::int64_t windowIndexAt(double position, double duration);

// The audio plan of window `index`; throws like windowRange.
WindowAudioPlan planWindowAudio(std::int64_t index, double duration);

}  // namespace orvelle

template <>
struct std::hash<orvelle::WindowRange> {
    std::size_t operator()(const orvelle::WindowRange& range) const noexcept {
        return orvelle::qHash(range);
    }
};
