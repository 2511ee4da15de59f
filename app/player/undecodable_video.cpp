#include "app/player/undecodable_video.h"

#include "app/core/base/async.h"
#include "app/core/base/clock.h"
#include "app/core/base/once_signal.h"
#include "app/core/base/with_timeout.h"
#include "app/core/i18n/ui_text.h"
#include "app/player/player_screen.h"
#include "app/player/screen_services.h"
#include "app/telemetry/error_reporter.h"
#include "app/telemetry/metrics.h"

#include <QPointer>
#include <qcorosignal.h>

#include <cmath>

namespace orvelle {

using namespace std::chrono_literals;

namespace {

constexpr auto kSettlePoll = 250ms;
constexpr qint64 kSettleDeadlineMs = 20'000;
constexpr qint64 kSettleGraceMs = 4'000;
constexpr int kIdlePolls = 8;
constexpr auto kIdlePoll = 250ms;
constexpr auto kReloadWait = 10s;
constexpr double kResumeEndMarginSeconds = 10.0;

}  // namespace

QString videoDecodeAfterErrorName(VideoDecodeAfterError verdict) {
    switch (verdict) {
    case VideoDecodeAfterError::pending: return QStringLiteral("pending");
    case VideoDecodeAfterError::recovered: return QStringLiteral("recovered");
    case VideoDecodeAfterError::failed: return QStringLiteral("failed");
    }
    return QStringLiteral("pending");
}

bool isVideoDecoderInitError(const QString& category) {
    return category == QLatin1String("video_codec_unsupported") || category == QLatin1String("hwdec_failed");
}

VideoDecodeAfterError videoDecodeVerdict(int width, bool videoTrackKnown, const QString& currentVideoId) {
    if (width >= 1)
        return VideoDecodeAfterError::recovered;
    if (videoTrackKnown && currentVideoId.trimmed().isEmpty())
        return VideoDecodeAfterError::failed;
    return VideoDecodeAfterError::pending;
}

QString PlayerScreen::undecodableTitle() const { return UiText::videoUndecodable(); }

QString PlayerScreen::undecodableHint() const { return UiText::videoUndecodableHint(); }

QCoro::Task<> PlayerScreen::_settleVideoDecode(QString stage, QString category) {
    if (_pendingDecode)
        co_return;
    QPointer<PlayerScreen> self(this);
    Clock& clock = _clock();
    const quint64 serial = ++_decodeSerial;
    _pendingDecode = PendingDecode{category, stage, serial};
    const qint64 deadline = clock.monotonicMs() + kSettleDeadlineMs;
    std::optional<qint64> graceEnd;
    VideoDecodeAfterError verdict = VideoDecodeAfterError::pending;
    const auto stillOurs = [&] { return self && !_gone() && _pendingDecode && _pendingDecode->serial == serial; };

    while (true) {
        if (!stillOurs()) {
            verdict = VideoDecodeAfterError::pending;
            break;
        }
        if (!(_player->duration() > 0)) {
            // libmpv may end an opened file at once when the picture's decoder
            // cannot start (the decoder's own error shows the media has a
            // picture, even when its track list never arrived): the video
            // is gone, the sound can still play.
            if (_playbackTicker) {
                auto reading = _readPropertyLater(QStringLiteral("idle-active"));
                const std::optional<QString> idle = co_await std::move(reading);
                if (!stillOurs()) {
                    verdict = VideoDecodeAfterError::pending;
                    break;
                }
                if (idle == QStringLiteral("yes")) {
                    verdict = VideoDecodeAfterError::failed;
                    break;
                }
            }
            if (clock.monotonicMs() >= deadline) {
                _pendingDecode.reset();
                _trackPlaybackFailed(QStringLiteral("open"), category, false);
                _openFailureShown = true;
                _setErrorText(UiText::playbackError());
                co_return;
            }
        } else {
            auto reading = _readPropertyLater(QStringLiteral("current-tracks/video/id"));
            const QString id = (co_await std::move(reading)).value_or(QString());
            if (!stillOurs()) {
                verdict = VideoDecodeAfterError::pending;
                break;
            }
            verdict = videoDecodeVerdict(_player->width(), videoTrack().has_value(), id);
            if (verdict != VideoDecodeAfterError::pending)
                break;
            const qint64 now = clock.monotonicMs();
            if (!graceEnd)
                graceEnd = now + kSettleGraceMs;
            else if (now >= *graceEnd)
                break;
        }
        auto nap = _tasks.sleep(kSettlePoll, clock);
        co_await std::move(nap);
    }

    if (!stillOurs())
        co_return;
    _pendingDecode.reset();
    _services.metrics().mark(QStringLiteral("video_decode"),
                             Json{{"outcome", videoDecodeAfterErrorName(verdict).toStdString()},
                                  {"error", category.toStdString()}});
    if (verdict != VideoDecodeAfterError::recovered)
        _trackPlaybackFailed(stage, category, stage == QLatin1String("decode"));
    if (verdict == VideoDecodeAfterError::failed) {
        _setPictureUndecodable(true);
        _playWithoutPicture();
    }
}

void PlayerScreen::_setPictureUndecodable(bool on) {
    if (_pictureUndecodable == on)
        return;
    _pictureUndecodable = on;
    emit pictureUndecodableChanged();
}

void PlayerScreen::_playWithoutPicture() {
    if (_audioOnlyReloading)
        return;
    _audioOnlyReloading = true;
    _tasks.start(_reloadAudioOnly(), "player audio-only reload");
}

QCoro::Task<bool> PlayerScreen::_awaitAudioOnlyReload() {
    if (_audioOnlyReloading)
        co_await qCoro(this, &PlayerScreen::audioOnlyReloadDone);
    co_return _audioOnlyReopened;
}

QCoro::Task<> PlayerScreen::_reloadAudioOnly() {
    QPointer<PlayerScreen> self(this);
    Clock& clock = _clock();
    Metrics* metrics = &_services.metrics();
    const auto done = [self] {
        if (!self)
            return;
        self->_audioOnlyReloading = false;
        emit self->audioOnlyReloadDone();
    };
    try {
        // Only a core that gave the file up is reloaded. One that keeps
        // playing the sound never becomes idle: it is left to play, and the
        // open sequence, if it waits, puts playback at the resume point itself.
        bool idle = false;
        for (int poll = 0; poll < kIdlePolls && !idle; ++poll) {
            if (!self || _gone())
                break;
            auto reading = _readPropertyLater(QStringLiteral("idle-active"));
            const std::optional<QString> value = co_await std::move(reading);
            if (!self || _gone())
                break;
            idle = value == QStringLiteral("yes");
            if (!idle && poll + 1 < kIdlePolls) {
                auto nap = _tasks.sleep(kIdlePoll, clock);
                co_await std::move(nap);
            }
        }
        if (!self || _gone() || !idle) {
            done();
            co_return;
        }
        _audioOnlyReopened = true;

        // The later of the playhead and the resume point; the resume point
        // itself (possibly none) when it is not behind the playhead.
        const double current = position();
        const std::optional<double> resume =
            _resumeAt ? std::optional<double>(_resumeAt->count() / 1000.0) : std::nullopt;
        const bool toResume = resume.value_or(0) >= current;
        const std::optional<double> target = toResume ? resume : std::optional<double>(current);

        // The resume point is kept only more than 10 s before the end (or
        // when the end is not known); any later playhead is returned to.
        // The target goes with the reopen, so it holds however soon the
        // file is loaded.
        const double known = _player->duration();
        const bool seek = target && *target > 0 &&
                          (!toResume || !(std::isfinite(known) && known > 0) ||
                           *target < known - kResumeEndMarginSeconds);
        if (seek)
            _markPlaybackPosition(*target);
        _player->setPropertyText(QStringLiteral("vid"), QStringLiteral("no"));
        OnceSignal loaded;
        bool arrived = false;
        connect(_player.get(), &MpvPlayer::fileLoaded, &loaded, [&loaded, &arrived] {
            arrived = true;
            loaded.fire();
        });
        connect(_player.get(), &MpvPlayer::disposing, &loaded, [&loaded] { loaded.fire(); });
        clock.singleShot(kReloadWait, &loaded, [&loaded] { loaded.fire(); });
        _player->open(_mediaAddress(), _options.active, seek ? target : std::nullopt);
        co_await qCoro(&loaded, &OnceSignal::fired);
        if (!self || _gone()) {
            done();
            co_return;
        }
        // A reload that never loaded plays nothing: it failed.
        if (!arrived)
            throw TimeoutError(QStringLiteral("audio-only reload"), kReloadWait);
        metrics->mark(QStringLiteral("video_decode"), Json{{"outcome", "audio_only"}});
    } catch (const TaskCancelled&) {
        // The screen went: nothing failed, and whoever waits for the reload
        // still hears that it ended.
        done();
        throw;
    } catch (...) {
        metrics->mark(QStringLiteral("video_decode"),
                      Json{{"outcome", "audio_only_failed"},
                           {"name", errorName(std::current_exception()).toStdString()}});
        if (self && !_gone()) {
            _setPictureUndecodable(false);
            _setErrorText(UiText::playbackError());
        }
    }
    done();
}

}  // namespace orvelle
