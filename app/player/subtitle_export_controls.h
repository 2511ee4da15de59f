#pragma once
// The export control at the foot of the caption inspector: a choice between
// SRT and VTT, the export button and one line of text under them. This is
// its state and the export action; SubtitleExportControls.qml draws it and
// shows the save dialog that the action asks for.
//
// An export snapshots the session, the token and the sign-in service's
// session-change count; once any of them changes, or the control goes away,
// the export ends as "cancelled" at its next check and never opens a dialog.
// Whatever the outcome, the export's client is closed and the export reported.

#include "app/captions/subtitle_export.h"
#include "app/core/base/http_client.h"
#include "app/core/base/request_counter.h"
#include "app/core/base/task_scope.h"
#include "app/core/dialog_request.h"
#include "app/telemetry/analytics.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace orvelle {

class AppSettings;
class AuthService;
class Clock;
class TranslationSession;

// One showing of the save dialog, answered by the view that shows it.
class SaveFileRequest : public DialogRequest {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the export control for its view")
    Q_PROPERTY(QString suggestedName READ suggestedName CONSTANT)
    Q_PROPERTY(QStringList nameFilters READ nameFilters CONSTANT)
    // The folder the dialog opens in, and the suggested file in it: the
    // dialog hands back what it is given as a local-file URL.
    Q_PROPERTY(QUrl folder READ folder CONSTANT)
    Q_PROPERTY(QUrl suggestedLocation READ suggestedLocation CONSTANT)
    Q_PROPERTY(QString acceptText READ acceptText CONSTANT)

public:
    SaveFileRequest(QString suggestedName, QString mimeType, QString folder = {}, QObject* parent = nullptr);

    QString suggestedName() const { return _suggestedName; }
    const QString& mimeType() const { return _mimeType; }
    // "SubRip (*.srt)" or "WebVTT (*.vtt)" for the file type.
    QStringList nameFilters() const;
    QUrl folder() const;
    QUrl suggestedLocation() const;
    static QString acceptText();

private:
    QString _suggestedName;
    QString _mimeType;
    QString _folder;
};

// The folder a save dialog opens in: `videoFolder` when it is an existing
// folder, else `lastFolder` when it is one, else the home folder.
QString exportFolderFor(const QString& videoFolder, const QString& lastFolder);

// Shows the save dialog with a suggested name and a file type ("text/vtt" or
// "application/x-subrip"); completes with the chosen location, or none when
// the user closed it. Throws when no dialog can be shown.
using SaveFilePicker = std::function<QCoro::Task<std::optional<QUrl>>(QString suggestedName, QString mimeType)>;

// Writes `bytes` to the local file `location` through a temporary sibling that
// replaces it only once everything is written, so a failed write never leaves
// the chosen file half written. Throws SubtitleExportError
// "folder_not_writable" when the chosen folder takes no file, and
// std::runtime_error on any other failure.
void writeExportedFile(const QUrl& location, const QByteArray& bytes);

class SubtitleExportControls : public QObject {
    Q_OBJECT
    // SubtitleExportControls.qml is the view of the same name.
    QML_NAMED_ELEMENT(SubtitleExportControlsState)
    QML_UNCREATABLE("Made by the panel that shows it")
    Q_PROPERTY(QString format READ format WRITE setFormat NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(bool hasTranslatedCues READ hasTranslatedCues NOTIFY changed)
    // The export button is enabled.
    Q_PROPERTY(bool canExport READ canExport NOTIFY changed)
    // The line under the row: the message, else the hint while nothing can be exported.
    Q_PROPERTY(QString line READ line NOTIFY changed)
    Q_PROPERTY(QString buttonText READ buttonText NOTIFY changed)
    // The user's text scale; widens the format choice.
    Q_PROPERTY(double textScale READ textScale WRITE setTextScale NOTIFY changed)
    Q_PROPERTY(double formatWidth READ formatWidth NOTIFY changed)

public:
    struct Inputs {
        AppSettings* settings = nullptr;
        AuthService* auth = nullptr;
        Analytics* analytics = nullptr;
        // The client identity headers of every service request.
        HttpHeaders headers;
        // The current translation session, or none.
        std::function<TranslationSession*()> session;
        // The attempt report of the current session (the control event's
        // attempt), or none.
        std::function<std::optional<ControlAttempt>()> attempt;
        // "local", "app_player" or "web_page".
        QString exportSource;
        // The title of the playing video.
        std::function<QString()> title;
        // The folder of the playing file; empty when it has none.
        std::function<QString()> folder;
        // The HTTP client of each export; the platform client when empty.
        std::function<std::unique_ptr<HttpClient>()> httpClient;
        // The system clock when none.
        Clock* clock = nullptr;
        // The view's save dialog when empty.
        SaveFilePicker picker;
    };

    explicit SubtitleExportControls(Inputs inputs, QObject* parent = nullptr);
    ~SubtitleExportControls() override;

    QString format() const { return _format; }
    void setFormat(const QString& format);
    bool busy() const { return _busy; }
    QString message() const { return _message.value_or(QString()); }
    bool hasTranslatedCues() const;
    bool canExport() const { return hasTranslatedCues() && !_busy; }
    QString line() const;
    static QString buttonText();
    double textScale() const { return _textScale; }
    void setTextScale(double scale);
    double formatWidth() const;

    // The request counter; the handler moves from the previous one (none: no requests).
    void setExportRequest(RequestCounter* counter);
    RequestCounter* exportRequest() const { return _exportRequest; }

    // Reads the current session again (the panel calls it when the player
    // changes sessions) and follows its changes, or the settings' without one.
    Q_INVOKABLE void refresh();
    // The button.
    Q_INVOKABLE void exportSubtitles();
    // The export action; completes once the export has ended. Nothing while
    // busy, without a session or while signed out.
    QCoro::Task<> runExport();

signals:
    void changed();
    // The view shows a save dialog for `request` and answers it.
    void saveDialogRequested(orvelle::SaveFileRequest* request);

private:
    QCoro::Task<std::optional<QUrl>> _dialogPick(QString suggestedName, QString mimeType, QString folder);
    SaveFilePicker _picker();
    void _follow();

    Inputs _inputs;
    QString _format = QStringLiteral("srt");
    bool _busy = false;
    std::optional<QString> _message;
    double _textScale = 1.0;
    QPointer<RequestCounter> _exportRequest;
    QMetaObject::Connection _requestConnection;
    QPointer<TranslationSession> _followed;
    QMetaObject::Connection _followConnection;
    // An export under way ends as "cancelled" at its next check once the
    // control has gone, so that its client is still closed and it is reported.
    TaskScope _tasks{QStringLiteral("subtitle export controls")};

public:
    TaskScope& tasks() { return _tasks; }
};

}  // namespace orvelle
