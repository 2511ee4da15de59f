#pragma once
// The caption source picker's sheet: the sources of the open media, top to
// bottom the notice that the remembered source could not be used, the audio,
// each embedded text track, the subtitle file found beside the video and,
// for a local file, the import of a subtitle file. Choosing a row closes the
// sheet with that row's index; dismissing it answers nothing.

#include "app/captions/tracks/embedded_text_track.h"
#include "app/core/store/app_settings.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <qcorotask.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

class QQuickItem;

namespace orvelle {

class AppDialog;

enum class SourceRowKind { notice, audio, track, sidecar, import };

struct SourcePickerRow {
    SourceRowKind kind = SourceRowKind::audio;
    QString label;
    // The second line; empty for none.
    QString detail;
    bool enabled = true;
    // The embedded track a track row stands for.
    std::int64_t trackId = 0;
};

struct SourcePickerFacts {
    // The remembered source could not be used: the notice says which it was.
    std::optional<RememberedSource> notice;
    bool hasAudio = true;
    std::vector<EmbeddedTextTrack> tracks;
    // The name of the subtitle file found beside the video.
    std::optional<QString> sidecarName;
    bool local = true;
};

QList<SourcePickerRow> sourcePickerRows(const SourcePickerFacts& facts);

// The logic behind SourcePickerSheet.qml.
class SourcePickerSheet : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the source picker")
    // Maps with "label", "detail", "enabled", "info" (not tappable) and "file" (the import row).
    Q_PROPERTY(QVariantList rows READ rows CONSTANT)

public:
    SourcePickerSheet(QList<SourcePickerRow> rows, AppDialog* dialog, QObject* parent = nullptr);
    QVariantList rows() const;
    // A row was tapped: closes the sheet with its index when it can be chosen.
    Q_INVOKABLE void choose(int index);

private:
    QList<SourcePickerRow> _rows;
    AppDialog* _dialog;
};

// Shows the sheet over `context`; answers the chosen row's index.
QCoro::Task<std::optional<int>> showSourcePickerSheet(QQuickItem* context, QList<SourcePickerRow> rows);

}  // namespace orvelle

namespace orvelle {

// What the label of the current caption source is made of.
struct CaptionSourceFacts {
    bool settled = false;
    bool hasMediaId = false;
    bool hasAudio = true;
    // The translated subtitle track, if any: its name and language.
    bool hasMaterial = false;
    QString materialName;
    std::optional<QString> materialLanguage;
};

// The label of the current source, as the side panel and the sheet show it;
// none before the sources are settled.
std::optional<QString> captionSourceLabel(const CaptionSourceFacts& facts);

// A platform file dialog that could not be shown; "already_active" while
// another one of it is still open.
class FileDialogError : public std::runtime_error {
public:
    explicit FileDialogError(QString code)
        : std::runtime_error("file dialog: " + code.toStdString()), _code(std::move(code)) {}
    const QString& code() const { return _code; }

private:
    QString _code;
};

// Shows the platform's dialog for one file with one of `extensions`;
// answers its location, or none when the dialog was dismissed.
using SubtitleFilePicker = std::function<QCoro::Task<std::optional<QUrl>>(QStringList extensions)>;

}  // namespace orvelle
