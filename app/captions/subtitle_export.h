#pragma once
// Subtitle export: the service's export request for a media id, the query
// that describes the wanted file, and the flow that downloads, shifts by the
// user's caption offset and hands the text to a save function.

#include "app/captions/caption_style.h"
#include "app/captions/subtitle_export_text.h"
#include "app/core/base/clock.h"
#include "app/core/base/http_client.h"

#include <QList>
#include <QPair>
#include <QString>

#include <qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace orvelle {

// The export query in its key order: "kind", "srcLang" (when known), "tgtLang",
// "format", "mode", "order" and the layout keys "lineChars" and "wrap".
using SubtitleExportQuery = QList<QPair<QString, QString>>;

// How one export ended: "ok", "cancelled", "no_subtitles" or "error", with
// the SubtitleExportError code behind it when there was one.
struct SubtitleExportOutcome {
    QString result;
    std::optional<QString> code;

    friend bool operator==(const SubtitleExportOutcome&, const SubtitleExportOutcome&) = default;
};

// One export's connection to the service; made for one export and closed at
// its end.
class SubtitleExportClient {
public:
    // The whole request, body included.
    static constexpr std::chrono::milliseconds kTimeout{30'000};
    // The largest file taken, and the largest error answer read for its code.
    static constexpr qint64 kMaxFileBytes = 16 * 1024 * 1024;
    static constexpr qint64 kMaxErrorBytes = 64 * 1024;

    // `client`: the platform client when none; `clock`: the system clock when none.
    SubtitleExportClient(QString baseUri, QString token, HttpHeaders headers,
                         std::unique_ptr<HttpClient> client = nullptr, Clock* clock = nullptr);
    ~SubtitleExportClient();
    SubtitleExportClient(const SubtitleExportClient&) = delete;
    SubtitleExportClient& operator=(const SubtitleExportClient&) = delete;

    // The file's text. Throws SubtitleExportError for an error answer (its
    // "error", else "network"), TimeoutError after kTimeout,
    // HttpClientException for a transport failure or a file over
    // kMaxFileBytes, and std::runtime_error for a file that is not UTF-8 or
    // an error answer over kMaxErrorBytes.
    QCoro::Task<QString> download(QString mediaId, SubtitleExportQuery query);
    // Ends the request in flight, if any; later downloads fail.
    void close();
    bool closed() const { return _closed; }

    // The request's address: the id as one path segment (everything but the
    // unreserved characters escaped), the query in its order.
    QUrl exportUrl(const QString& mediaId, const SubtitleExportQuery& query) const;

    const QString& baseUri() const { return _baseUri; }
    const HttpHeaders& headers() const { return _headers; }

private:
    QCoro::Task<QString> _fetch(HttpRequest request);

    QString _baseUri;
    QString _token;
    HttpHeaders _headers;
    std::unique_ptr<HttpClient> _client;
    Clock* _clock;
    bool _closed = false;
};

// The query for `style` (its mode and its export layout), "srt" or "vtt",
// "asr" or "track", and the session's languages.
SubtitleExportQuery subtitleExportQuery(const CaptionStyle& style, const QString& format, const QString& kind,
                                        const std::optional<QString>& sourceLanguage, const QString& targetLanguage);

// The query's "mode" of a display mode.
QString subtitleExportMode(SubtitleMode mode);

// Whether the export is still wanted.
using SubtitleExportCurrent = std::function<bool()>;
// Writes the file's text somewhere the user chose; true when it was saved.
using SubtitleExportSave = std::function<QCoro::Task<bool>(QString text)>;

// Downloads, checks the export is still current, shifts by `offsetSeconds`
// and saves. Never throws: every failure is folded into the outcome.
QCoro::Task<SubtitleExportOutcome> runSubtitleExport(SubtitleExportClient& client, SubtitleExportCurrent current,
                                                     QString mediaId, SubtitleExportQuery query,
                                                     SubtitleExportSave save, double offsetSeconds);

}  // namespace orvelle
