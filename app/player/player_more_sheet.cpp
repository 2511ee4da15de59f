/*
 * Shows the player's choices of speed, fit and audio track in a sheet and passes each choice back
 * through a callback. showPlayerMoreSheet builds a PlayerMoreSheet from the values of the moment
 * and waits until the sheet closes; QML reads its chips and rows, then calls a choose method with
 * an index. That index refers to the same list the chips or rows were built from, so both must
 * keep one order. Tracks changing while the sheet is open do not alter it.
 */
#include "app/player/player_more_sheet.h"

#include "app/core/app_dialog.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"
#include "app/player/adaptive_sheet.h"

#include <QQuickItem>
#include <QVariantMap>

#include <array>

namespace orvelle {

namespace {

// Chip order and the index chooseFit receives both follow this array.
constexpr std::array kFits{VideoFit::contain, VideoFit::cover, VideoFit::fill};

QString fitLabel(VideoFit fit) {
    switch (fit) {
    case VideoFit::contain: return orvelle::tr(QStringLiteral("适应"));
    case VideoFit::cover: return orvelle::tr(QStringLiteral("裁剪填满"));
    case VideoFit::fill: return UiText::aspectStretch();
    }
    return {};
}

// The id of the audio track `player` reports selected, if any.
QString selectedAudioId(const MpvPlayer* player) {
    if (!player)
        return {};
    for (const MpvTrack& track : player->tracks()) {
        if (track.type == QLatin1String("audio") && track.selected)
            return track.id;
    }
    return {};
}

}  // namespace

const QList<double>& playerSheetSpeeds() {
    static const QList<double> speeds{0.5, 0.75, 1.0, 1.25, 1.5, 2.0, 3.0};
    return speeds;
}

QString speedChipLabel(double rate) {
    // The shortest text that reads back as the rate, with a decimal place.
    QString text = QString::number(rate, 'g', 15);
    // 2.0 is printed as "2" and gets ".0", giving "2.0x"; 1.25 has its point already. Text with an
    // e, n or i is an exponent, inf or nan, where an added decimal place would make nonsense.
    if (!text.contains(u'.') && !text.contains(u'e') && !text.contains(u'n') && !text.contains(u'i'))
        text += QStringLiteral(".0");
    return text + QStringLiteral("x");
}

QString audioTrackLabel(const MpvTrack& track) {
    QStringList parts;
    if (track.title)
        parts << *track.title;
    if (track.lang)
        parts << *track.lang;
    // Title "Main" with language "en" gives "Main · en". An empty title alone gives an empty
    // label, so a track with id 2 then reads "Track 2".
    const QString label = parts.join(QStringLiteral(" · "));
    return label.isEmpty() ? QStringLiteral("Track ") + track.id : label;
}

QString playerSheetTitle(std::optional<PlayerSheetPart> part) {
    if (!part)
        return orvelle::tr(QStringLiteral("更多"));
    switch (*part) {
    case PlayerSheetPart::speed: return orvelle::tr(QStringLiteral("播放速度"));
    case PlayerSheetPart::aspect: return orvelle::tr(QStringLiteral("画面"));
    case PlayerSheetPart::audio: return UiText::audioTrack();
    }
    return {};
}

QList<MpvTrack> realAudioTracks(const QList<MpvTrack>& tracks) {
    QList<MpvTrack> out;
    // Video and subtitle tracks drop out by type, the player's two pseudo tracks by id.
    for (const MpvTrack& track : tracks) {
        if (track.type == QLatin1String("audio") && track.id != QLatin1String("auto") &&
            track.id != QLatin1String("no"))
            out << track;
    }
    return out;
}

QList<MpvTrack> realAudioTracks(const MpvPlayer* player) {
    return player ? realAudioTracks(player->tracks()) : QList<MpvTrack>{};
}

// ---- The sheet

PlayerMoreSheet::PlayerMoreSheet(QList<MpvTrack> tracks, VideoFit fit, double rate,
                                 std::optional<PlayerSheetPart> part, QString audioId, Actions actions,
                                 AppDialog* dialog, QObject* parent)
    : QObject(parent),
      _tracks(std::move(tracks)),
      _fit(fit),
      _rate(rate),
      _part(part),
      _audioId(std::move(audioId)),
      _actions(std::move(actions)),
      _dialog(dialog) {}

QString PlayerMoreSheet::speedHeading() const { return playerSheetTitle(PlayerSheetPart::speed); }
QString PlayerMoreSheet::aspectHeading() const { return playerSheetTitle(PlayerSheetPart::aspect); }
QString PlayerMoreSheet::audioHeading() const { return playerSheetTitle(PlayerSheetPart::audio); }

QVariantList PlayerMoreSheet::speedChips() const {
    QVariantList chips;
    // The match is exact: a rate of 1.25 selects its chip, a rate of 1.1 selects none.
    for (double speed : playerSheetSpeeds())
        chips.append(QVariantMap{{QStringLiteral("label"), speedChipLabel(speed)},
                                 {QStringLiteral("selected"), speed == _rate}});
    return chips;
}

QVariantList PlayerMoreSheet::fitChips() const {
    QVariantList chips;
    for (VideoFit fit : kFits)
        chips.append(QVariantMap{{QStringLiteral("label"), fitLabel(fit)}, {QStringLiteral("selected"), fit == _fit}});
    return chips;
}

QVariantList PlayerMoreSheet::audioRows() const {
    QVariantList rows;
    for (const MpvTrack& track : _tracks)
        rows.append(QVariantMap{{QStringLiteral("label"), audioTrackLabel(track)},
                                {QStringLiteral("checked"), track.id == _audioId}});
    return rows;
}

void PlayerMoreSheet::chooseSpeed(int index) {
    // An index outside the list does nothing and leaves the sheet open. A missing action is
    // skipped, but the sheet still closes.
    if (index < 0 || index >= playerSheetSpeeds().size())
        return;
    if (_actions.speed)
        _actions.speed(playerSheetSpeeds()[index]);
    closeSheet();
}

void PlayerMoreSheet::chooseFit(int index) {
    if (index < 0 || index >= int(kFits.size()))
        return;
    if (_actions.fit)
        _actions.fit(kFits[size_t(index)]);
    closeSheet();
}

void PlayerMoreSheet::chooseAudio(int index) {
    // _tracks is this sheet's own list, fixed when it was made, so the index still fits if the
    // player's tracks have changed since.
    if (index < 0 || index >= _tracks.size())
        return;
    // A copy: the action may end the sheet and this object with it.
    const MpvTrack track = _tracks[index];
    // Becomes null if the action destroys this object; calling closeSheet then would touch freed
    // memory.
    QPointer<PlayerMoreSheet> self(this);
    if (_actions.audio)
        _actions.audio(track);
    if (self)
        closeSheet();
}

void PlayerMoreSheet::closeSheet() {
    // The QPointer turns null with the dialog, so a late choice closes nothing.
    if (_dialog)
        _dialog->close();
}

QCoro::Task<> showPlayerMoreSheet(QQuickItem* context, QList<MpvTrack> audioTracks, VideoFit fit,
                                  std::function<void(const MpvTrack&)> onAudioChoice,
                                  std::function<void(VideoFit)> onFit, std::function<void(double)> onSpeed,
                                  double rate, std::optional<PlayerSheetPart> part, const MpvPlayer* player,
                                  std::optional<QString> audioId) {
    // A given audioId wins even when it is empty; the player's selected track is asked only when
    // none was given.
    const QString chosen = audioId ? *audioId : selectedAudioId(player);
    PlayerMoreSheet::Actions actions{std::move(onAudioChoice), std::move(onFit), std::move(onSpeed)};
    // The builder owns its values and copies them into each sheet it makes, so it refers to
    // nothing local to this call.
    SheetContentBuilder content = [audioTracks = std::move(audioTracks), fit, rate, part, chosen,
                                   actions = std::move(actions)](AppDialog& dialog, QQmlEngine& engine) -> QQuickItem* {
        auto* sheet = new PlayerMoreSheet(audioTracks, fit, rate, part, chosen, actions, &dialog);
        return qmlSheetContent(engine, QStringLiteral("qrc:/Orvelle/player/PlayerMoreSheet.qml"),
                               {{QStringLiteral("sheet"), QVariant::fromValue(sheet)}}, sheet);
    };
    auto showing = showAdaptiveSheet(context, std::move(content), playerSheetTitle(part));
    co_await std::move(showing);
}

}  // namespace orvelle
