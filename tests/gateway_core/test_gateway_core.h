#pragma once
// The media gateway's server, routing, tokens and listener repair against
// real clients, and its upstream road and fallback transport on a fake clock
// with scripted transports. No test prints the per-run secret: URLs that
// carry it are compared with QVERIFY, never QCOMPARE.

#include "app/core/base/http_client.h"
#include "app/core/base/with_timeout.h"
#include "app/telemetry/metrics.h"
#include "app/translation/gateway_resume_check.h"
#include "ov_gateway/fallback_transport.h"
#include "ov_gateway/media_gateway.h"
#include "ov_gateway/native_transport.h"
#include "ov_gateway/target_token.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_media_server.h"
#include "tests/support/fake_service.h"
#include "tests/support/test_main.h"
#include "tests/support/wait_for.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QUrlQuery>

#include <limits>

using namespace orvelle;
using namespace orvelle::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace gateway_core_test {

struct Event {
    QString name;
    Json props;
};

struct EventLog {
    std::vector<Event> events;
    MediaGateway::EventSink sink() {
        return [this](const QString& name, const Json& props) { events.push_back({name, props}); };
    }
    int count(const QString& name) const {
        return int(
            std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.name == name; }));
    }
    const Event* last(const QString& name) const {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->name == name)
                return &*it;
        return nullptr;
    }
};

inline QString secretOf(const QUrl& localUrl) {
    return localUrl.path().split('/', Qt::SkipEmptyParts).value(0);
}
inline QString segmentOf(const QUrl& localUrl, int i) {
    return localUrl.path().split('/', Qt::SkipEmptyParts).value(i);
}

// A raw request to the gateway with a real client.
inline HttpResponse ask(quint16 port, const QString& path, QByteArray method = "GET") {
    QtHttpClient client;
    HttpRequest request;
    request.method = method;
    request.url = QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path));
    request.timeout = 5s;
    return waitForOrThrow(client.send(request));
}

// One scripted step of an upstream transport.
struct Step {
    enum Kind { Answer, Socket, Timeout, Refused, Hang };
    Kind kind = Answer;
    int status = 200;
    qint64 delayMs = 0;
    QByteArray body = "media";
    QByteArray contentType = "video/mp4";
    std::optional<qint64> total;
    // Above zero: the body's bytes are reported in this many pieces spread over the delay.
    int pieces = 0;

    static Step ok(int status = 200, qint64 delayMs = 0) {
        Step s;
        s.status = status;
        s.delayMs = delayMs;
        return s;
    }
    static Step fail(Kind kind, qint64 delayMs = 0) {
        Step s;
        s.kind = kind;
        s.delayMs = delayMs;
        return s;
    }
    static Step page() {
        Step s;
        s.contentType = "text/html; charset=utf-8";
        s.body = "<html><body>blocked</body></html>";
        return s;
    }
};

class ScriptedTransport : public ProgressTransport {
public:
    explicit ScriptedTransport(FakeClock& clock) : _clock(clock) {}

    // Ends the reads under way as a closed connection would; later reads run.
    void abortReads() override {
        _waits->cancel();
        _waits = std::make_unique<TaskScope>();
    }
    // Reads started and not yet ended.
    int running = 0;

    QList<Step> script;
    Step otherwise = Step::ok();
    // Answers for "/cdn-cgi/trace"; none gives 404.
    std::optional<QByteArray> trace;
    QList<QUrl> calls;
    QList<qint64> callTimes;

    int mediaCalls() const {
        return int(std::count_if(calls.begin(), calls.end(),
                                 [](const QUrl& u) { return u.path() != QLatin1String("/cdn-cgi/trace"); }));
    }

    QCoro::Task<UpstreamResponse> fetch(QUrl target, std::optional<qint64> start,
                                        std::optional<qint64> end) override {
        UpstreamProgress none;
        return run(std::move(target), start, end, none);
    }
    QCoro::Task<UpstreamResponse> fetchBy(QUrl target, qint64, std::optional<qint64> start,
                                          std::optional<qint64> end) override {
        UpstreamProgress none;
        return run(std::move(target), start, end, none);
    }
    QCoro::Task<UpstreamResponse> fetchWithProgress(QUrl target, qint64, std::optional<qint64> start,
                                                    std::optional<qint64> end,
                                                    UpstreamProgress progress) override {
        return run(std::move(target), start, end, std::move(progress));
    }

private:
    struct Running {
        int& count;
        explicit Running(int& c) : count(c) { ++count; }
        ~Running() { --count; }
    };

    // A wait on the peer, which an abort ends as a cancelled request.
    QCoro::Task<> wait(const QUrl& target, std::chrono::milliseconds pause) {
        try {
            auto sleeping = _waits->sleep(pause, _clock);
            co_await std::move(sleeping);
        } catch (const TaskCancelled&) {
            throw HttpClientException(QStringLiteral("request cancelled"), target);
        }
    }

    QCoro::Task<UpstreamResponse> run(QUrl target, std::optional<qint64>, std::optional<qint64>,
                                      UpstreamProgress progress) {
        const Running counted(running);
        calls << target;
        callTimes << _clock.monotonicMs();
        if (target.path() == QLatin1String("/cdn-cgi/trace")) {
            UpstreamResponse r;
            r.status = trace ? 200 : 404;
            r.body = trace.value_or(QByteArray());
            co_return r;
        }
        const Step step = script.isEmpty() ? otherwise : script.takeFirst();
        if (step.pieces > 0 && progress) {
            const qint64 each = step.body.size() / step.pieces;
            for (int i = 0; i < step.pieces; ++i) {
                const auto pause = std::chrono::milliseconds(step.delayMs / step.pieces);
                co_await wait(target, pause);
                progress(each);
            }
        } else if (step.delayMs > 0) {
            const auto pause = std::chrono::milliseconds(step.delayMs);
            co_await wait(target, pause);
        }
        switch (step.kind) {
            case Step::Socket:
                throw HttpClientException(QStringLiteral("Connection refused"), target, false,
                                          HttpFailure::Socket);
            case Step::Timeout:
                throw HttpClientException(QStringLiteral("Operation timed out"), target, true);
            case Step::Refused:
                throw UpstreamException(QStringLiteral("refused by policy"), 451);
            case Step::Hang: {
                const auto never = std::chrono::milliseconds(24LL * 3600 * 1000);
                co_await wait(target, never);
                throw HttpClientException(QStringLiteral("hung"), target);
            }
            case Step::Answer:
                break;
        }
        UpstreamResponse r;
        r.status = step.status;
        r.body = step.body;
        r.contentType = QString::fromLatin1(step.contentType);
        r.total = step.total;
        co_return r;
    }

    FakeClock& _clock;
    std::unique_ptr<TaskScope> _waits = std::make_unique<TaskScope>();
};

// Lets aborted reads unwind: each abort ends its waits from the event loop.
inline bool settleReads(std::initializer_list<const ScriptedTransport*> transports) {
    const auto busy = [&] {
        return std::any_of(transports.begin(), transports.end(),
                           [](const ScriptedTransport* t) { return t->running > 0; });
    };
    for (int turn = 0; turn < 50 && busy(); ++turn)
        QCoreApplication::processEvents();
    return !busy();
}

// A leg in another network context: the same request, sent to another origin.
class OtherOriginTransport : public UpstreamTransport {
public:
    OtherOriginTransport(QUrl origin) : _origin(std::move(origin)), _inner(makeNativeTransport()) {}
    QCoro::Task<UpstreamResponse> fetch(QUrl target, std::optional<qint64> start,
                                        std::optional<qint64> end) override {
        target.setScheme(_origin.scheme());
        target.setHost(_origin.host());
        target.setPort(_origin.port());
        return _inner->fetch(target, start, end);
    }

private:
    QUrl _origin;
    std::unique_ptr<NativeTransport> _inner;
};

template <typename T>
inline bool advanceUntil(FakeClock& clock, const Pending<T>& pending, qint64 maxMs, qint64 stepMs = 10) {
    for (qint64 spent = 0; !pending.isDone() && spent <= maxMs; spent += stepMs)
        clock.advance(std::chrono::milliseconds(stepMs));
    return pending.isDone();
}

inline QString failureText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const UpstreamException& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
}

// A gateway on the fake clock with one source over scripted legs.
struct RoadFixture {
    FakeClock clock;
    EventLog log;
    std::shared_ptr<ScriptedTransport> native = std::make_shared<ScriptedTransport>(clock);
    std::shared_ptr<ScriptedTransport> fallback = std::make_shared<ScriptedTransport>(clock);
    std::unique_ptr<MediaGateway> gateway;
    QUrl local;
    MediaGateway::Source* source = nullptr;
    QUrl target = QUrl(QStringLiteral("https://cdn.example/v/media.mp4"));

    explicit RoadFixture(std::chrono::milliseconds refusalPause = 20s, bool stopBeforeConfirmed = false) {
        gateway = std::make_unique<MediaGateway>(log.sink(), clock);
        GatewaySourceOptions options;
        options.native = native;
        options.fallback = fallback;
        options.refusalPause = refusalPause;
        // The road is tested alone: the native leg is never cut short for the fallback.
        options.fallbackDelay = std::chrono::hours(1);
        options.stopBeforeConfirmed = stopBeforeConfirmed;
        local = gateway->addSource(target, RuntimePolicy(), std::move(options));
        source = gateway->sourceOf(local);
    }
    // The gateway's end aborts the reads it leaves, and they unwind before the
    // clock and the legs go.
    ~RoadFixture() {
        gateway.reset();
        settleReads({native.get(), fallback.get()});
    }

    Pending<UpstreamResponse> request(std::optional<qint64> start = std::nullopt,
                                      std::optional<qint64> end = std::nullopt) {
        return Pending<UpstreamResponse>::start(gateway->_upstream(*source, target, start, end));
    }
    // One request run to its end.
    UpstreamResponse run(qint64 maxMs = 60000) {
        auto pending = request();
        if (!advanceUntil(clock, pending, maxMs))
            throw std::runtime_error("request did not settle");
        return pending.result();
    }
};

}  // namespace gateway_core_test

using namespace gateway_core_test;

class TestGatewayCore : public QObject {
    Q_OBJECT

private slots:

    // ---- routing
    void routing_data();
    void routing();
    void secretIsRandomAndUrlSafe();

    // ---- scheme refusal
    void schemeRefusal_data();
    void schemeRefusal();
    void redirectToFileRefused();

    // ---- tokens
    void tokens();
    void longTargetReportedOncePerSource();
    void kindOf_data();
    void kindOf();
    void relocateAndPlayhead();

    // ---- listener repair
    void ensureListeningLive();
    void ensureListeningClosedListener();
    void ensureListeningPortTaken();
    void resumeCheckOnActivation();

    // ---- upstream road
    void hedgeDelay_data();
    void hedgeDelay();
    void samplesKeepTheNewest();
    void hedgeAfterTwelveSeconds();
    void gatewayEndAbortsReadsOnAPeer();
    void nativeAbortEndsASilentPeersRead();
    void retries();
    void failuresPassedOn_data();
    void failuresPassedOn();
    void refusalPause_data();
    void refusalPause();
    void refusalsWithoutPause();
    void refusalBeforeSuccess();
    void refusedBeforePlayback();
    void steadyStreamIsNotHedged();
    void firstOk();
    void slotsUrgentFirst();

    // ---- fallback transport
    void errorPage_data();
    void errorPage();
    void fallbackRouting();
    void fallbackHostSets();
    void errorPageComparesExits();
    void traceAddress_data();
    void traceAddress();
    void exitComparisonWithRealPeers_data();
    void exitComparisonWithRealPeers();

    // ---- native transport
    void nativeTransport();
    void outsideNumbers_data();
    void outsideNumbers();

    // ---- open diagnostics
    void openStages();
    void openDiagnosticsAgainstUpstream();
    void noSecretsInDiagnosticsLog();
};
