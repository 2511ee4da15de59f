/*
 * Fetches a subtitle file from the service and passes it, shifted in time, to a save callback.
 * `subtitleExportQuery` describes the wanted file, `download` sends the request under a timeout,
 * and `_fetch` turns the answer into text or an exception. `runSubtitleExport` drives the sequence
 * and folds exceptions into an outcome. A client that has been closed stays closed.
 */
#include "app/captions/subtitle_export.h"

#include "app/core/base/log_scrub.h"
#include "app/core/base/with_timeout.h"

#include <QDebug>

#include <QStringDecoder>
#include <QUrl>

#include <exception>
#include <stdexcept>
#include <utility>

namespace orvelle {

// The client is owned and replaced by the platform's when null. The clock is merely borrowed, so
// one passed in must outlive this object.
SubtitleExportClient::SubtitleExportClient(QString baseUri, QString token, HttpHeaders headers,
                                           std::unique_ptr<HttpClient> client, Clock* clock)
    : _baseUri(std::move(baseUri)),
      _token(std::move(token)),
      _headers(std::move(headers)),
      _client(client ? std::move(client) : std::unique_ptr<HttpClient>(createHttpClient())),
      _clock(clock ? clock : &Clock::system()) {}

SubtitleExportClient::~SubtitleExportClient() { close(); }

void SubtitleExportClient::close() {
    if (_closed)
        return;
    // Set before the call, so that a repeated or nested close, including the destructor's, does
    // nothing.
    _closed = true;
    _client->close();
}

QUrl SubtitleExportClient::exportUrl(const QString& mediaId, const SubtitleExportQuery& query) const {
    QUrl url(_baseUri);
    // The id "a/b" gives "/v1/media/a%2Fb/export". `setPath` replaces whatever path `_baseUri`
    // had.
    const QString path =
        QStringLiteral("/v1/media/") + QString::fromLatin1(QUrl::toPercentEncoding(mediaId)) + QStringLiteral("/export");
    // Already encoded: Tolerant mode keeps the escapes, so "/" inside the id
    // stays "%2F" and never becomes a separator.
    url.setPath(path, QUrl::TolerantMode);
    QByteArray encoded;
    for (const auto& [key, value] : query) {
        if (!encoded.isEmpty())
            encoded += '&';
        // Keys and values are escaped one by one, so "&" or "=" inside a value cannot split the
        // query.
        encoded += QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value);
    }
    url.setQuery(QString::fromLatin1(encoded), QUrl::TolerantMode);
    return url;
}

// The arguments are taken by value because the coroutine can outlive the caller's own strings. The
// exception for a refused id surfaces when the task is awaited.
QCoro::Task<QString> SubtitleExportClient::download(QString mediaId, SubtitleExportQuery query) {
    // QUrl turns "%2E" back into ".", so an id of dots alone would reach the
    // service as a dot segment and name another path. No media id is made of
    // dots; such an id is refused before anything is sent.
    if (mediaId == QLatin1String(".") || mediaId == QLatin1String(".."))
        throw std::invalid_argument("media id cannot be a path segment");
    HttpRequest request;
    request.method = "POST";
    request.url = exportUrl(mediaId, query);
    request.headers = _headers;
    setHeader(request.headers, "Authorization", "Bearer " + _token.toUtf8());
    request.maxBodyBytes = kMaxFileBytes;
    request.failOverLimit = true;
    QCoro::Task<QString> fetch = _fetch(std::move(request));
    const QString operation = QStringLiteral("subtitle export");
    // The limit spans all of `_fetch`, so a slow body counts as much as a slow connection.
    QString text = co_await withTimeout<QString>(std::move(fetch), kTimeout, *_clock, operation);
    co_return text;
}

QCoro::Task<QString> SubtitleExportClient::_fetch(HttpRequest request) {
    HttpResponse response = co_await _client->send(std::move(request));
    if (response.status == 200) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                         QStringDecoder::Flag::ConvertInitialBom);
        // Assigning to a QString is what runs the conversion, so `hasError` has to be asked
        // afterwards. The flag for the initial byte order mark keeps it in the text as a
        // character.
        QString text = decoder.decode(response.body);
        if (decoder.hasError())
            throw std::runtime_error("subtitle export: the file is not UTF-8");
        co_return text;
    }
    // The request's own limit is the 16 MiB meant for files, so an error body needs this smaller
    // one, checked before the body is parsed for its code.
    if (response.body.size() > kMaxErrorBytes)
        throw std::runtime_error("subtitle export: error answer too large");
    throw SubtitleExportError(subtitleExportErrorCode(response.body, response.header("content-type")));
}

QString subtitleExportMode(SubtitleMode mode) {
    switch (mode) {
        case SubtitleMode::translated:
            return QStringLiteral("translation");
        case SubtitleMode::bilingual:
            return QStringLiteral("bilingual");
        case SubtitleMode::source:
            return QStringLiteral("source");
    }
    // Reached for a value outside the enumerators, which is then exported as bilingual.
    return QStringLiteral("bilingual");
}

SubtitleExportQuery subtitleExportQuery(const CaptionStyle& style, const QString& format, const QString& kind,
                                        const std::optional<QString>& sourceLanguage, const QString& targetLanguage) {
    SubtitleExportQuery query;
    query.append({QStringLiteral("kind"), kind});
    // An unknown source language is left out altogether instead of being sent as an empty value.
    if (sourceLanguage && !sourceLanguage->isEmpty())
        query.append({QStringLiteral("srcLang"), *sourceLanguage});
    query.append({QStringLiteral("tgtLang"), targetLanguage});
    query.append({QStringLiteral("format"), format});
    query.append({QStringLiteral("mode"), subtitleExportMode(style.mode)});
    query.append({QStringLiteral("order"), QStringLiteral("translation-first")});
    const nlohmann::ordered_json layout = captionExportLayout(style, sourceLanguage, targetLanguage);
    // The key list fixes the order in the query. A key that is missing from the layout, or whose
    // value is not an integer, is skipped.
    for (const char* key : {"lineChars", "wrap"}) {
        const auto it = layout.find(key);
        if (it != layout.end() && it->is_number_integer())
            query.append({QString::fromLatin1(key), QString::number(it->get<qint64>())});
    }
    return query;
}

// `client` is held by reference across the awaits, so it must live until this task has finished.
QCoro::Task<SubtitleExportOutcome> runSubtitleExport(SubtitleExportClient& client, SubtitleExportCurrent current,
                                                     QString mediaId, SubtitleExportQuery query,
                                                     SubtitleExportSave save, double offsetSeconds) {
    std::optional<QString> code;
    try {
        QCoro::Task<QString> download = client.download(mediaId, query);
        const QString text = co_await std::move(download);
        // Asked after the download, which can take up to 30 seconds, so that an export no longer
        // wanted does not reach the save step. It is not asked again once saving has begun.
        if (!current())
            co_return SubtitleExportOutcome{QStringLiteral("cancelled"), std::nullopt};
        QString shifted = shiftSubtitleTimes(text, offsetSeconds);
        QCoro::Task<bool> saving = save(std::move(shifted));
        const bool saved = co_await std::move(saving);
        // A save that returns false counts as "cancelled", not as an error; one that throws ends
        // up in the handlers below.
        co_return SubtitleExportOutcome{saved ? QStringLiteral("ok") : QStringLiteral("cancelled"), std::nullopt};
    } catch (const SubtitleExportError& e) {
        // This is the one handler that sets a code. Timeouts, transport failures and bad UTF-8 end
        // as "error" without one.
        code = e.code();
        qWarning().noquote() << "subtitle export failed:" << scrubLogText(e.code());
    } catch (const std::exception& e) {
        qWarning().noquote() << "subtitle export failed:" << scrubLogText(QString::fromUtf8(e.what()));
    } catch (...) {
        qWarning().noquote() << "subtitle export failed: an error of unknown kind";
    }
    // A file that has no subtitles gets a result of its own, so callers can tell it from a failure
    // without looking at the code.
    if (code && *code == QLatin1String("no_subtitles"))
        co_return SubtitleExportOutcome{QStringLiteral("no_subtitles"), code};
    co_return SubtitleExportOutcome{QStringLiteral("error"), code};
}

}  // namespace orvelle
