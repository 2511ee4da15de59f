#pragma once
// Notices that the service may word instead of the built-in texts. The
// service publishes, per UI locale, a document of "situation" texts keyed by
// situation; the reader fetches it for the current UI locale, keeps the last
// good one in memory for an hour and lets screens peek at it without waiting.
// A text from it is shown only after strict checks; otherwise the screen
// shows its built-in text.

#include "app/core/base/http_client.h"
#include "app/core/base/task_scope.h"

#include <QFuture>
#include <QPromise>
#include <QObject>
#include <QString>
#include <QStringList>
#include <qcorotask.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace orvelle {

class Clock;

class SituationCopyReader : public QObject {
    Q_OBJECT
public:
    using Document = nlohmann::ordered_json;

    static constexpr std::chrono::milliseconds requestTimeout{5000};
    static constexpr std::chrono::milliseconds maxAge{60 * 60 * 1000};

    // `origin`: the service origin; `clientHeaders`: the client identity
    // headers (no authorization is sent). Without a client the platform's
    // default one is made; without a clock the system clock is used.
    SituationCopyReader(QString origin, HttpHeaders clientHeaders, std::unique_ptr<HttpClient> client = {},
                        Clock* clock = nullptr, QObject* parent = nullptr);
    ~SituationCopyReader() override;

    // The document for the current UI locale: the cached one while it is
    // younger than an hour, else a fetch (one per locale at a time). After a
    // failed fetch, the previous document of that locale, however old, or
    // nothing. Never fails.
    QCoro::Task<std::optional<Document>> read();

    // The cached document when it was fetched for `locale` (by default the
    // current UI locale); never fetches.
    std::optional<Document> peek(const std::optional<QString>& locale = std::nullopt) const;

private:
    QCoro::Task<> _run(QString locale, quint64 id, std::shared_ptr<QPromise<std::optional<Document>>> promise);
    QCoro::Task<std::optional<Document>> _fetch(QString locale);

    QString _origin;
    HttpHeaders _headers;
    std::unique_ptr<HttpClient> _client;
    Clock* _clock;

    std::optional<Document> _document;
    QString _documentLocale;
    std::optional<qint64> _fetchedAtMs;

    struct InFlight {
        QString locale;
        quint64 id = 0;
        QFuture<std::optional<Document>> result;
    };
    std::optional<InFlight> _inFlight;
    quint64 _nextFetchId = 1;
    // Last, so its fetches are cancelled before the client they use goes.
    TaskScope _tasks{QStringLiteral("situation copy")};
};

// Whether `value` is a text fit to show: not blank, no blank at either end, at
// most `maxLength` code points, no control or separator character, no angle
// bracket, nothing shaped like an address, a domain name or an IPv4 address,
// and no placeholder in braces other than the lower-case names in `allowed`.
bool isValidSituationText(const nlohmann::ordered_json& value, int maxLength, const QStringList& allowed = {});

// The body of the "app_live_stream_unsupported" item when it is a valid
// body-only item (exactly "title", "body" and an empty "actions"); otherwise
// nothing, and the caller shows its built-in notice.
std::optional<QString> liveStreamNoticeBody(const std::optional<nlohmann::ordered_json>& document);

}  // namespace orvelle
