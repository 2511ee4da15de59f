/*
 * Finds the subtitle tracks of a local media file and turns one of them into the material that is
 * translated instead of the audio. _readTextTracks fills the PlayerTracks state at open and needs
 * _baseMediaId by then; the language, route key and canTurnOn answers are read from that state
 * afterwards. When the declared language changes, PlayerTracks rebuilds its material and the
 * screen either takes over the new id as _mediaId or stops the translation.
 */
#include "app/player/player_tracks.h"

#include "app/captions/tracks/local_text_tracks.h"
#include "app/captions/tracks/sidecar.h"
#include "app/captions/tracks/subtitle_file.h"
#include "app/core/base/error_type_name.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/local_names.h"
#include "app/core/store/app_settings.h"
#include "app/extraction/local_media.h"
#include "app/player/player_screen.h"
#include "app/player/screen_services.h"
#include "app/telemetry/metrics.h"
#include "app/translation/route_gate.h"
#include "ov_protocol/media_identity.h"

#include <QPointer>

#include <algorithm>
#include <exception>

namespace orvelle {

namespace {

// A source that stops answering once its reader is no longer wanted, so a
// long container read ends at its next range instead of running on.
class WantedSource : public ByteRangeSource {
public:
    // An empty `wanted` means the bytes are wanted to the end, which is how readLocalTextTracks
    // uses it.
    WantedSource(std::unique_ptr<ByteRangeSource> inner, std::function<bool()> wanted)
        : _inner(std::move(inner)), _wanted(std::move(wanted)) {}
    qint64 size() const override { return _inner->size(); }
    QCoro::Task<QByteArray> read(qint64 start, qint64 end) override {
        // Asked before each range; a range already being read is not interrupted.
        if (_wanted && !_wanted())
            throw std::runtime_error("text track read no longer wanted");
        auto reading = _inner->read(start, end);
        co_return co_await std::move(reading);
    }
    QCoro::Task<> close() override {
        auto closing = _inner->close();
        co_await std::move(closing);
    }

private:
    std::unique_ptr<ByteRangeSource> _inner;
    std::function<bool()> _wanted;
};

QCoro::Task<std::vector<EmbeddedTextTrack>> readLocalTracksWhile(QString location,
                                                                 std::function<bool()> wanted) {
    // This lambda is a coroutine that uses `wanted` after a suspension, and captures live in the
    // lambda object, not in the coroutine frame. The opener must therefore stay alive until its
    // task has finished.
    LocalBytesOpener open = [wanted](QString source) -> QCoro::Task<std::unique_ptr<ByteRangeSource>> {
        LocalMediaContext context;
        auto opening = openLocalBytes(std::move(source), std::move(context));
        std::unique_ptr<ByteRangeSource> bytes = co_await std::move(opening);
        co_return std::make_unique<WantedSource>(std::move(bytes), wanted);
    };
    // Taken before `location` is moved away in the next call.
    const QString name = localFileName(location);
    auto reading = readLocalTextTracks(std::move(location), name, std::move(open));
    co_return co_await std::move(reading);
}

}  // namespace

QCoro::Task<std::vector<EmbeddedTextTrack>> readLocalTextTracks(QString location) {
    std::function<bool()> always;
    auto reading = readLocalTracksWhile(std::move(location), std::move(always));
    co_return co_await std::move(reading);
}

// ---------------------------------------------------------------- PlayerTracks

const EmbeddedTextTrack* PlayerTracks::preferredEmbedded(const QString& declared) const {
    return preferredEmbeddedTrack(embeddedTracks,
                                  declared.isEmpty() ? std::nullopt : std::optional<QString>(declared));
}

TrackMaterial PlayerTracks::embeddedMaterial(const EmbeddedTextTrack& track,
                                             const std::optional<QString>& baseMediaId, double duration) {
    const QString name = track.name.value_or(QString());
    // Tested before the media id, since a rendition's material needs none: id 0x48001 is built
    // from its cues, while id 2 goes on and requires `baseMediaId`.
    if (track.id >= kFirstWebTrackId)
        return webTrackMaterial(track.cues, track.language, name, duration);
    if (!baseMediaId)
        throw std::logic_error("a container track needs the media id");
    std::vector<TimedText> cues = checkedTrackCues(track.cues, duration);
    return TrackMaterial(trackMediaId(*baseMediaId, int(track.id)), normalizeTrackLanguage(track.language),
                         name, TrackMaterial::kLocal, {}, {}, std::move(cues));
}

QString PlayerTracks::embeddedMediaId(const EmbeddedTextTrack& track,
                                      const std::optional<QString>& baseMediaId, double duration) {
    // A container track's id follows from the media id and track number alone, so its cues are not
    // checked here. Other tracks have to be built in full to learn the id, and that can throw.
    if (track.id < kFirstWebTrackId && baseMediaId)
        return trackMediaId(*baseMediaId, int(track.id));
    return embeddedMaterial(track, baseMediaId, duration).id();
}

std::optional<QString> PlayerTracks::actualSourceLanguage(const QString& declared) const {
    // A translated track's language is final here: the declared one is not consulted, even when
    // the two differ.
    if (material)
        return material->language();
    if (!declared.isEmpty())
        return declared;
    return std::nullopt;
}

QString PlayerTracks::routeMaterial(const QString& mediaId, const QString& declared,
                                    const QString& targetLanguage) const {
    // Only `material` makes the kind "track"; a spare track kept aside still gives "asr".
    return routeMaterialKey(material ? QStringLiteral("track") : QStringLiteral("asr"), mediaId,
                            actualSourceLanguage(declared), targetLanguage);
}

PlayerTracks::Refresh PlayerTracks::refreshEmbeddedLanguage(const QString& declared,
                                                            const std::optional<QString>& baseMediaId,
                                                            double duration) {
    if (declared == declaredLanguage)
        return Refresh::kept;
    // Stored before the rebuild is tried, so after a failure a second call with the same language
    // answers `kept` and does not try again.
    declaredLanguage = declared;
    const std::optional<QString> language =
        declared.isEmpty() ? std::nullopt : std::optional<QString>(declared);
    try {
        // Matching ids tell that the translated material is the sidecar and not an embedded track.
        if (material && sidecarMaterial && material->id() == sidecarMaterial->id() && baseMediaId) {
            // The qualifier is needed because the member of the same name hides the function.
            TrackMaterial rebuilt = orvelle::sidecarMaterial(*baseMediaId, sidecarMaterial->cues(), language,
                                                             sidecarMaterial->name(), duration);
            // Both copies take the rebuilt track, so their ids still match at the next language
            // change.
            sidecarMaterial = rebuilt;
            material = std::move(rebuilt);
            return Refresh::rebuilt;
        }
        if (!material || !baseMediaId)
            return Refresh::kept;
        const QString current = material->id();
        const bool embedded = std::any_of(
            embeddedTracks.begin(), embeddedTracks.end(),
            [&](const EmbeddedTextTrack& t) { return embeddedMediaId(t, baseMediaId, duration) == current; });
        // Material that comes from neither the sidecar nor the file's tracks is left as it is.
        if (!embedded)
            return Refresh::kept;
        const EmbeddedTextTrack* preferred = preferredEmbedded(declared);
        if (!preferred)
            return Refresh::kept;
        material = embeddedMaterial(*preferred, baseMediaId, duration);
        return Refresh::rebuilt;
    } catch (const std::exception&) {
        // The new material is built before anything is assigned, so on failure the previous
        // material is still in place.
        return Refresh::failed;
    }
}

// ---------------------------------------------------------------- the screen's side

QString PlayerScreen::_declaredSourceLanguage() const {
    return _services.settings().sourceLanguageFor(videoLanguageKey(_libraryKey));
}

std::optional<QString> PlayerScreen::actualSourceLanguage() const {
    return _tracks.actualSourceLanguage(_declaredSourceLanguage());
}

QString PlayerScreen::routeMaterial() const {
    return _tracks.routeMaterial(_mediaId.value_or(QString()), _declaredSourceLanguage(),
                                 _services.settings().targetLanguage());
}

// Either a track or audio is enough: a silent video with a subtitle track can be translated, one
// without a track cannot.
bool PlayerScreen::canTurnOn() const {
    return _sourcesSettled && _mediaId && _signedIn() && (_tracks.material || _hasAudio);
}

QCoro::Task<> PlayerScreen::_readTextTracks() {
    QPointer<PlayerScreen> self(this);
    // These values are copied before the first suspension, so both steps work with the same ones.
    // _baseMediaId must already be set, as it is read unchecked.
    const QString declared = _declaredSourceLanguage();
    const QString location = _source.location;
    const QString baseMediaId = *_baseMediaId;
    const double duration = _durationSeconds;
    // While the audio is the remembered source, a found track is only kept aside.
    std::optional<TrackMaterial>& slot =
        _rememberedSource == RememberedSource::asr ? _tracks.spareMaterial : _tracks.material;

    // The file's own tracks first, then the sidecar beside it; either may
    // fail without stopping the other or the open.
    for (int step = 0; step < 2; ++step) {
        const bool sidecar = step == 1;
        std::exception_ptr error;
        try {
            if (!sidecar) {
                std::function<bool()> wanted = [self] { return self && !self->_gone(); };
                auto reading = readLocalTracksWhile(location, std::move(wanted));
                std::vector<EmbeddedTextTrack> tracks = co_await std::move(reading);
                if (!self || _gone())
                    co_return;
                // Stored before the material is built: if the cue checks throw, the track list
                // remains and the empty slot is open to the sidecar.
                _tracks.embeddedTracks = std::move(tracks);
                if (const EmbeddedTextTrack* preferred = _tracks.preferredEmbedded(declared))
                    slot = PlayerTracks::embeddedMaterial(*preferred, baseMediaId, duration);
            } else {
                const std::optional<QString> language =
                    declared.isEmpty() ? std::nullopt : std::optional<QString>(declared);
                auto finding = discoverSidecar(location, baseMediaId, language, duration);
                std::optional<TrackMaterial> found = co_await std::move(finding);
                if (!self || _gone())
                    co_return;
                // The sidecar is recorded even when an embedded track already fills the slot, but
                // it is translated only if the slot is empty.
                _tracks.sidecarMaterial = found;
                if (!slot)
                    slot = std::move(found);
            }
        } catch (...) {
            error = std::current_exception();
        }
        // Needed for the path through the catch: a read called off because the screen went away
        // throws, and must not be counted as a read error.
        if (!self || _gone())
            co_return;
        if (error) {
            // One failed step is enough to set this, even if the other step found a track; each
            // failed step leaves its own mark.
            _tracks.readFailed = true;
            _services.metrics().mark(QStringLiteral("track_read_error"),
                                     Metrics::Json{{"kind", errorTypeName(error).toStdString()}});
        }
    }
}

// True means the translation can go on, with the old material or a rebuilt one; false means the
// screen is gone or the rebuild failed.
bool PlayerScreen::refreshEmbeddedLanguage(bool automatic) {
    if (_gone())
        return false;
    switch (_tracks.refreshEmbeddedLanguage(_declaredSourceLanguage(), _baseMediaId, _durationSeconds)) {
        case PlayerTracks::Refresh::kept:
            return true;
        case PlayerTracks::Refresh::rebuilt:
            // The material's id is the id translated under, so it is taken over before the change
            // is announced.
            _mediaId = _tracks.material->id();
            _sourceChanged();
            return true;
        case PlayerTracks::Refresh::failed:
            break;
    }
    // The old track no longer matches what the user said the video is in:
    // the user is to choose another source.
    stopTranslation(QStringLiteral("switch"));
    _showSnack(orvelle::tr(QStringLiteral("字幕文件不可用，请选择其他来源")));
    if (automatic)
        _startDeferred = true;
    return false;
}

void PlayerScreen::_showSnack(const QString& text) {
    // The hook is optional; without it the text is dropped.
    if (!_gone() && _options.showSnack)
        _options.showSnack(text);
}

}  // namespace orvelle
