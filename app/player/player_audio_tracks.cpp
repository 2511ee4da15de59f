// The player screen's audio tracks: the tracks libmpv reports, the audio
// track the user chose (remembered per library item and restored at open),
// and the media id of the audio route, which names a track other than the
// file's default one.

#include "app/core/base/async.h"
#include "app/core/store/library.h"
#include "app/player/audio_track_choice.h"
#include "app/player/player_metadata.h"
#include "app/player/player_more_sheet.h"
#include "app/player/player_screen.h"
#include "app/player/screen_services.h"

#include <QDebug>

namespace orvelle {

// Keeps the last non-empty audio list, so a later empty report does not wipe it. The video and
// audio tracks are taken from the first report that has a real one and are not replaced here
// afterwards.
void PlayerScreen::_rememberTracks(const QList<MpvTrack>& tracks) {
    const QList<MpvTrack> audio = realAudioTracks(tracks);
    if (!audio.isEmpty())
        _knownAudioTracks = audio;
    if (!_videoTrack) {
        for (const MpvTrack& track : tracks) {
            // libmpv lists cover art as a video track too; without the last test an audio file's
            // picture would be taken for its video.
            if (track.type == QLatin1String("video") && isRealTrackId(track.id) && !track.albumArt) {
                _videoTrack = track;
                break;
            }
        }
    }
    if (!_audioTrack && !audio.isEmpty())
        _audioTrack = audio.first();
}

QList<MpvTrack> PlayerScreen::audioTracks() const {
    const QList<MpvTrack> current = realAudioTracks(_player.get());
    return current.isEmpty() ? _knownAudioTracks : current;
}

std::optional<int> PlayerScreen::_asrAudioTrack() const {
    return asrAudioTrack(_audioChoice, _defaultAudioTrack, _baseMediaId, _source.isLocal());
}

std::optional<QString> PlayerScreen::_asrMediaId() const { return asrMediaId(_baseMediaId, _asrAudioTrack()); }

// The revision moves before either signal goes out, so a listener reads the new number.
void PlayerScreen::_sourceChanged() {
    ++_sourceRevision;
    emit sourceRevisionChanged();
    if (_panelChanges)
        emit _panelChanges->changed();
}

// Works in three steps: wait until the tracks are known, learn which one the file plays by
// default, then apply the remembered one. The default has to be read before setAudioTrack runs,
// because afterwards the current track is the chosen one. After each wait the screen's life is
// checked again before its members are used.
QCoro::Task<> PlayerScreen::_restoreAudioChoice() {
    if (!_source.isLocal() || _gone())
        co_return;
    QPointer<PlayerScreen> self(this);
    if (!playerTracksKnown(_player->tracks())) {
        try {
            std::function<bool(const QList<MpvTrack>&)> known = [](const QList<MpvTrack>& t) {
                return playerTracksKnown(t);
            };
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                operationPolicy().duration("app", "tracksWaitMs"));
            auto reading = readPlayerMetadata<QList<MpvTrack>>(tracksStream(_player.get()), std::move(known), {}, wait);
            const std::optional<QList<MpvTrack>> tracks = co_await std::move(reading);
            if (!tracks)
                co_return;
        } catch (const MetadataTimeout&) {
            if (!self || _gone())
                co_return;
            // The timeout is recorded only if a remembered track exists, since only then was there
            // something to restore.
            const std::optional<LibraryItem> item = _services.library().find(_libraryKey);
            if (item && item->audioTrackId)
                control(QStringLiteral("audio_track"), QStringLiteral("tracks_timeout"));
            co_return;
        }
    }
    if (!self || _gone())
        co_return;

    QStringList numbered;
    for (const MpvTrack& track : audioTracks())
        if (audioTrackNumber(track.id))
            numbered << track.id;
    // One track leaves nothing to choose: its default is never read.
    if (numbered.size() < 2)
        co_return;

    // Once the user has picked a track, the current one may be that pick, so it must not be
    // recorded as the file's default.
    if (!_audioChoice) {
        // libmpv lists the tracks a moment before it selects among them.
        auto selected = [](const QList<MpvTrack>& tracks) {
            for (const MpvTrack& track : tracks)
                if (track.type == QLatin1String("audio") && track.selected)
                    return true;
            return false;
        };
        if (!selected(_player->tracks())) {
            try {
                std::function<bool(const QList<MpvTrack>&)> test = selected;
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                    operationPolicy().duration("app", "tracksWaitMs"));
                auto reading =
                    readPlayerMetadata<QList<MpvTrack>>(tracksStream(_player.get()), std::move(test), {}, wait);
                // The result is not needed: the wait only gives libmpv time to select a track
                // before the property is read.
                co_await std::move(reading);
            } catch (const MetadataTimeout&) {
                // Read anyway: an unreadable default is recorded below.
            }
            if (!self || _gone())
                co_return;
        }
        auto reading = _readPropertyLater(QStringLiteral("current-tracks/audio/id"));
        const std::optional<QString> current = co_await std::move(reading);
        if (!self || _gone())
            co_return;
        // A value that is no track number is recorded and leaves the default unset; a default
        // already known is kept.
        if (!audioTrackNumber(current))
            control(QStringLiteral("audio_track"), QStringLiteral("default_unread"));
        else if (!_defaultAudioTrack)
            _defaultAudioTrack = current;
    }
    // A pick made during the waits above is newer than the remembered track and wins over it.
    if (_audioChoice)
        co_return;
    const std::optional<LibraryItem> item = _services.library().find(_libraryKey);
    const std::optional<QString> remembered = item ? item->audioTrackId : std::nullopt;
    // The remembered id must still be among the file's numbered tracks: with tracks 1 and 2, a
    // remembered 3 is passed over and the default plays on.
    if (!remembered || !numbered.contains(*remembered))
        co_return;
    // Set even when the remembered track is the default: the choice is then on record, and the
    // player needs no switch.
    _audioChoice = remembered;
    control(QStringLiteral("audio_track"), QStringLiteral("restored"));
    if (remembered == _defaultAudioTrack)
        co_return;
    try {
        _player->setAudioTrack(*remembered);
    } catch (const std::exception& e) {
        qWarning().noquote() << "player audio track:" << e.what();
    }
}

void PlayerScreen::onAudioChoice(const MpvTrack& track) {
    if (_gone())
        return;
    try {
        _player->setAudioTrack(track.id);
    } catch (const std::exception& e) {
        qWarning().noquote() << "player audio track:" << e.what();
    }
    control(QStringLiteral("audio_track"), QStringLiteral("pick"));
    // An id without a track number is handed to the player, but it is neither remembered nor used
    // to name the audio route.
    if (!audioTrackNumber(track.id))
        return;
    _audioChoice = track.id;
    if (_source.isLocal())
        _services.library().setAudioTrack(_libraryKey, track.id);
    // A translated subtitle track does not hear the audio.
    if (_tracks.material || !_mediaId)
        return;
    const std::optional<QString> next = _asrMediaId();
    // Picking the track whose audio is already in use gives the same id, and a running translation
    // then goes on undisturbed.
    if (!next || next == _mediaId)
        return;
    // The new id is in place before the change is signalled and before a translation restarts, so
    // both work with the new track.
    _mediaId = next;
    _sourceChanged();
    if (_translation && _translation->running())
        _tasks.start(_startTranslation(true), "player restart for the audio track");
    else
        _attachWholeVideo();
}

}  // namespace orvelle
