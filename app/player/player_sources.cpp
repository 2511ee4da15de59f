// The player screen's caption sources: the picker that switches translation
// between the audio and a subtitle track (embedded, beside the file or
// imported), the guard that drops a choice the screen has moved on from, the
// remembered source and the label of the current one.

#include "app/auth/auth_service.h"
#include "app/captions/tracks/subtitle_file.h"
#include "app/captions/tracks/track_material.h"
#include "app/core/base/async.h"
#include "app/core/i18n/ui_text.h"
#include "app/core/store/app_settings.h"
#include "app/player/player_screen.h"
#include "app/player/player_source_choice_guard.h"
#include "app/player/player_whole_video.h"
#include "app/player/screen_services.h"
#include "app/player/source_preference.h"
#include "app/telemetry/failure_scenes.h"
#include "app/translation/whole_video_runs.h"

#include <QDebug>
#include <QFileInfo>

namespace orvelle {

// A page URL from the options wins over the source's own page URI. With neither, the key is made
// from no page and the remote flag.
std::optional<QString> PlayerScreen::_sourcePreferenceKey() const {
    const std::optional<QString> page =
        _options.pageUrl ? _options.pageUrl
        : _source.pageUri ? std::optional<QString>(_source.pageUri->toString())
                          : std::nullopt;
    return playerSourcePreferenceKey(page, !_source.isLocal());
}

std::optional<QString> PlayerScreen::captionSourceLabel() const {
    CaptionSourceFacts facts;
    facts.settled = _sourcesSettled;
    facts.hasMediaId = _mediaId.has_value();
    facts.hasAudio = _hasAudio;
    if (_tracks.material) {
        facts.hasMaterial = true;
        facts.materialName = _tracks.material->name();
        facts.materialLanguage = _tracks.material->language();
    }
    // The namespace is spelled out because the member of the same name hides the free function.
    return orvelle::captionSourceLabel(facts);
}

SourceChoiceFacts PlayerScreen::_sourceChoiceFacts() const {
    SourceChoiceFacts facts;
    facts.mounted = !_gone();
    facts.active = _options.active;
    facts.source = &_source;
    facts.sourceLocation = _source.location;
    facts.mediaId = _mediaId;
    // The address of the cue list stands for the material, so no cues are compared. Null means
    // that no track material is in use.
    facts.material = _tracks.material ? static_cast<const void*>(&_tracks.material->cues()) : nullptr;
    facts.sessionCounter = _services.auth().sessionChanges();
    facts.languages = languages();
    facts.startGeneration = _startGeneration;
    facts.languageGeneration = _languageGeneration;
    return facts;
}

QList<SourcePickerRow> PlayerScreen::sourcePickerRowsNow() const {
    SourcePickerFacts facts;
    // The notice row appears only while a choice is being offered; with nothing remembered it
    // speaks of a track.
    if (_offerSourceChoice)
        facts.notice = _rememberedSource.value_or(RememberedSource::track);
    facts.hasAudio = _hasAudio;
    // The rows need the tracks' names, not their cues.
    for (const EmbeddedTextTrack& track : _tracks.embeddedTracks)
        facts.tracks.push_back({track.id, track.language, track.name, track.isDefault, {}});
    if (_tracks.sidecarMaterial)
        facts.sidecarName = _tracks.sidecarMaterial->name();
    facts.local = _source.isLocal();
    return sourcePickerRows(facts);
}

void PlayerScreen::showSourcePicker() {
    if (_gone())
        return;
    _tasks.start(_showSourcePicker(), "player source picker");
}

// Brings back a translation that the picker stopped. With restart false nothing had been running,
// so nothing is started.
void PlayerScreen::_restartAfterChoice(bool restart) {
    if (restart && !_gone())
        _tasks.start(_startTranslation(true), "player start after a source choice");
}

// Shows the rows, stops translation, loads the chosen material and then applies it. The screen can
// be destroyed or move on during each co_await, so current() is asked again before the result is
// used.
QCoro::Task<> PlayerScreen::_showSourcePicker() {
    if (_gone() || !_sourcesSettled)
        co_return;
    QPointer<PlayerScreen> self(this);
    PlayerSourceChoiceGuard guard(_sourceChoiceFacts());
    // The guard is captured by reference so that the later afterOwnStop call is seen here. Both
    // live in the coroutine's frame. self is tested first, because the facts are read from the
    // screen.
    auto current = [self, &guard] { return self && guard.current(self->_sourceChoiceFacts()); };
    auto unavailable = [self] {
        if (self && !self->_gone())
            self->_showSnack(UiText::trackUnavailable());
    };

    const QList<SourcePickerRow> rows = sourcePickerRowsNow();
    std::optional<int> picked;
    {
        auto showing = _options.showSourcePicker ? _options.showSourcePicker(viewItem(), rows)
                                                 : showSourcePickerSheet(viewItem(), rows);
        picked = co_await std::move(showing);
    }
    // Leaving here, before anything is stopped, lets a running translation continue when no row
    // was picked. With 3 rows, only the indexes 0 to 2 pass.
    if (!current() || !picked || *picked < 0 || *picked >= rows.size())
        co_return;
    const SourcePickerRow row = rows[*picked];
    if (row.kind == SourceRowKind::notice)
        co_return;

    // Has to be worked out before stopTranslation, as it asks whether a session exists or a
    // whole-video run is still running.
    const WholeVideoWork* run = _whole ? _whole->run() : nullptr;
    const bool restart = (_translation && _translation->session()) || (run && run->state() == WholeVideoState::running);
    stopTranslation(QStringLiteral("switch"));
    // The stop just made would otherwise count as a change from elsewhere, and current() would
    // reject the choice.
    guard.afterOwnStop(_languageGeneration, _startGeneration);

    std::optional<TrackMaterial> chosen;
    switch (row.kind) {
    case SourceRowKind::import: {
        std::optional<FailureSceneContext> scene;
        if (FailureSceneReporter* scenes = _services.failureScenes())
            scene = scenes->begin(QStringLiteral("subtitle_file_pick"));
        std::optional<QUrl> file;
        std::optional<QString> refused;
        try {
            // A missing file dialog takes the same path as one that refuses: the failure is
            // reported and the user sees the unavailable message.
            if (!_options.pickSubtitleFile)
                throw FileDialogError(QStringLiteral("unavailable"));
            auto picking = _options.pickSubtitleFile({QStringLiteral("srt"), QStringLiteral("vtt")});
            file = co_await std::move(picking);
        } catch (const FileDialogError& e) {
            // An already open dialog is not a failure, so it is not reported.
            if (self && e.code() != QLatin1String("already_active"))
                _scene(scene, std::current_exception(), QStringLiteral("invoke"));
            // Acted on after the try block, once current() has confirmed that the screen still
            // waits for this choice.
            refused = e.code();
        } catch (...) {
            if (self)
                _scene(scene, std::current_exception(), QStringLiteral("invoke"));
            throw;
        }
        if (!current())
            co_return;
        if (refused) {
            // The dialog was already up: the translation it interrupted goes on.
            if (*refused == QLatin1String("already_active"))
                _restartAfterChoice(restart);
            else
                unavailable();
            co_return;
        }
        // The dialog ended without a file, so the former source stays and the interrupted
        // translation resumes.
        if (!file) {
            _restartAfterChoice(restart);
            co_return;
        }
        // Only a local file is read; any other answer counts as no file.
        const QString path = file->isLocalFile() ? file->toLocalFile() : QString();
        // The material is built on the base media id, so without one the file is not even read.
        if (path.isEmpty() || !_baseMediaId) {
            unavailable();
            co_return;
        }
        try {
            auto reading = readSubtitleFile(path);
            const std::vector<TimedText> cues = co_await std::move(reading);
            if (!current())
                co_return;
            const QString declared = _declaredSourceLanguage();
            TrackMaterial material =
                sidecarMaterial(*_baseMediaId, cues, declared.isEmpty() ? std::nullopt : std::optional<QString>(declared),
                                QFileInfo(path).fileName(), _durationSeconds);
            // Kept besides chosen so that the picker lists the imported file next time. The guard
            // does not compare this field, so the choice stays current.
            _tracks.sidecarMaterial = material;
            chosen = std::move(material);
        } catch (const std::exception& e) {
            qWarning().noquote() << "player subtitle import:" << e.what();
            if (current())
                unavailable();
            co_return;
        }
        break;
    }
    case SourceRowKind::track: {
        const EmbeddedTextTrack* track = nullptr;
        for (const EmbeddedTextTrack& candidate : _tracks.embeddedTracks)
            if (candidate.id == row.trackId)
                track = &candidate;
        try {
            // Tracks are looked up again by id, since the list may have changed while the picker
            // was open. Throwing lets a missing track share the handler below.
            if (!track)
                throw std::runtime_error("the track is gone");
            chosen = PlayerTracks::embeddedMaterial(*track, _baseMediaId, _durationSeconds);
        } catch (const std::exception& e) {
            qWarning().noquote() << "player embedded track:" << e.what();
            unavailable();
            co_return;
        }
        break;
    }
    case SourceRowKind::sidecar:
        if (!_tracks.sidecarMaterial)
            co_return;
        chosen = _tracks.sidecarMaterial;
        break;
    // Audio leaves chosen empty, which selects the audio media id further down. A notice row has
    // already returned above.
    case SourceRowKind::audio:
    case SourceRowKind::notice: break;
    }

    if (!current())
        co_return;
    const bool audio = row.kind == SourceRowKind::audio;
    if (audio && !_hasAudio) {
        _showSnack(UiText::noAudioTrack());
        co_return;
    }
    // Audio needs a base media id, which may not be known yet. If resolving it fails, the error is
    // logged, resolved stays empty and the check below tells the user that this source cannot be
    // translated.
    if (audio && !_baseMediaId && _translation) {
        std::optional<QString> resolved;
        try {
            auto resolving = _translation->resolveMediaId(_source, _durationSeconds, _viewingKey);
            resolved = co_await std::move(resolving);
        } catch (const std::exception& e) {
            qWarning().noquote() << "player media id:" << e.what();
        }
        if (!current())
            co_return;
        _baseMediaId = resolved;
    }
    if (audio && !_baseMediaId) {
        _showSnack(UiText::remoteNotTranslatable());
        co_return;
    }
    if (!current())
        co_return;

    // Only audio and embedded tracks are remembered; an imported or sidecar file leaves the stored
    // preference as it was.
    if (audio)
        _services.settings().rememberSource(_sourcePreferenceKey(), RememberedSource::asr);
    else if (row.kind == SourceRowKind::track)
        _services.settings().rememberSource(_sourcePreferenceKey(), RememberedSource::track);
    _offerSourceChoice = false;

    const std::optional<QString> next = chosen ? std::optional<QString>(chosen->id()) : _asrMediaId();
    // Picking the source already in use changes nothing, so the material stays and _sourceChanged
    // is not called; just the interrupted translation resumes.
    if (next == _mediaId) {
        _restartAfterChoice(restart);
        co_return;
    }
    // Material, declared language and media id are all set before _sourceChanged, so it never sees
    // the new id beside the old material.
    _tracks.material = std::move(chosen);
    _tracks.declaredLanguage = _declaredSourceLanguage();
    _mediaId = next;
    _sourceChanged();
    // The new source may lack a media id and the user may not be signed in; translation then stays
    // off even if it ran before.
    _restartAfterChoice(restart && _signedIn() && _mediaId);
}

}  // namespace orvelle
