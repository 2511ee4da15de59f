/*
 * Turns a player's change signals into streams that readPlayerMetadata can wait on, judges track
 * lists, and sets single libmpv properties. A stream reports changes only, so a value the player
 * already has must be read directly first, or the listening must begin before the step that causes
 * the change.
 */
#include "app/player/player_metadata.h"

namespace orvelle {

namespace {

// Connections that listen to one player until told to stop.
template <typename T, typename Signal, typename Read>
PlayerStream<T> playerStream(MpvPlayer* player, Signal signal, Read read) {
    QPointer<MpvPlayer> guard(player);
    PlayerStream<T> stream;
    stream.listen = [guard, signal, read](typename PlayerStream<T>::OnValue onValue,
                                          typename PlayerStream<T>::OnError,
                                          typename PlayerStream<T>::OnDone onDone) -> typename PlayerStream<T>::Cancel {
        // A player already gone ends the stream at once, inside listen. The empty Cancel is why
        // readPlayerMetadata tests it before calling.
        if (!guard || guard->isDisposed()) {
            onDone();
            return {};
        }
        MpvPlayer* p = guard.data();
        auto value = QObject::connect(p, signal, p, [p, onValue, read] { onValue(read(p)); });
        // A player can be disposed and later destroyed, so onDone may come twice;
        // readPlayerMetadata ignores what follows the first.
        auto disposing = QObject::connect(p, &MpvPlayer::disposing, p, onDone);
        auto destroyed = QObject::connect(p, &QObject::destroyed, p, onDone);
        return [value, disposing, destroyed] {
            QObject::disconnect(value);
            QObject::disconnect(disposing);
            QObject::disconnect(destroyed);
        };
    };
    return stream;
}

}  // namespace

PlayerStream<double> durationStream(MpvPlayer* player) {
    return playerStream<double>(player, &MpvPlayer::durationChanged, [](MpvPlayer* p) { return p->duration(); });
}

PlayerStream<QList<MpvTrack>> tracksStream(MpvPlayer* player) {
    return playerStream<QList<MpvTrack>>(player, &MpvPlayer::tracksChanged,
                                         [](MpvPlayer* p) { return p->tracks(); });
}

bool isRealTrackId(const QString& id) {
    return !id.isEmpty() && id != QLatin1String("auto") && id != QLatin1String("no");
}

bool playerTracksKnown(const QList<MpvTrack>& tracks) {
    for (const MpvTrack& t : tracks)
        if ((t.type == QLatin1String("audio") || t.type == QLatin1String("video")) && isRealTrackId(t.id))
            return true;
    return false;
}

bool playerTracksLackAudio(const QList<MpvTrack>& tracks) {
    // An empty list gives false here, while one with a real video track and no real audio track
    // gives true.
    if (!playerTracksKnown(tracks))
        return false;
    for (const MpvTrack& t : tracks)
        if (t.type == QLatin1String("audio") && isRealTrackId(t.id))
            return false;
    return true;
}

QCoro::Task<> setNativePropertyWithScene(std::function<void(const QString&, const QString&)> setter, QString name,
                                         QString value, std::function<void(const std::exception&)> onFailure) {
    // The player is initialised when it is made; nothing to wait for first.
    try {
        setter(name, value);
    } catch (const std::exception& e) {
        // Still inside the catch, so the handler can use std::current_exception(); the bare throw
        // then passes on the same exception object.
        if (onFailure)
            onFailure(e);
        throw;
    }
    co_return;
}

}  // namespace orvelle
