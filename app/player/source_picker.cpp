/*
 * Turns the facts about the open media into an ordered list of rows, shows them in an adaptive
 * sheet and answers the index of the row the user chose. The sheet's builder gives the rows to a
 * sheet object, whose choose() closes the dialog with an int, and the waiting coroutine turns that
 * int into an optional index. The index counts the notice row too, so it is only meaningful in the
 * very list that was passed in. The label of the current source is worded separately, from facts
 * of its own.
 */
#include "app/player/source_picker.h"

#include "app/core/app_dialog.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/i18n/ui_text.h"
#include "app/player/adaptive_sheet.h"

#include <QVariantMap>

namespace orvelle {

namespace {

const QString kSeparator = QStringLiteral(" · ");

// Falls back from the name to the language and then to the id, taking an empty string as missing,
// so a row never lacks a title: a track with id 3 and neither name nor language is titled "3".
QString trackTitle(const EmbeddedTextTrack& track) {
    if (track.name && !track.name->isEmpty())
        return *track.name;
    if (track.language && !track.language->isEmpty())
        return *track.language;
    return QString::number(track.id);
}

}  // namespace

QList<SourcePickerRow> sourcePickerRows(const SourcePickerFacts& facts) {
    QList<SourcePickerRow> rows;
    if (facts.notice) {
        rows.append({SourceRowKind::notice,
                     *facts.notice == RememberedSource::asr ? UiText::rememberedAudioMissing()
                                                            : UiText::rememberedTrackMissing(),
                     {}, false});
    }
    rows.append({SourceRowKind::audio, UiText::audioRecognition(),
                 facts.hasAudio ? QString() : UiText::noAudioTrack(), facts.hasAudio});
    for (const EmbeddedTextTrack& track : facts.tracks) {
        const QString language = track.language && !track.language->isEmpty()
                                     ? *track.language
                                     : orvelle::tr(QStringLiteral("自动识别"));
        rows.append({SourceRowKind::track, orvelle::tr(QStringLiteral("视频字幕")) + kSeparator + trackTitle(track),
                     language, true, track.id});
    }
    if (facts.sidecarName)
        rows.append({SourceRowKind::sidecar, UiText::sidecarSubtitles() + kSeparator + *facts.sidecarName, {}, true});
    if (facts.local)
        rows.append({SourceRowKind::import, UiText::importSubtitleFile(), {}, true});
    return rows;
}

SourcePickerSheet::SourcePickerSheet(QList<SourcePickerRow> rows, AppDialog* dialog, QObject* parent)
    : QObject(parent), _rows(std::move(rows)), _dialog(dialog) {}

QVariantList SourcePickerSheet::rows() const {
    QVariantList out;
    for (const SourcePickerRow& row : _rows)
        out.append(QVariantMap{{QStringLiteral("label"), row.label},
                               {QStringLiteral("detail"), row.detail},
                               {QStringLiteral("enabled"), row.enabled},
                               {QStringLiteral("info"), row.kind == SourceRowKind::notice},
                               {QStringLiteral("file"), row.kind == SourceRowKind::import}});
    return out;
}

void SourcePickerSheet::choose(int index) {
    // A notice is refused by its kind as well as by its disabled state, so it stays unselectable
    // even in a list that enables it.
    if (index < 0 || index >= _rows.size() || !_rows[index].enabled || _rows[index].kind == SourceRowKind::notice)
        return;
    if (_dialog)
        _dialog->close(index);
}

QCoro::Task<std::optional<int>> showSourcePickerSheet(QQuickItem* context, QList<SourcePickerRow> rows) {
    // The closure owns the rows, because the sheet may be built after this function's argument has
    // been moved from; the sheet object gets its own copy.
    SheetContentBuilder content = [rows = std::move(rows)](AppDialog& dialog, QQmlEngine& engine) -> QQuickItem* {
        auto* sheet = new SourcePickerSheet(rows, &dialog);
        return qmlSheetContent(engine, QStringLiteral("qrc:/Orvelle/player/SourcePickerSheet.qml"),
                               {{QStringLiteral("sheet"), QVariant::fromValue(sheet)}}, sheet);
    };
    auto showing = showAdaptiveSheet(context, std::move(content), QString());
    const std::optional<QVariant> answer = co_await std::move(showing);
    // Anything but an int counts as a dismissal; toInt() would turn an unconvertible answer into
    // 0, which is the first row.
    if (!answer || answer->typeId() != QMetaType::Int)
        co_return std::nullopt;
    co_return answer->toInt();
}

}  // namespace orvelle

namespace orvelle {

std::optional<QString> captionSourceLabel(const CaptionSourceFacts& facts) {
    if (!facts.settled)
        return std::nullopt;
    if (!facts.hasMediaId)
        return UiText::remoteNotTranslatable();
    if (!facts.hasMaterial)
        return facts.hasAudio ? UiText::audioRecognition() : UiText::noAudioTrack();
    // With a name the label reads like "视频字幕 · Main · en"; without one the name and its separator
    // are both left out, giving "视频字幕 · en".
    QString label = orvelle::tr(QStringLiteral("视频字幕")) + kSeparator;
    if (!facts.materialName.isEmpty())
        label += facts.materialName + kSeparator;
    label += facts.materialLanguage && !facts.materialLanguage->isEmpty() ? *facts.materialLanguage
                                                                          : orvelle::tr(QStringLiteral("自动识别"));
    return label;
}

}  // namespace orvelle
