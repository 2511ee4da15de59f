#pragma once
// The process-wide count of holds on playback audio. The live translation
// holds it while it captures, encodes and submits a window's audio; work that
// can wait (whole-video preparation) yields while any hold is active.

#include <QObject>
#include <qcorotask.h>

#include <cstdint>
#include <memory>

namespace orvelle {

class PlaybackAudioGate;

// One hold. Releasing acts once, however often it is asked; a hold that is
// dropped without an explicit release is released then, so a failing capture
// cannot keep the gate busy for ever.
class PlaybackAudioHold {
public:
    PlaybackAudioHold() = default;
    PlaybackAudioHold(const PlaybackAudioHold&) = delete;
    PlaybackAudioHold& operator=(const PlaybackAudioHold&) = delete;
    PlaybackAudioHold(PlaybackAudioHold&& other) noexcept;
    PlaybackAudioHold& operator=(PlaybackAudioHold&& other) noexcept;
    ~PlaybackAudioHold();

    void release();
    void operator()() { release(); }
    bool held() const { return _gate != nullptr; }

private:
    friend class PlaybackAudioGate;
    explicit PlaybackAudioHold(PlaybackAudioGate* gate) : _gate(gate) {}
    PlaybackAudioGate* _gate = nullptr;
};

class PlaybackAudioGate : public QObject {
    Q_OBJECT
public:
    explicit PlaybackAudioGate(QObject* parent = nullptr) : QObject(parent) {}

    PlaybackAudioHold hold();

    // Active holds; above 0 means playback audio is busy.
    int holds() const { return _holds; }
    // Advanced by every hold and every release, so that a reader can tell
    // that a hold came and went while it waited.
    std::int64_t epoch() const { return _epoch; }
    bool idle() const { return _holds <= 0; }
    // Completes once no hold is active (at once when none is).
    QCoro::Task<> waitIdle();

signals:
    void becameIdle();

private:
    friend class PlaybackAudioHold;
    void _release();

    int _holds = 0;
    std::int64_t _epoch = 0;
};

// The one gate of the application, made on first use.
PlaybackAudioGate& appPlaybackAudio();

}  // namespace orvelle
