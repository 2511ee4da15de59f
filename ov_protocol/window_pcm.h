#pragma once
// One window's audio as the service receives it: 16 kHz mono 16-bit samples
// with a fixed 7-second lead-in slot, the window, then a short tail; and the
// same audio encoded as Ogg Opus, ready to post.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <span>
#include <vector>

namespace orvelle {

struct WindowAudioPlan;
class LibopusFrameEncoder;

// The lead-in slot of every window but the first: exactly 7 s at 16 kHz.
inline constexpr std::int64_t kLeadInSlotSamples = 112000;
inline const QString kWindowUploadContentType = QStringLiteral("audio/ogg");

// One window's encoded audio. `start` and `end` are the media seconds that
// the audio covers; the service client sends them as the job's audio range.
struct WindowUpload {
    QByteArray bytes;
    QString contentType = kWindowUploadContentType;
    double start = 0;
    double end = 0;
};

class WindowPcm {
public:
    WindowPcm() = default;
    WindowPcm(std::vector<std::int16_t> pcm, double start, double end)
        : _pcm(std::move(pcm)), _start(start), _end(end) {}

    const std::vector<std::int16_t>& pcm() const { return _pcm; }
    // Media time of the first sample.
    double start() const { return _start; }
    // Media time at which the last sample ends.
    double end() const { return _end; }

    // Encodes the samples through `encoder`, which stays the caller's.
    // Encoder errors pass through unchanged.
    WindowUpload toOggOpus(LibopusFrameEncoder& encoder) const;

private:
    std::vector<std::int16_t> _pcm;
    double _start = 0;
    double _end = 0;
};

// Lays the captured pieces into one buffer at fixed offsets: the lead-in slot
// (when the plan has a lead-in; silent where samples are missing), the window
// from the slot's end (padded or cut to the planned length), and at most the
// planned tail. Empty pieces count as not captured.
WindowPcm assembleWindowPcm(const WindowAudioPlan& plan, std::span<const std::int16_t> leadIn,
                            std::span<const std::int16_t> main, std::span<const std::int16_t> tail);

}  // namespace orvelle
