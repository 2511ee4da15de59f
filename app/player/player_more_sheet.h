#pragma once
// The player's more sheet: the playback speed, the picture fit and the audio
// track of the playing video, all three or the one part the player asks for.
// The sheet changes nothing itself: every choice calls the player's action
// with the chosen value and closes the sheet.

#include "app/player/mpv_player.h"
#include "app/player/player_screen.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>
#include <qcorotask.h>

#include <functional>
#include <optional>

class QQuickItem;

namespace orvelle {

class AppDialog;

// The sections of the sheet; none means all of them.
enum class PlayerSheetPart { speed, aspect, audio };

// The rates offered, in order.
const QList<double>& playerSheetSpeeds();
// A rate as its chip reads: at least one decimal place, then "x" ("1.0x", "1.25x").
QString speedChipLabel(double rate);
// A track as its row reads: its title and language joined by " · ", leaving
// out an absent one (an empty text counts as present); "Track " and its id
// when that leaves nothing.
QString audioTrackLabel(const MpvTrack& track);
// The sheet's title for `part` (none: all sections).
QString playerSheetTitle(std::optional<PlayerSheetPart> part);

// The player's audio tracks in its order, without the pseudo tracks "auto"
// and "no". None without a player.
QList<MpvTrack> realAudioTracks(const MpvPlayer* player);
// The same for a track list.
QList<MpvTrack> realAudioTracks(const QList<MpvTrack>& tracks);

// Shows the sheet over `context`. `audioId` is the chosen audio track; none
// means the one `player` reports selected. Ends when the sheet closes.
QCoro::Task<> showPlayerMoreSheet(QQuickItem* context, QList<MpvTrack> audioTracks, VideoFit fit,
                                  std::function<void(const MpvTrack&)> onAudioChoice,
                                  std::function<void(VideoFit)> onFit, std::function<void(double)> onSpeed,
                                  double rate, std::optional<PlayerSheetPart> part, const MpvPlayer* player,
                                  std::optional<QString> audioId);

// What the sheet's content (PlayerMoreSheet.qml) shows and does.
class PlayerMoreSheet : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by showPlayerMoreSheet")
    // Section headings show only when every section does.
    Q_PROPERTY(bool headings READ headings CONSTANT)
    Q_PROPERTY(bool showSpeed READ showSpeed CONSTANT)
    Q_PROPERTY(bool showAspect READ showAspect CONSTANT)
    Q_PROPERTY(bool showAudio READ showAudio CONSTANT)
    Q_PROPERTY(QString speedHeading READ speedHeading CONSTANT)
    Q_PROPERTY(QString aspectHeading READ aspectHeading CONSTANT)
    Q_PROPERTY(QString audioHeading READ audioHeading CONSTANT)
    // Maps with "label" and "selected", in order.
    Q_PROPERTY(QVariantList speedChips READ speedChips CONSTANT)
    Q_PROPERTY(QVariantList fitChips READ fitChips CONSTANT)
    // Maps with "label" and "checked", in order.
    Q_PROPERTY(QVariantList audioRows READ audioRows CONSTANT)

public:
    struct Actions {
        std::function<void(const MpvTrack&)> audio;
        std::function<void(VideoFit)> fit;
        std::function<void(double)> speed;
    };

    PlayerMoreSheet(QList<MpvTrack> tracks, VideoFit fit, double rate, std::optional<PlayerSheetPart> part,
                    QString audioId, Actions actions, AppDialog* dialog, QObject* parent = nullptr);

    bool headings() const { return !_part; }
    bool showSpeed() const { return !_part || *_part == PlayerSheetPart::speed; }
    bool showAspect() const { return !_part || *_part == PlayerSheetPart::aspect; }
    bool showAudio() const { return (!_part || *_part == PlayerSheetPart::audio) && _tracks.size() >= 2; }
    QString speedHeading() const;
    QString aspectHeading() const;
    QString audioHeading() const;
    QVariantList speedChips() const;
    QVariantList fitChips() const;
    QVariantList audioRows() const;

    // A chip or row was chosen (by its index): calls its action and closes the sheet.
    Q_INVOKABLE void chooseSpeed(int index);
    Q_INVOKABLE void chooseFit(int index);
    Q_INVOKABLE void chooseAudio(int index);

private:
    void closeSheet();

    QList<MpvTrack> _tracks;
    VideoFit _fit;
    double _rate;
    std::optional<PlayerSheetPart> _part;
    QString _audioId;
    Actions _actions;
    QPointer<AppDialog> _dialog;
};

}  // namespace orvelle
