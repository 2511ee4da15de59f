#pragma once
// Where one extraction stands, for the caller that waits on it: the step it is
// in (queued, create, setup, plan, open, drain, cleanup, read_pcm), how long
// it has been there, which step has taken longest so far, and how far the
// hidden player has read. The caller makes one per extraction and hands it to
// the extractor, which claims it and reports into it.

#include "app/core/base/clock.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace orvelle {

class CaptureLane;
class OpusUploadStream;

// Who asked for an extraction: live playback or whole-video preparation.
enum class ExtractOwner { Playback, Whole };

// "playback" or "whole".
QString extractOwnerName(ExtractOwner owner);

class ExtractProgress {
public:
    explicit ExtractProgress(ExtractOwner owner = ExtractOwner::Playback, Clock& clock = Clock::system());

    ExtractOwner owner() const { return _owner; }
    const QString& step() const { return _step; }
    bool claimed() const { return _claimed; }
    void claim() { _claimed = true; }

    // Moves to `step`; entering the current step again changes nothing.
    // Entering "drain" forgets the read position (the read start stays).
    void enter(const QString& step);
    // The span being captured starts at `start`; the player has read to `position`.
    void read(double start, double position);

    std::optional<double> readStart() const { return _readStart; }
    std::optional<double> readPosition() const { return _readPosition; }
    // Samples as the hidden player writes them, before the capture is read
    // back whole, so that the caller can start on them early. `restart` marks
    // the first samples of a new attempt. What finally comes back may still
    // differ from them (trimmed, padded or aligned): they are a preview.
    using PcmTap = std::function<void(std::span<const std::int16_t> samples, bool restart)>;
    void setPcmTap(PcmTap tap) { _pcmTap = std::move(tap); }
    const PcmTap& pcmTap() const { return _pcmTap; }

    // The encoder that the tap feeds, when the caller encodes as the samples
    // come: a capture started before the caller asked hands it the frames it
    // has encoded already.
    void setUploadStream(std::weak_ptr<OpusUploadStream> stream) { _uploadStream = std::move(stream); }
    std::shared_ptr<OpusUploadStream> uploadStream() const { return _uploadStream.lock(); }

    // The hidden player kept across the captures of a run; none: each
    // capture makes a player of its own.
    void setLane(std::shared_ptr<CaptureLane> lane) { _lane = std::move(lane); }
    const std::shared_ptr<CaptureLane>& lane() const { return _lane; }

    // Milliseconds in the current step.
    std::int64_t stepMs() const;
    // The step left so far with the largest total (the earliest on a tie).
    std::optional<QString> prevStep() const;
    std::optional<std::int64_t> prevStepMs() const;
    // Steps left so far with their total milliseconds, in first-left order.
    const std::vector<std::pair<QString, std::int64_t>>& totals() const { return _totals; }

private:
    ExtractOwner _owner;
    Clock* _clock;
    QString _step = QStringLiteral("queued");
    std::int64_t _stepStartedMs;
    std::vector<std::pair<QString, std::int64_t>> _totals;
    std::optional<double> _readStart;
    std::optional<double> _readPosition;
    bool _claimed = false;
    PcmTap _pcmTap;
    std::weak_ptr<OpusUploadStream> _uploadStream;
    std::shared_ptr<CaptureLane> _lane;
};

}  // namespace orvelle
