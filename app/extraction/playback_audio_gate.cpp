/*
 * Counts active holds and resumes waiting coroutines when the count falls to zero. hold() hands
 * out a move-only token whose release, explicit or by destruction, goes through _release(). That
 * emits becameIdle, which waitIdle() listens for.
 */
#include "app/extraction/playback_audio_gate.h"

#include "app/extraction/completion.h"

#include <QPointer>

#include <utility>

namespace orvelle {

PlaybackAudioHold::PlaybackAudioHold(PlaybackAudioHold&& other) noexcept
    : _gate(std::exchange(other._gate, nullptr)) {}

PlaybackAudioHold& PlaybackAudioHold::operator=(PlaybackAudioHold&& other) noexcept {
    if (this != &other) {
        release();
        _gate = std::exchange(other._gate, nullptr);
    }
    return *this;
}

PlaybackAudioHold::~PlaybackAudioHold() { release(); }

void PlaybackAudioHold::release() {
    // Cleared before the call, so a release repeated from a becameIdle slot does nothing.
    if (PlaybackAudioGate* gate = std::exchange(_gate, nullptr))
        gate->_release();
}

PlaybackAudioHold PlaybackAudioGate::hold() {
    ++_holds;
    ++_epoch;
    return PlaybackAudioHold(this);
}

void PlaybackAudioGate::_release() {
    ++_epoch;
    --_holds;
    if (_holds <= 0)
        emit becameIdle();
}

QCoro::Task<> PlaybackAudioGate::waitIdle() {
    QPointer<PlaybackAudioGate> self(this);
    // Checked again after each wake-up: a new hold may have begun meanwhile.
    while (self && !self->idle()) {
        // One completion per wait: becoming idle twice, or the gate going,
        // settles it once and resumes the wait once.
        auto once = Completion::create();
        // Its destruction ends both connections on each pass.
        QObject anchor;
        connect(self.data(), &PlaybackAudioGate::becameIdle, &anchor, [once] { once->complete(); });
        connect(self.data(), &QObject::destroyed, &anchor, [once] { once->complete(); });
        co_await once->wait();
    }
}

PlaybackAudioGate& appPlaybackAudio() {
    // Never deleted, so a hold released during static destruction still reaches a live gate.
    static PlaybackAudioGate* gate = new PlaybackAudioGate();
    return *gate;
}

}  // namespace orvelle
