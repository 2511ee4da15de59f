// The screen's boot and its open sequence: from the first property set to
// the playing file with its media id, text tracks and translation start.
#include "app/player/player_screen.h"

#include "app/auth/auth_service.h"
#include "app/auth/sign_in.h"
#include "app/player/screen_services.h"
#include "app/core/base/async.h"
#include "app/core/base/request_counter.h"
#include "app/player/source_preference.h"
#include "app/core/desktop_animations.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/store/app_settings.h"
#include "app/core/store/library.h"
#include "app/core/store/preferences.h"
#include "app/extraction/audio_extractor.h"
#include "app/extraction/local_media.h"
#include "app/extraction/mpv_error_category.h"
#include "app/player/player_attempt_reports.h"
#include "app/player/player_log_text.h"
#include "app/player/player_metadata.h"
#include "app/player/player_status_line.h"
#include "app/player/player_whole_video.h"
#include "app/core/base/request_counter.h"
#include "app/translation/whole_video_runs.h"

#include "app/player/undecodable_video.h"
#include "app/core/failure_fixes.h"
#include "app/captions/caption_setting_values.h"
#include "app/captions/subtitle_overlay_model.h"
#include "app/telemetry/metrics.h"
#include "app/telemetry/ui_friction.h"
#include "app/translation/translation_session.h"
#include "app/translation/window_audio.h"
#include "app/web/page_identity.h"
#include "ov_protocol/window_grid.h"
#include "ov_gateway/media_gateway.h"

#include <QDebug>
#include <QDir>
#include <QQuickItem>
#include <QTemporaryDir>
#include <qcorosignal.h>

#include <cmath>

namespace orvelle {

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A resume point this close to the end, or closer, is dropped by _open, which then does no seek.
constexpr double kResumeEndMarginSeconds = 10.0;

std::string utf8(const QString& text) { return text.toStdString(); }

QString fileMissingText() {
    return orvelle::tr(QStringLiteral("找不到原视频文件，它可能已被移动、删除，或不再允许访问。请重新选择文件"));
}

}  // namespace

// ---------------------------------------------------------------- boot and open

QCoro::Task<> PlayerScreen::_boot() {
    // Boot runs in a fixed order: cache directory, libmpv properties, signal connections, then
    // _open. The screen can be destroyed while a co_await is pending, so self is tested before
    // _gone(), which reads the screen's own memory.
    QPointer<PlayerScreen> self(this);
    const RuntimePolicy& policy = operationPolicy();

    // One cache directory per screen, in the system's temporary directory.
    _cacheDir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/ov-mpv-cache-XXXXXX"));
    if (!_cacheDir->isValid())
        throw std::runtime_error("cannot make the player's cache directory: " + utf8(_cacheDir->errorString()));
    // Destroying _cacheDir will leave the directory on disk, so its removal has to be done
    // explicitly.
    _cacheDir->setAutoRemove(false);

    // These are in place before _open loads anything, so the first file already runs under them.
    // With cache-on-disk off the demuxer cache lives in memory, and the two byte limits, 96 MiB
    // ahead and 32 MiB behind, add up to about 128 MiB.
    const std::pair<QString, QString> properties[] = {
        {QStringLiteral("stream-lavf-o"), nativeReconnectOptions(policy)},
        {QStringLiteral("network-timeout"), nativePolicySeconds(policy)},
        {QStringLiteral("cache-dir"), _cacheDir->path()},
        {QStringLiteral("cache-on-disk"), QStringLiteral("no")},
        {QStringLiteral("cache-secs"), QStringLiteral("90")},
        {QStringLiteral("demuxer-readahead-secs"), QStringLiteral("60")},
        {QStringLiteral("demuxer-max-bytes"), QStringLiteral("96MiB")},
        {QStringLiteral("demuxer-max-back-bytes"), QStringLiteral("32MiB")},
    };
    OriginPlayer* player = _player.get();
    auto setter = [player](const QString& name, const QString& value) { player->setPropertyText(name, value); };
    // The first refusal is logged and recorded, then setNativePropertyWithScene rethrows it, which
    // ends the boot: the remaining properties are not set, nothing below is connected and no file
    // is opened.
    for (const auto& property : properties) {
        const QString name = property.first;
        std::function<void(const std::exception&)> onFailure = [this, name](const std::exception& e) {
            qWarning().noquote() << "player boot: native_property" << name << e.what();
            // Called while the refusal is being handled.
            _scene(_bootScene, std::current_exception(), QStringLiteral("native_property"));
        };
        auto setting = setNativePropertyWithScene(setter, name, property.second, std::move(onFailure));
        co_await std::move(setting);
        if (!self || _gone())
            co_return;
    }

    _loadDesktopVolume();

    connect(player, &MpvPlayer::logMessage, this, &PlayerScreen::_onLog);
    connect(player, &MpvPlayer::error, this, &PlayerScreen::_routeError);
    // A remote stream that ends before its end is a failure, not the end;
    // a real end closes the viewing report.
    connect(player, &MpvPlayer::completedChanged, this, [this](bool done) {
        // The signal can also carry false, when the end state is left, and that must close
        // nothing. _endedEarly is asked only if _routeLossAtEnd answered false, and the captions
        // and both reports are finished only if neither claims the end.
        if (done && !_gone() && !_routeLossAtEnd() && !_endedEarly()) {
            _captions->playbackCompleted();
            _endViewing(QStringLiteral("completed"));
            _endPlayback(QStringLiteral("completed"));
        }
    });
    connect(player, &MpvPlayer::fileLoaded, this, &PlayerScreen::_noteLoadForLoss);
    // Read by the stall mark and the stall facts when they are due: observed,
    // so that nothing waits for libmpv's core then.
    player->observe(QStringLiteral("demuxer-cache-duration"));
    if (_source.isLocal())
        player->observe(QStringLiteral("audio-params/format"));
    // A local file's video output: its configuration is noted as it changes.
    if (_source.isLocal()) {
        player->observe(QStringLiteral("vo-configured"));
        // propertyChanged is not limited to one property, hence the test of the name. A bool is
        // noted as yes or no, other values as their text.
        connect(player, &MpvPlayer::propertyChanged, this, [this](const QString& name, const QVariant& value) {
            if (name == QLatin1String("vo-configured"))
                _voLog.note(value.typeId() == QMetaType::Bool ? (value.toBool() ? QStringLiteral("yes")
                                                                                : QStringLiteral("no"))
                                                              : value.toString(),
                            _telemetryMs());
        });
    }
    connect(player, &MpvPlayer::bufferingChanged, this, [this](bool buffering) {
        if (buffering) {
            // A repeated buffering report keeps the first _stallStart, so the stall is measured
            // from where it began. The monotonic clock keeps a change of the system time out of
            // that length.
            if (!_stallStart)
                _stallStart = _clock().monotonicMs();
        } else {
            _markStall(true);
        }
    });
    connect(player, &MpvPlayer::playingChanged, this, [this](bool) {
        _pauseLog.playing(playing(), _inFront(), _telemetryMs());
        // Paused controls stay; playing again starts their countdown.
        if (playing() && _layer->controlsVisible())
            _layer->scheduleHide();
        _captions->trackPausedHint(playing());
    });
    _settingsListener = _services.settings().addListener(this, [this] { _captions->update(); });
    if (FailureFixes* fixes = _services.failureFixes())
        _failureFixListener = connect(fixes, &FailureFixes::changed, this, &PlayerScreen::_onFailureFix);
    connect(player, &MpvPlayer::tracksChanged, this, [this] {
        if (!_gone())
            _rememberTracks(_player->tracks());
    });

    // Opening comes last: the connections above must exist before the first load, or its log
    // lines, errors and track changes would be lost.
    co_await _open();
}

// Records nothing when no scene was begun or the service is absent, so callers need not check
// either. Callers in a catch block pass std::current_exception(); where nothing was thrown, _open
// passes an error built by sceneStateError.
void PlayerScreen::_scene(const std::optional<FailureSceneContext>& scene, std::exception_ptr error,
                          const QString& stage, const FailureSceneDetails& details) {
    if (scene && _services.failureScenes())
        _services.failureScenes()->record(*scene, std::move(error), stage, details);
}

// The order of steps matters: the resume point is judged against the duration, and the translation
// start needs the settled caption source. The screen may go away during a wait, and then the rest
// is skipped and openFinished is not emitted.
QCoro::Task<> PlayerScreen::_open() {
    QPointer<PlayerScreen> self(this);
    if (FailureSceneReporter* scenes = _services.failureScenes())
        _openScene = scenes->begin(QStringLiteral("player_open"));
    const QString label = _source.label();
    _services.metrics().opened(label);
    _openedAtMs = _clock().nowMs();
    // Only a remote source gets this timer. It does not limit the open: the wait for the duration
    // below is given no time-out.
    if (!_source.isLocal()) {
        _slowTimer = new QTimer(this);
        _slowTimer->setSingleShot(true);
        _slowTimer->setInterval(
            std::chrono::duration_cast<std::chrono::milliseconds>(operationPolicy().duration("app", "connectMs")));
        connect(_slowTimer, &QTimer::timeout, this, &PlayerScreen::_onOpenSlow);
        _slowTimer->start();
    }

    _beginOpenReport();
    _startPlayback();
    // A translation that will start by itself needs the first window's audio
    // first: its capture runs while this player opens, not after.
    if (_source.isLocal() && _translation && _options.active && _source.autoStart && _signedIn() &&
        _services.settings().autoTranslate())
        _services.extractor().captureAhead(_source.location, firstWindowSpanAhead(operationPolicy()),
                                           std::nullopt, operationPolicy());

    const LibraryKind kind = _source.isLocal() ? LibraryKind::local : LibraryKind::web;
    const std::optional<QString> pageUrl =
        _options.pageUrl ? _options.pageUrl
        : _source.pageUri ? std::optional<QString>(_source.pageUri->toString())
                          : std::nullopt;
    const LibraryItem entry = _services.library().touch(_libraryKey, kind, pageUrl, title());
    // A start given in the options wins over the library's remembered point, even at zero, because
    // only its presence is tested.
    const std::optional<std::chrono::milliseconds> candidate = _options.startAt ? _options.startAt : entry.resumeAt();
    // Provisional until the duration is known; both are set again below once the point has been
    // checked against it.
    _resumeAt = candidate;
    _resumePending = candidate;

    std::optional<double> duration;
    {
        // Run by readPlayerMetadata after it has started listening. durationStream reports changes
        // only, so a duration arriving between opening and listening would be missed and the open
        // would wait on. False ends the read with no duration, and an exception leaves _open.
        auto openStep = [self]() -> QCoro::Task<bool> {
            if (!self)
                co_return false;
            co_return co_await self->_openStep();
        };
        // Zero, negative and NaN readings are passed over and the wait goes on. Infinity passes,
        // which is why the resume check below asks for a finite duration.
        std::function<bool(const double&)> positive = [](const double& d) { return d > 0; };
        auto reading = readPlayerMetadata<double>(durationStream(_player.get()), std::move(positive), openStep);
        duration = co_await std::move(reading);
    }
    if (!self || _gone())
        co_return;

    // Either _openStep answered false for an unavailable file, or the player was disposed and its
    // stream ended. openFinished is emitted in both cases, but _opened is not set, and _onAuth
    // needs it to resume after a sign-in.
    if (!duration) {
        if (_sourceUnavailable) {
            _initializationFailed(QStringLiteral("source_unavailable"));
            _setErrorText(fileMissingText());
        } else {
            qWarning().noquote() << "player open: player_metadata_missing";
            _scene(_openScene, sceneStateError(QStringLiteral("player_metadata_missing")), QStringLiteral("metadata"));
            _initializationFailed(QStringLiteral("duration_closed"));
        }
        emit openFinished();
        co_return;
    }

    _durationSeconds = *duration;
    if (_slowTimer)
        _slowTimer->stop();
    if (_openSlow) {
        _openSlow = false;
        _refreshStatusCard();
    }
    if (_options.onTakeOverPlayable)
        _options.onTakeOverPlayable(false);
    _everPlayable = true;
    // The duration came late: a failure shown meanwhile no longer holds.
    if (_playbackFailed || _openFailureShown) {
        _playbackFailed = false;
        _openFailureShown = false;
        // Only the general playback error is taken down; a different text shown meanwhile stays.
        if (_errorText == UiText::playbackError())
            _setErrorText(std::nullopt);
    }
    emit openChanged();

    if (_source.isLocal())
        _tasks.start(_sendOpenFileFacts(), "player open report");

    if (_translation) {
        // A failed resolution is logged and leaves _baseMediaId empty; the open goes on without it
        // and reads no text tracks from a local file.
        try {
            // The resolution asks the service, with its own time-out: the
            // screen may leave it to end alone.
            auto resolving =
                _tasks.guard(_translation->resolveMediaId(_playedSource(), _durationSeconds, _viewingKey));
            _baseMediaId = co_await std::move(resolving);
        } catch (const std::exception& e) {
            qWarning().noquote() << "player open: media id:" << scrubPlayerLogText(QString::fromUtf8(e.what()));
            _baseMediaId.reset();
        }
        if (!self || _gone())
            co_return;
    }
    _rememberedSource = _services.settings().sourcePreference(_sourcePreferenceKey());
    // Subtitle tracks of a local file, translated instead of its audio.
    if (_source.isLocal() && _baseMediaId) {
        co_await _readTextTracks();
        if (!self || _gone())
            co_return;
    }
    if (_tracks.readFailed && !_tracks.material)
        _showSnack(orvelle::tr(QStringLiteral("音频识别")));
    {
        auto restoring = _restoreAudioChoice();
        co_await std::move(restoring);
        if (!self || _gone())
            co_return;
    }
    _mediaId = _tracks.material ? std::optional<QString>(_tracks.material->id()) : _asrMediaId();
    _tracks.declaredLanguage = _declaredSourceLanguage();

    _services.metrics().mark(QStringLiteral("duration"),
                             Json{{"seconds", _durationSeconds}, {"file", utf8(label)}});
    // Drops a point too near the end. With a duration of 600 s the limit is 590: 595 is dropped,
    // 590 too since the comparison is strict, and 589 is kept. A video of 8 s gives a limit of -2,
    // so a point at 0 or later is dropped. An infinite duration skips the check and keeps the
    // point.
    std::optional<std::chrono::milliseconds> kept = candidate;
    if (candidate && std::isfinite(_durationSeconds) && _durationSeconds > 0 &&
        !(candidate->count() / 1000.0 < _durationSeconds - kResumeEndMarginSeconds)) {
        _services.metrics().mark(QStringLiteral("start_near_end"),
                                 Json{{"at", std::round(double(candidate->count())) / 1000.0},
                                      {"duration", _durationSeconds},
                                      {"from", _options.startAt ? "page" : "library"}});
        kept.reset();
    }
    _resumeAt = kept;
    _resumePending = kept;
    if (_gatewayUrl) {
        if (MediaGateway* gateway = _services.mediaGateway())
            gateway->updatePlayhead(*_gatewayUrl, _player->position(), _durationSeconds);
    }
    // An audio-only reload that reopens the media puts playback at the resume
    // point itself; one that left the playing file alone did not.
    bool restored = false;
    if (kept && _audioOnlyReloading) {
        auto reloading = _awaitAudioOnlyReload();
        restored = co_await std::move(reloading);
        if (!self || _gone())
            co_return;
    }
    if (kept && !restored) {
        _markPlaybackPosition(kept->count() / 1000.0);
        _player->seek(kept->count() / 1000.0);
    }
    // The notice is for a point taken from the library; one given in the options gets none.
    if (kept && !_options.startAt && _options.active)
        _page->showResumeSnack(kept->count() / 1000.0);

    // Made only here, so the first _tick already finds the duration and the resume point settled.
    _tickTimer = new QTimer(this);
    _tickTimer->setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(
        operationPolicy().duration("app", "tickMs")));
    connect(_tickTimer, &QTimer::timeout, this, &PlayerScreen::_tick);
    _tickTimer->start();
    _layer->scheduleHide();
    if (_mediaId)
        _attachWholeVideo();

    {
        auto reading = _readRemoteTracks();
        co_await std::move(reading);
        if (!self || _gone())
            co_return;
    }

    const bool noAudio = !(co_await _hasAudioTrack());
    if (!self || _gone())
        co_return;
    _hasAudio = !noAudio;
    const DefaultSource start =
        defaultSource(_hasAudio, _tracks.material || _tracks.spareMaterial, _rememberedSource);
    _offerSourceChoice = start.notice && !_tracks.readFailed && _mediaId;
    // Material and media id change together, because translationFacts hands out both; the
    // whole-video work is then attached again for the new id.
    if (start.useTrack && !_tracks.material && _tracks.spareMaterial) {
        _tracks.material = _tracks.spareMaterial;
        _mediaId = _tracks.material->id();
        _attachWholeVideo();
    }
    // Must come before the _startTranslation call below, which returns without starting anything
    // while this is false.
    _sourcesSettled = true;
    _sourceChanged();

    // The cases are tried in order. A silent file with a text track is not caught by the first,
    // since that text can stand in for its audio. A signed-in user gets an automatic start from
    // the settings or from a pending sign-in; the latter does not depend on autoTranslate, but
    // both need an active screen.
    if (noAudio && !_tracks.material) {
        _services.metrics().mark(QStringLiteral("no_audio_track"), Json{{"file", utf8(label)}});
        _setTranslate(TranslateState::noAudio);
    } else if (!_mediaId) {
        _setTranslate(TranslateState::unsupported);
    } else if (_signedIn()) {
        if ((_services.settings().autoTranslate() && _options.active && _source.autoStart) ||
            (_loginResume->pending() && _options.active))
            co_await _startTranslation(true);
        else
            _setTranslate(TranslateState::off);
    } else {
        _setTranslate(TranslateState::needLogin);
        auto loading = _captions->loadDemo();
        co_await std::move(loading);
    }
    if (!self || _gone())
        co_return;
    // While _opened was false, _onAuth left a finished sign-in waiting, so it is picked up below.
    // No co_await stands between setting the flag and testing pending(), so a sign-in cannot slip
    // through between them.
    _opened = true;
    _attachWholeVideo();
    if (_loginResume->pending() && _signedIn())
        _tasks.start(_resumeAfterLogin(), "player resume after sign-in");
    emit openFinished();
}

// Makes the source ready and hands it to the player. True means the load was requested, not that
// it worked; false makes readPlayerMetadata end without a duration. A _localHandle already held is
// reused.
QCoro::Task<bool> PlayerScreen::_openStep() {
    QPointer<PlayerScreen> self(this);
    if (_source.isLocal() && !_localHandle) {
        try {
            LocalMediaOpenOptions options;
            options.probePath = true;
            options.timeout =
                std::chrono::duration_cast<std::chrono::milliseconds>(operationPolicy().duration("app", "connectMs"));
            // Every task is named before it is awaited: g++ 12 destroys a
            // non-trivial default argument of a call inside co_await twice.
            LocalMediaContext context;
            auto opening = openLocalMedia(_source.location, options, std::move(context));
            auto handle = co_await std::move(opening);
            // The handle is not yet stored in the screen, so once the screen has gone it is closed
            // here.
            if (!self || _gone()) {
                co_await handle->close();
                co_return false;
            }
            _localHandle = std::move(handle);
        } catch (const LocalMediaUnavailable& e) {
            if (!self || _gone())
                co_return false;
            _scene(_openScene, std::current_exception(), QStringLiteral("open"),
                   {.failureCode = QStringLiteral("source_unavailable")});
            Json props{{"reason", utf8(e.reason())}};
            if (e.detail())
                props["detail"] = utf8(*e.detail());
            _services.metrics().mark(QStringLiteral("local_source_unavailable"), props);
            // Read by _open to choose the missing-file text over the general metadata failure.
            // Other exceptions are recorded below and thrown on instead.
            _sourceUnavailable = true;
            co_return false;
        } catch (...) {
            if (self)
                _scene(_openScene, std::current_exception(), QStringLiteral("open"));
            throw;
        }
    }

    // libmpv's video output needs the view's render context before the file
    // is loaded; a screen without a view opens anyway after the wait.
    co_await _awaitVideoSurface();
    if (!self || _gone())
        co_return false;

    _player->open(_source.isLocal() ? _mediaAddress() : _remoteAddress(), _options.active);
    _startPlaybackTicker();
    if (!_options.active)
        pauseByApp();
    co_return true;
}

// A local file goes by its open handle's address, or by its path when no handle is held. For a
// remote source the gateway's address is copied first, so client=player replaces only the copy's
// query and _gatewayUrl stays unchanged for updatePlayhead. Without a gateway address the source's
// own location is used.
QString PlayerScreen::_mediaAddress() const {
    if (_source.isLocal())
        return _localHandle ? libmpvLocalAddress(_localHandle->mediaAddress()) : libmpvLocalAddress(_source.location);
    if (_gatewayUrl) {
        QUrl address = *_gatewayUrl;
        address.setQuery(QStringLiteral("client=player"));
        return address.toString(QUrl::FullyEncoded);
    }
    return _source.location;
}

QCoro::Task<bool> PlayerScreen::_awaitVideoSurface() {
    QPointer<MpvPlayer> player(_player.get());
    // The signal below reports changes only, so a context that is ready already must be noticed
    // here, or the wait would run to its time-out.
    if (player->renderReady())
        co_return true;
    // Whatever happens first ends the wait: the context, the player going, the time.
    OnceSignal once;
    // once is the context object of all three connections, so they end with it when the coroutine
    // returns and no handler is left holding a dangling reference.
    connect(player, &MpvPlayer::renderReadyChanged, &once, [&once, player] {
        if (player && player->renderReady())
            once.fire();
    });
    connect(player, &MpvPlayer::disposing, &once, [&once] { once.fire(); });
    connect(player, &QObject::destroyed, &once, [&once] { once.fire(); });
    once.fireAfter(_options.videoSurfaceWait, {});
    co_await qCoro(&once, &OnceSignal::fired);
    co_return player && player->renderReady();
}

// The current list is judged first, because tracksStream reports changes only. A list with just a
// real video track gives false at once; an empty one starts the wait. A time-out or a disposed
// player answers true, since _open can turn false into the noAudio state and unknown tracks are no
// proof of that.
QCoro::Task<bool> PlayerScreen::_hasAudioTrack() {
    if (playerTracksKnown(_player->tracks()))
        co_return !playerTracksLackAudio(_player->tracks());
    try {
        std::function<bool(const QList<MpvTrack>&)> known = [](const QList<MpvTrack>& t) {
            return playerTracksKnown(t);
        };
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(operationPolicy().duration("app", "tracksWaitMs"));
        auto reading = readPlayerMetadata<QList<MpvTrack>>(tracksStream(_player.get()), std::move(known), {}, wait);
        const auto tracks = co_await std::move(reading);
        co_return !tracks || !playerTracksLackAudio(*tracks);
    } catch (const MetadataTimeout&) {
        co_return true;
    }
}

PlayerOpenFacts PlayerScreen::translationFacts() const {
    return PlayerOpenFacts{_playedSource(), _libraryKey,     _mediaId,     _durationSeconds,
                           _hasAudio,       _options.active, _baseMediaId, _tracks.material};
}

QCoro::Task<> PlayerScreen::_startTranslation(bool automatic) {
    if (!_translation || _gone())
        co_return;
    // A start by the user is counted even if it is turned away just below.
    if (!automatic && _friction)
        _friction->userStart();
    // Until the open has settled the caption sources, its own end decides
    // whether to start: a start now would be overruled by it.
    if (!_sourcesSettled)
        co_return;
    // Both numbers move on, so one noted before this start no longer matches.
    ++_startGeneration;
    ++_languageGeneration;
    QPointer<PlayerScreen> self(this);
    // A new translation shows its own progress: nothing seen ready, no hint given.
    _readyWindows.clear();
    _captions->resetSessionHints(playing());
    PlayerOpenFacts facts = translationFacts();
    auto starting = _translation->start(std::move(facts), automatic);
    const TranslateState state = co_await std::move(starting);
    if (!self || _gone())
        co_return;
    _setTranslate(state);
    // The first window starts now rather than at the next tick, a quarter of
    // a second later.
    if (_translation->running()) {
        _onTranslationStarted();
        _translation->tick(_player->playing(), _player->position());
    }
    // Runs whether or not a translation is running, so captions and marks follow the state just
    // set.
    _captions->update();
    _refreshMarks();
}


}  // namespace orvelle
