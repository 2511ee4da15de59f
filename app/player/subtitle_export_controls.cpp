/*
 * Drives the subtitle export: it keeps the chosen format, the busy flag and the result message for
 * the view, and runs the export as a coroutine that asks for a place to save and writes the file.
 * runExport() copies what it needs before it first suspends, then passes a save function and a
 * check that the export is still wanted to the export client's run. The control may be destroyed
 * while a dialog or request is open, so code that runs after a suspension goes through guarded
 * pointers. The view follows a single changed signal, also sent when the translation session
 * changes.
 */
#include "app/player/subtitle_export_controls.h"

#include "app/auth/auth_service.h"
#include "app/captions/caption_style.h"
#include "app/core/base/async.h"
#include "app/core/base/clock.h"
#include "app/core/base/request_counter.h"
#include "app/core/i18n/ui_locale.h"
#include "app/core/store/app_settings.h"
#include "app/telemetry/analytics.h"
#include "app/translation/translation_session.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QQmlEngine>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace orvelle {

namespace {

QString mimeTypeOf(const QString& format) {
    return format == QLatin1String("vtt") ? QStringLiteral("text/vtt") : QStringLiteral("application/x-subrip");
}

// Thrown by writeExportedFile() and matched by messageFor(), so both must use this one constant.
constexpr const char* kFolderNotWritable = "folder_not_writable";

// The folder the last export was saved in, for a video that has none; it
// lasts as long as the program.
QString& lastExportFolder() {
    static QString folder;
    return folder;
}

std::optional<QString> messageFor(const SubtitleExportOutcome& outcome) {
    const QString& result = outcome.result;
    // Tested before the general error below, which would otherwise hide the advice to pick another
    // folder. A result not listed here leaves the control without a message.
    if (result == QLatin1String("error") && outcome.code == QLatin1String(kFolderNotWritable))
        return tr(QStringLiteral("无法写入这个文件夹，请换一个文件夹保存"));
    if (result == QLatin1String("ok"))
        return tr(QStringLiteral("导出成功"));
    if (result == QLatin1String("no_subtitles"))
        return tr(QStringLiteral("这段视频还没有可导出的字幕"));
    if (result == QLatin1String("error"))
        return tr(QStringLiteral("导出失败，请重试"));
    return std::nullopt;
}

// The save function's work: a dialog only while the export is still wanted,
// and "saved" only once the bytes are in the chosen file.
QCoro::Task<bool> saveExport(QByteArray bytes, SubtitleExportCurrent current,
                             QPointer<SubtitleExportControls> control, SaveFilePicker picker, QString name,
                             QString mimeType) {
    // Checked before the picker is called, so an export that has gone stale opens no dialog.
    if (!control || !current())
        co_return false;
    QCoro::Task<std::optional<QUrl>> picking = picker(name, mimeType);
    const std::optional<QUrl> chosen = co_await std::move(picking);
    if (!chosen)
        co_return false;
    // This throws when the file cannot be written, so the folder is remembered and true is
    // answered only after a complete save.
    writeExportedFile(*chosen, bytes);
    lastExportFolder() = QFileInfo(chosen->toLocalFile()).absolutePath();
    co_return true;
}

}  // namespace

SaveFileRequest::SaveFileRequest(QString suggestedName, QString mimeType, QString folder, QObject* parent)
    : DialogRequest(parent),
      _suggestedName(std::move(suggestedName)),
      _mimeType(std::move(mimeType)),
      _folder(std::move(folder)) {}

QUrl SaveFileRequest::folder() const { return _folder.isEmpty() ? QUrl() : QUrl::fromLocalFile(_folder); }

// Unlike folder(), which is an empty URL when no folder is set, this falls back to the home
// directory so that the suggestion is a full path.
QUrl SaveFileRequest::suggestedLocation() const {
    const QDir folder = _folder.isEmpty() ? QDir::home() : QDir(_folder);
    return QUrl::fromLocalFile(folder.filePath(_suggestedName));
}

QString SaveFileRequest::acceptText() { return orvelle::tr(QStringLiteral("保存")); }

// The first candidate that still exists as a directory wins, the video's folder before the last
// one used; an empty or deleted folder is passed over, and the home directory is the last resort.
QString exportFolderFor(const QString& videoFolder, const QString& lastFolder) {
    for (const QString& folder : {videoFolder, lastFolder}) {
        if (!folder.isEmpty() && QFileInfo(folder).isDir())
            return QFileInfo(folder).absoluteFilePath();
    }
    return QDir::homePath();
}

QStringList SaveFileRequest::nameFilters() const {
    if (_mimeType == QLatin1String("text/vtt"))
        return {QStringLiteral("WebVTT (*.vtt)")};
    return {QStringLiteral("SubRip (*.srt)")};
}

void writeExportedFile(const QUrl& location, const QByteArray& bytes) {
    if (!location.isLocalFile() || location.toLocalFile().isEmpty())
        throw std::runtime_error("subtitle export: the chosen location is not a file");
    // QSaveFile writes to a temporary file and replaces the target only in commit(), so a failed
    // export leaves an existing file as it was.
    QSaveFile file(location.toLocalFile());
    const QFileInfo folder(QFileInfo(file.fileName()).absolutePath());
    // Tested ahead of open() so that this case gets its own error code, and with it its own
    // message, instead of a general failure.
    if (!folder.isDir() || !folder.isWritable()) {
        qWarning().noquote() << "subtitle export: the chosen folder takes no file";
        throw SubtitleExportError(QString::fromLatin1(kFolderNotWritable));
    }
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error("subtitle export: cannot open " + file.fileName().toStdString() + ": " +
                                 file.errorString().toStdString());
    if (file.write(bytes) != bytes.size()) {
        // Copied before the write is cancelled, so the exception describes the write that failed.
        const std::string error = file.errorString().toStdString();
        file.cancelWriting();
        throw std::runtime_error("subtitle export: cannot write " + file.fileName().toStdString() + ": " + error);
    }
    if (!file.commit())
        throw std::runtime_error("subtitle export: cannot save " + file.fileName().toStdString() + ": " +
                                 file.errorString().toStdString());
}

SubtitleExportControls::SubtitleExportControls(Inputs inputs, QObject* parent)
    : QObject(parent), _inputs(std::move(inputs)) {
    _follow();
}

SubtitleExportControls::~SubtitleExportControls() {
    // The slots read members of this class, and QObject's own destructor would drop the
    // connections only after those members are gone.
    QObject::disconnect(_requestConnection);
    QObject::disconnect(_followConnection);
}

void SubtitleExportControls::setFormat(const QString& format) {
    if (format != QLatin1String("srt") && format != QLatin1String("vtt"))
        return;
    // The choice is locked while an export runs: the running one reports its own format.
    if (_busy || format == _format)
        return;
    _format = format;
    emit changed();
}

bool SubtitleExportControls::hasTranslatedCues() const {
    TranslationSession* session = _inputs.session ? _inputs.session() : nullptr;
    return session && session->hasTranslatedCues();
}

QString SubtitleExportControls::line() const {
    // The result of the last export takes precedence over the hint and stays until the next export
    // starts.
    if (_message)
        return *_message;
    if (!hasTranslatedCues())
        return orvelle::tr(QStringLiteral("翻译出字幕后才能导出"));
    return {};
}

QString SubtitleExportControls::buttonText() { return orvelle::tr(QStringLiteral("导出字幕")); }

void SubtitleExportControls::setTextScale(double scale) {
    if (scale == _textScale)
        return;
    _textScale = scale;
    emit changed();
}

double SubtitleExportControls::formatWidth() const {
    const double scale = std::isfinite(_textScale) ? _textScale : 1.0;
    // Text scaling widens the field up to double and never narrows it: 1.5 gives 117, 3 gives 156
    // and 0.8 stays at 78. A scale that is not finite counts as 1.
    return std::clamp(78.0 * scale, 78.0, 156.0);
}

void SubtitleExportControls::setExportRequest(RequestCounter* counter) {
    if (counter == _exportRequest)
        return;
    // The previous counter is let go first, so it can no longer start exports; passing null only
    // detaches.
    QObject::disconnect(_requestConnection);
    _exportRequest = counter;
    if (!counter)
        return;
    _requestConnection = connect(counter, &RequestCounter::valueChanged, this, [this] {
        // A request is dropped while there are no translated cues, a check that exportSubtitles()
        // does not make.
        if (hasTranslatedCues())
            _tasks.start(runExport(), "subtitle export");
    });
}

void SubtitleExportControls::refresh() {
    _follow();
    emit changed();
}

void SubtitleExportControls::_follow() {
    QObject::disconnect(_followConnection);
    TranslationSession* session = _inputs.session ? _inputs.session() : nullptr;
    _followed = session;
    // Runs on each change of the followed object and moves the connection when the inputs now
    // answer another session. Without a session the settings are followed instead, so a session
    // that appears later is noticed at their next change or through refresh().
    const auto rebuild = [this] {
        TranslationSession* now = _inputs.session ? _inputs.session() : nullptr;
        if (now != _followed.data())
            _follow();
        emit changed();
    };
    if (session)
        _followConnection = connect(session, &TranslationSession::changed, this, rebuild);
    else if (_inputs.settings)
        _followConnection = connect(_inputs.settings, &AppSettings::changed, this, rebuild);
}

void SubtitleExportControls::exportSubtitles() {
    _tasks.start(runExport(), "subtitle export");
}

SaveFilePicker SubtitleExportControls::_picker() {
    if (_inputs.picker)
        return _inputs.picker;
    // The returned function can outlive the control, so it holds a guarded pointer. The video's
    // folder is looked up when the picker is called, not when it is made.
    QPointer<SubtitleExportControls> self(this);
    return [self](QString suggestedName, QString mimeType) -> QCoro::Task<std::optional<QUrl>> {
        if (!self)
            throw std::runtime_error("the export control is gone");
        const QString video = self->_inputs.folder ? self->_inputs.folder() : QString();
        return self->_dialogPick(std::move(suggestedName), std::move(mimeType),
                                 exportFolderFor(video, lastExportFolder()));
    };
}

QCoro::Task<std::optional<QUrl>> SubtitleExportControls::_dialogPick(QString suggestedName, QString mimeType,
                                                                     QString folder) {
    std::unique_ptr<DialogRequest> request =
        std::make_unique<SaveFileRequest>(std::move(suggestedName), std::move(mimeType), std::move(folder));
    // The unique_ptr owns the request; without this mark the QML engine could delete it once the
    // signal hands it to QML.
    QQmlEngine::setObjectOwnership(request.get(), QQmlEngine::CppOwnership);
    // Must come before the request is moved into dialogAnswer(), after which this pointer would be
    // null.
    emit saveDialogRequested(static_cast<SaveFileRequest*>(request.get()));
    const QString noView = QStringLiteral("no view shows the save dialog");
    QCoro::Task<std::optional<QUrl>> answer = dialogAnswer(std::move(request), noView);
    const std::optional<QUrl> chosen = co_await std::move(answer);
    co_return chosen;
}

QCoro::Task<> SubtitleExportControls::runExport() {
    // Nothing suspends between this check and the line that sets the flag, so two exports cannot
    // both get past it.
    if (_busy)
        co_return;
    TranslationSession* session = _inputs.session ? _inputs.session() : nullptr;
    const std::optional<QString> token = _inputs.auth ? _inputs.auth->token() : std::nullopt;
    // Without a session, a token or settings the export ends silently, before the busy flag or the
    // message is touched.
    if (!session || !token || token->isEmpty() || !_inputs.settings)
        co_return;

    QPointer<SubtitleExportControls> self(this);
    const QPointer<TranslationSession> snapshot(session);
    const QPointer<AuthService> auth(_inputs.auth);
    // Compared later together with the token, so a sign-out followed by a sign-in is noticed even
    // if the token comes out the same.
    const int changes = auth->sessionChanges();

    // Style, format, languages and offset are read once here, so the query, the file name and the
    // final report agree even if the user changes a setting while the export runs.
    const CaptionStyle style = CaptionStyle::fromSettings(*_inputs.settings);
    const QString format = _format;
    const QString mediaId = session->mediaId();
    const double offset = _inputs.settings->captionTimeOffset(mediaId);
    const std::optional<QString> sourceLanguage = session->sourceLanguage();
    const QString targetLanguage = session->targetLanguage();
    const QString kind = session->material() ? QStringLiteral("track") : QStringLiteral("asr");
    const SubtitleExportQuery query = subtitleExportQuery(style, format, kind, sourceLanguage, targetLanguage);
    const QString mode = subtitleExportMode(style.mode);
    // Used only in the file name: the target language, except that a source-only export is named
    // after the source language, or "source" when that is unknown.
    QString language = targetLanguage;
    if (style.mode == SubtitleMode::source)
        language = sourceLanguage && !sourceLanguage->isEmpty() ? *sourceLanguage : QStringLiteral("source");
    const QString title = _inputs.title ? _inputs.title() : QString();
    const QString fileName = subtitleExportFilename(title, language, format);
    const QString exportSource = _inputs.exportSource;
    const QPointer<Analytics> analytics(_inputs.analytics);

    // Holds only while the control, the session and the sign-in are all the ones the export began
    // with; switching to another video's session makes it false.
    const SubtitleExportCurrent current = [self, snapshot, auth, token, changes] {
        if (!self || !snapshot || !auth)
            return false;
        const TranslationSession* now = self->_inputs.session ? self->_inputs.session() : nullptr;
        return now == snapshot.data() && auth->token() == token && auth->sessionChanges() == changes;
    };

    std::unique_ptr<HttpClient> http = _inputs.httpClient ? _inputs.httpClient() : nullptr;
    SubtitleExportClient client(auth->baseUrl(), *token, _inputs.headers, std::move(http), _inputs.clock);

    if (analytics) {
        ControlArgs args;
        args.option = format.toStdString();
        if (_inputs.attempt)
            args.attempt = _inputs.attempt();
        analytics->control(QStringLiteral("subtitle_export"), args);
    }

    _busy = true;
    // Clears the previous result, so an old success or failure is not shown beside the running
    // export.
    _message.reset();
    emit changed();

    const SaveFilePicker picker = _picker();
    // Captures values and a guarded pointer rather than this, since it may be called after the
    // control has been destroyed.
    const SubtitleExportSave save = [current, self, picker, fileName, format](QString text) {
        return saveExport(text.toUtf8(), current, self, picker, fileName, mimeTypeOf(format));
    };

    // Starts as an error, so an exception that leaves it unassigned is still reported as a failed
    // export.
    SubtitleExportOutcome outcome{QStringLiteral("error"), std::nullopt};
    try {
        QCoro::Task<SubtitleExportOutcome> running =
            runSubtitleExport(client, current, mediaId, query, save, offset);
        outcome = co_await std::move(running);
        // The control may have been destroyed during the wait, so its members are reached only
        // through the guarded pointer from here on.
        if (self) {
            self->_message = messageFor(outcome);
            emit self->changed();
        }
    } catch (...) {
        reportUncaught(QStringLiteral("subtitle export"), std::current_exception());
    }

    // Placed after the try block so that it runs on success and failure alike; the client lives in
    // the coroutine's frame, not in the control.
    client.close();
    // Uses only local copies, so the outcome is reported even when the control is gone.
    if (analytics)
        analytics->subtitleExportFinished(format, mode, outcome.result, offset != 0, exportSource);
    if (self) {
        // Cleared last and on both paths; if it stayed set, later exports would return at once and
        // the format would remain locked.
        self->_busy = false;
        emit self->changed();
    }
}

}  // namespace orvelle
