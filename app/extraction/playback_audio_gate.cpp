#include "app/extraction/playback_audio_gate.h"

#include "app/core/base/once_signal.h"

#include <qcorosignal.h>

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
    while (self && !self->idle()) {
        OnceSignal once;
        connect(self.data(), &PlaybackAudioGate::becameIdle, &once, [&once] { once.fire(); });
        connect(self.data(), &QObject::destroyed, &once, [&once] { once.fire(); });
        co_await qCoro(&once, &OnceSignal::fired);
    }
}

PlaybackAudioGate& appPlaybackAudio() {
    static PlaybackAudioGate* gate = new PlaybackAudioGate();
    return *gate;
}

}  // namespace orvelle
