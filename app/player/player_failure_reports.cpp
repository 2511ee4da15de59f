// Playback failures: one "app_playback_failed" per key and screen, with the
// facts of a local file; the end of playback after a failed start; the error
// banner's text; and the notice of a newer version that fixes the failure.

#include "app/player/player_screen.h"
#include "app/player/player_attempt_reports.h"

#include "app/core/base/async.h"
#include "app/core/failure_fixes.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/install_facts.h"
#include "app/core/local_names.h"
#include "app/extraction/local_file_facts.h"
#include "app/extraction/local_media.h"
#include "app/player/screen_services.h"
#include "app/telemetry/analytics.h"
#include "app/telemetry/error_reporter.h"
#include "app/telemetry/metrics.h"
#include "app/web/page_site.h"

#include <QPointer>
#include <QTimer>

#include <cmath>

namespace orvelle {

namespace {

QString notMediaText() { return orvelle::tr(QStringLiteral("这个文件不是视频或音频，请选择视频或音频文件")); }

// A missing or non-string kind counts as no evidence, so facts left empty by a failed read answer
// false here.
bool notMediaHeader(const PlayerScreen::Json& facts) {
    const auto it = facts.find("fileHeaderKind");
    if (it == facts.end() || !it->is_string())
        return false;
    const std::string kind = it->get<std::string>();
    return kind == "html" || kind == "archive" || kind == "image";
}

}  // namespace

// Answers nothing for an absent or empty codec, so that the caller leaves the property out instead
// of sending a mapping of an empty name.
std::optional<QString> PlayerScreen::_trackCodec(const std::optional<QString>& codec,
                                                 const std::function<QString(const QString&)>& mapping) {
    if (!codec || codec->isEmpty())
        return std::nullopt;
    return mapping(*codec);
}

void PlayerScreen::_trackPlaybackFailed(const QString& stage, const QString& errorName, bool durationKnown,
                                        std::optional<QString> onceKey, Json extra) {
    // Without a onceKey the stage is the key: a second "open" failure on this screen is dropped
    // even when its errorName differs from the first.
    const QString key = onceKey.value_or(stage);
    if (_reportedFailures.contains(key))
        return;
    // Recorded before anything is sent, since the local report finishes later and a repeat in the
    // meantime must already be recognised.
    _reportedFailures.insert(key);

    const bool local = _source.isLocal();
    Json props{{"source", local ? "local" : "app_player"}, {"stage", stage.toStdString()}};
    if (local)
        props["container"] = containerOf(_source.location).toStdString();
    props["errorName"] = errorName.toStdString();
    props["durationKnown"] = durationKnown;
    // The track codecs are read now, before the file is looked at; a page source gets its site's
    // host instead, if one is known.
    if (local) {
        const std::optional<MpvTrack>& video = videoTrack();
        const std::optional<MpvTrack>& audio = audioTrack();
        if (const auto codec = _trackCodec(video ? std::optional<QString>(video->codec) : std::nullopt, videoCodecOf))
            props["videoCodec"] = codec->toStdString();
        if (const auto codec = _trackCodec(audio ? std::optional<QString>(audio->codec) : std::nullopt, audioCodecOf))
            props["audioCodec"] = codec->toStdString();
    } else if (_source.pageUri) {
        if (const std::optional<QString> host = pageSiteHost(_source.pageUri->toString()))
            props["siteHost"] = host->toStdString();
    }
    if (!local) {
        if (extra.is_object())
            props.update(extra);
        _services.analytics().track(QStringLiteral("app_playback_failed"), props);
        return;
    }
    // A local failure waits for the facts of its file, so the event is sent from a task that takes
    // over props and extra.
    _tasks.start(_trackPlaybackFailedLocal(std::move(props), std::move(extra), stage, errorName),
                 "player failure report");
}

// The parameters are taken by value because they must outlive the caller while the coroutine is
// suspended.
QCoro::Task<> PlayerScreen::_trackPlaybackFailedLocal(Json props, Json extra, QString stage, QString errorName) {
    QPointer<PlayerScreen> self(this);
    // Fetched before the first co_await: the event is sent ahead of the check on self, when the
    // screen may no longer be there to reach its services through.
    Analytics* analytics = &_services.analytics();
    const QString path = _source.location;

    Json facts = Json::object();
    try {
        LocalMediaContext context;
        auto reading = localFailureFileFacts(path, containerOf(path), std::move(context));
        // A read that throws leaves the facts empty, and the event still goes out with what props
        // and extra hold.
        facts = co_await std::move(reading);
    } catch (...) {
        facts = Json::object();
    }
    // Later updates overwrite equal keys: a fact of the file replaces a value from props, and
    // extra replaces both.
    if (facts.is_object())
        props.update(facts);
    if (extra.is_object())
        props.update(extra);
    analytics->track(QStringLiteral("app_playback_failed"), props);

    // Everything below touches members, so it needs a screen that is still alive and not closing.
    if (!self || _gone())
        co_return;
    // The message is narrowed only while the general playback error still stands, so a banner that
    // was closed or changed during the wait is left alone. Either the header's kind or the path is
    // enough to call the file no media.
    if (stage == QLatin1String("open") && errorName == QLatin1String("unrecognized_format") &&
        _errorText == UiText::playbackError() && (notMediaHeader(facts) || isKnownNonMediaFile(path)))
        _setErrorText(notMediaText());
}

// Brings the screen to rest before it reports: timers first, then the playback, then the
// translation, whose attempt is abandoned before it is disposed. The banner is set last.
void PlayerScreen::_initializationFailed(const QString& stage, std::optional<QString> error) {
    if (_tickTimer)
        _tickTimer->stop();
    _layer->cancelHide();
    if (_playbackTicker)
        _playbackTicker->stop();
    _endPlayback(QStringLiteral("leave"));
    if (_translation) {
        _translation->abandonAttempt(QStringLiteral("stop"));
        _translation->dispose();
    }
    _openReport->finish();

    // The metric keeps the stage passed in, while the event below goes out under "open" whatever
    // that stage was.
    Json mark{{"stage", stage.toStdString()}};
    if (error)
        mark["name"] = error->toStdString();
    _services.metrics().mark(QStringLiteral("playback_error"), mark);

    // The most specific cause wins: the category of a pending decode failure, else the error's
    // name, else the stage. With no pending decode and no error, a stage of "initialization" is
    // itself the reported name.
    const QString reported = _pendingDecode ? _pendingDecode->category : error.value_or(stage);
    _trackPlaybackFailed(QStringLiteral("open"), reported, _player->duration() > 0);
    _setErrorText(UiText::playbackError());
    // The caption layer's properties are announced as changed, so that they are read again after
    // the failure.
    _captions->refresh();
}

void PlayerScreen::_onBootError(std::exception_ptr error) {
    // Reported before the check below, so a boot error is recorded even when the screen is already
    // going.
    reportUncaught(QStringLiteral("player boot"), error);
    if (_gone())
        return;
    _initializationFailed(QStringLiteral("initialization"), errorName(error));
}

// Collects the size first and the player's facts after it; if the screen goes during a wait, the
// answer holds just what was gathered until then.
QCoro::Task<PlayerScreen::Json> PlayerScreen::_localFileFacts(QString path) {
    QPointer<PlayerScreen> self(this);
    Json out = Json::object();
    std::optional<qint64> size;
    try {
        LocalMediaContext context;
        auto sizing = localSourceSize(path, std::move(context));
        size = co_await std::move(sizing);
    } catch (...) {
        size.reset();
    }
    // Rounded up to whole MiB: 1 byte gives 1 and 1048577 bytes give 2. An unknown or negative
    // size leaves the key out.
    if (size && *size >= 0)
        out["sizeMiB"] = std::int64_t(std::ceil(double(*size) / 1048576.0));
    if (!self || _gone())
        co_return out;
    const double duration = _player->duration();
    // Rounding a NaN or infinite duration to an integer has no defined result, so those become 0;
    // 89.6 s gives 90.
    out["durationSec"] = std::isfinite(duration) ? std::int64_t(std::llround(duration)) : 0;
    // Asked for together, without holding the UI thread: while the file
    // opens, libmpv answers only once its decoders and audio output are set up.
    auto videoSelected = _readPropertyLater(QStringLiteral("vid"));
    auto videoFormat = _readPropertyLater(QStringLiteral("video-format"));
    auto audioSelected = _readPropertyLater(QStringLiteral("aid"));
    auto audioFormat = _readPropertyLater(QStringLiteral("audio-codec-name"));
    const std::optional<QString> vid = co_await std::move(videoSelected);
    const std::optional<QString> videoFormatText = co_await std::move(videoFormat);
    const std::optional<QString> aid = co_await std::move(audioSelected);
    const std::optional<QString> audioFormatText = co_await std::move(audioFormat);
    if (!self || _gone())
        co_return out;
    // A selection of "no" means the track is off and gives "none" whatever the format says.
    // Otherwise an empty or unread format gives nothing and the key is left out: "1" with "h264"
    // is mapped, "1" without a format is not.
    const auto codecOf = [](const std::optional<QString>& selected, const std::optional<QString>& format,
                            const std::function<QString(const QString&)>& mapping) -> std::optional<QString> {
        if (selected.value_or(QString()) == QLatin1String("no"))
            return QStringLiteral("none");
        const QString text = format.value_or(QString());
        if (text.isEmpty())
            return std::nullopt;
        return mapping(text);
    };
    if (const auto video = codecOf(vid, videoFormatText, videoCodecOf))
        out["videoCodec"] = video->toStdString();
    if (const auto audio = codecOf(aid, audioFormatText, audioCodecOf))
        out["audioCodec"] = audio->toStdString();
    co_return out;
}

void PlayerScreen::closeErrorBanner() {
    if (_gone())
        return;
    _setErrorText(std::nullopt);
}

void PlayerScreen::_onFailureFix() {
    FailureFixes* fixes = _services.failureFixes();
    if (_gone() || !fixes || !fixes->pending())
        return;
    const PendingFix& pending = *fixes->pending();
    if (pending.source != QStringLiteral("local") && pending.source != QStringLiteral("app_player"))
        return;
    // Copied because the reference to the pending fix must not be relied on once this call has
    // returned.
    const bool window = pending.window;
    // Put off to the next turn of the event loop, where the conditions are read afresh. With this
    // object as the timer's context, the call is dropped if the screen is destroyed first.
    QTimer::singleShot(0, this, [this, window] {
        FailureFixes* fixes = _services.failureFixes();
        if (_gone() || !_options.active || _fullscreen || !fixes || !_options.showFailureFix)
            return;
        // Taken last, after the checks that this screen is active, not in full screen and able to
        // show it; an empty answer shows nothing.
        if (const std::optional<PendingFix> taken =
                fixes->take({QStringLiteral("local"), QStringLiteral("app_player")}, window))
            _options.showFailureFix(*taken);
    });
}

}  // namespace orvelle
