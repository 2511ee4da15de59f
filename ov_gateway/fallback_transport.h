#pragma once
// A source's upstream transport: the native leg first, a second leg in
// another network context when the native answer looks blocked, learned per
// host, with the last failure of each leg kept for diagnosis and a comparison
// of the two legs' public exit addresses when the native leg gets a web page.

#include "app/core/base/clock.h"
#include "app/core/base/task_scope.h"
#include "ov_gateway/pending.h"
#include "ov_gateway/upstream.h"

#include <QSet>
#include <QString>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace orvelle {

// True when an answer is an HTML page where media was asked for. `start` is
// the request's first byte, or none.
bool isErrorPageResponse(const UpstreamResponse& response, std::optional<qint64> start);

// The exit address an answer of "/cdn-cgi/trace" states on its "ip=" line;
// empty for another status, a body over 4096 bytes or no such line.
QString traceExitAddress(const UpstreamResponse& answer);

class FallbackTransport : public ProgressTransport {
public:
    FallbackTransport(std::shared_ptr<UpstreamTransport> native, std::shared_ptr<UpstreamTransport> fallback,
                      std::chrono::milliseconds fallbackDelay, Clock& clock = Clock::system());

    // The transport's name in events.
    static QString name() { return QStringLiteral("native>webview"); }
    bool usingFallback() const { return !fallbackHosts.isEmpty(); }
    // "n<native reason>_p<fallback reason>", either part only when set; none when neither is.
    std::optional<QString> failures() const;

    QCoro::Task<UpstreamResponse> _fetch(QUrl target, qint64 deadline, std::optional<qint64> end,
                                         std::optional<qint64> start, UpstreamProgress progress,
                                         qint64 maxBody = 0);

    QCoro::Task<UpstreamResponse> fetch(QUrl target, std::optional<qint64> start,
                                        std::optional<qint64> end) override;
    QCoro::Task<UpstreamResponse> fetchBy(QUrl target, qint64 deadline, std::optional<qint64> start,
                                          std::optional<qint64> end) override;
    QCoro::Task<UpstreamResponse> fetchWithProgress(QUrl target, qint64 deadline, std::optional<qint64> start,
                                                    std::optional<qint64> end,
                                                    UpstreamProgress progress) override;

    // Ends the reads under way on both legs.
    void abortReads() override;

    // The reason text of a failure ("html", "403", "load", "timeout", "tls", ...).
    static QString _reason(std::exception_ptr error);

    // Starts the exit comparison once per transport.
    void _noteErrorPage(const QUrl& target);
    Pending<QString> _exitMatch(const QUrl& target);
    QCoro::Task<QString> _compareExits(QUrl target);
    QCoro::Task<> _settleExit();

    std::shared_ptr<UpstreamTransport> native;
    std::shared_ptr<UpstreamTransport> fallback;
    std::chrono::milliseconds fallbackDelay;
    QSet<QString> fallbackHosts;
    QSet<QString> nativeHosts;
    QSet<QString> fallbackFailedHosts;
    std::optional<QString> nativeFailure;
    std::optional<QString> fallbackFailure;
    std::optional<Pending<QString>> exitCheck;
    QString exitResult;

private:
    // One read through `transport`, limited by the request's deadline and an
    // optional earlier limit.
    QCoro::Task<UpstreamResponse> _read(UpstreamTransport& transport, QUrl target, qint64 deadline,
                                        std::optional<qint64> earlierLimit, std::optional<qint64> start,
                                        std::optional<qint64> end, UpstreamProgress progress, qint64 maxBody);
    // What one leg gave: an answer, or the failure (an HTML error page where
    // media was asked for counts as `UpstreamErrorPage`).
    struct LegOutcome {
        std::optional<UpstreamResponse> answer;
        std::exception_ptr failure;
    };
    QCoro::Task<LegOutcome> _leg(UpstreamTransport& transport, QUrl target, qint64 deadline,
                                 std::optional<qint64> earlierLimit, std::optional<qint64> start,
                                 std::optional<qint64> end, UpstreamProgress progress, qint64 maxBody);
    // The exit address one leg reports for `trace`, or empty.
    QCoro::Task<QString> _exitAddress(std::shared_ptr<UpstreamTransport> transport, QUrl trace);

    Clock& _clock;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    TaskScope _tasks{QStringLiteral("fallback transport")};

public:
    ~FallbackTransport() override { *_alive = false; }
};

}  // namespace orvelle
