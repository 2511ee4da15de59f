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

namespace {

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
        return int(std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.name == name; }));
    }
    const Event* last(const QString& name) const {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->name == name)
                return &*it;
        return nullptr;
    }
};

QString secretOf(const QUrl& localUrl) { return localUrl.path().split('/', Qt::SkipEmptyParts).value(0); }
QString segmentOf(const QUrl& localUrl, int i) { return localUrl.path().split('/', Qt::SkipEmptyParts).value(i); }

// A raw request to the gateway with a real client.
HttpResponse ask(quint16 port, const QString& path, QByteArray method = "GET") {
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
                                                    std::optional<qint64> end, UpstreamProgress progress) override {
        return run(std::move(target), start, end, std::move(progress));
    }

private:
    QCoro::Task<UpstreamResponse> run(QUrl target, std::optional<qint64>, std::optional<qint64>,
                                      UpstreamProgress progress) {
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
                co_await _clock.sleep(pause);
                progress(each);
            }
        } else if (step.delayMs > 0) {
            const auto pause = std::chrono::milliseconds(step.delayMs);
            co_await _clock.sleep(pause);
        }
        switch (step.kind) {
        case Step::Socket:
            throw HttpClientException(QStringLiteral("Connection refused"), target, false, HttpFailure::Socket);
        case Step::Timeout:
            throw HttpClientException(QStringLiteral("Operation timed out"), target, true);
        case Step::Refused:
            throw UpstreamException(QStringLiteral("refused by policy"), 451);
        case Step::Hang: {
            const auto never = std::chrono::milliseconds(24LL * 3600 * 1000);
            co_await _clock.sleep(never);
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
};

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
bool advanceUntil(FakeClock& clock, const Pending<T>& pending, qint64 maxMs, qint64 stepMs = 10) {
    for (qint64 spent = 0; !pending.isDone() && spent <= maxMs; spent += stepMs)
        clock.advance(std::chrono::milliseconds(stepMs));
    return pending.isDone();
}

QString failureText(const std::exception_ptr& error) {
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

}  // namespace

class TestGatewayCore : public QObject {
    Q_OBJECT

private slots:
    // ---------------------------------------------------------------- routing

    void routing_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("counted");
        QTest::addColumn<bool>("unknownTarget");
        // $S: the secret, $I: the source id, $T: the main target's token.
        QTest::newRow("alive") << "/$S/alive" << QByteArray("GET") << 204 << 0 << false;
        QTest::newRow("alive without secret") << "/wrongsecretxxxxx/alive" << QByteArray("GET") << 404 << 1 << false;
        QTest::newRow("wrong secret") << "/wrongsecretxxxxx/$I/$T/media" << QByteArray("GET") << 404 << 1 << false;
        QTest::newRow("3 segments") << "/$S/$I/$T" << QByteArray("GET") << 404 << 1 << false;
        QTest::newRow("5 segments") << "/$S/$I/$T/media/x" << QByteArray("GET") << 404 << 1 << false;
        QTest::newRow("unknown source") << "/$S/nosuchsource/$T/media" << QByteArray("GET") << 404 << 1 << false;
        QTest::newRow("POST") << "/$S/$I/$T/media" << QByteArray("POST") << 404 << 1 << false;
        QTest::newRow("bad token") << "/$S/$I/!!notbase64!!/media" << QByteArray("GET") << 502 << 1 << true;
        QTest::newRow("short token") << "/$S/$I/a/media" << QByteArray("GET") << 502 << 1 << true;
        QTest::newRow("unknown handle") << "/$S/$I/~999999999/media" << QByteArray("GET") << 502 << 1 << true;
    }

    void routing() {
        QFETCH(QString, path);
        QFETCH(QByteArray, method);
        QFETCH(int, status);
        QFETCH(int, counted);
        QFETCH(bool, unknownTarget);

        EventLog log;
        MediaGateway gateway(log.sink());
        waitForOrThrow(gateway.start());
        const QUrl local = gateway.addSource(QUrl("https://cdn.example/a.mp4"), RuntimePolicy());
        path.replace("$S", secretOf(local)).replace("$I", segmentOf(local, 1)).replace("$T", segmentOf(local, 2));

        const std::int64_t before = gateway.stats.servedRequests;
        const HttpResponse answer = ask(*gateway.port(), path, method);
        QCOMPARE(answer.status, status);
        QCOMPARE(answer.body.size(), 0);
        QCOMPARE(gateway.stats.servedRequests - before, std::int64_t(counted));
        if (unknownTarget) {
            const Event* e = log.last("gateway_error");
            QVERIFY(e);
            QCOMPARE(QString::fromStdString(e->props["error"].get<std::string>()), QStringLiteral("unknown target"));
            QCOMPARE(gateway.openCounts(local)->serveFailures, 1);
        }
    }

    void secretIsRandomAndUrlSafe() {
        MediaGateway gateway;
        waitForOrThrow(gateway.start());
        const QUrl a = gateway.addSource(QUrl("https://cdn.example/a.m3u8"), RuntimePolicy());
        const QString secret = secretOf(a);
        QCOMPARE(secret.size(), 16);
        QVERIFY(QRegularExpression("^[A-Za-z0-9_-]{16}$").match(secret).hasMatch());
        QCOMPARE(a.host(), QStringLiteral("127.0.0.1"));
        QCOMPARE(segmentOf(a, 3), QStringLiteral("index.m3u8"));
        const QUrl b = gateway.addSource(QUrl("https://cdn.example/b.mp4"), RuntimePolicy());
        QCOMPARE(segmentOf(b, 3), QStringLiteral("media"));
        QVERIFY(segmentOf(a, 1) != segmentOf(b, 1));
        QVERIFY(secretOf(b) == secret);
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                                 gateway.addSource(QUrl("file:///etc/passwd"), RuntimePolicy()));
    }

    // ---------------------------------------------------------- scheme refusal

    void schemeRefusal_data() {
        QTest::addColumn<QString>("target");
        QTest::newRow("file") << "file://$FILE";
        QTest::newRow("qrc") << "qrc:/assets/demo/tears-of-steel/v2/manifest.json";
        QTest::newRow("data") << "data:text/plain;base64,b3ZfbWFya2VyX2J5dGVz";
        QTest::newRow("ftp") << "ftp://127.0.0.1/x";
    }

    void schemeRefusal() {
        QFETCH(QString, target);
        QTemporaryFile file;
        QVERIFY(file.open());
        file.write("ov_marker_bytes");
        file.flush();
        target.replace("$FILE", file.fileName());

        EventLog log;
        MediaGateway gateway(log.sink());
        waitForOrThrow(gateway.start());
        const QUrl local = gateway.addSource(QUrl("https://cdn.example/a.mp4"), RuntimePolicy());
        // Through the router, as a token.
        const QString token = encodeTargetToken(QUrl(target), {});
        const HttpResponse answer = ask(
            *gateway.port(), QStringLiteral("/%1/%2/%3/media").arg(secretOf(local), segmentOf(local, 1), token));
        QCOMPARE(answer.status, 502);
        QVERIFY(answer.body.isEmpty());
        MediaGateway::Source* source = gateway.sourceOf(local);
        QCOMPARE(gateway.stats.upstreamRequests, 0);
        const std::int64_t refusedByRoute = source->diagnostics.upstreamErrors;

        // Through the upstream road and both transports: refused before any I/O.
        QVERIFY_THROWS_EXCEPTION(UpstreamException, waitForOrThrow(gateway._upstream(*source, QUrl(target))));
        QCOMPARE(gateway.stats.upstreamRequests, 0);
        QCOMPARE(source->diagnostics.upstreamErrors, refusedByRoute + 1);
        QVERIFY_THROWS_EXCEPTION(UpstreamException, waitForOrThrow(makeNativeTransport()->fetch(QUrl(target), {}, {})));
        FallbackTransport both(makeNativeTransport(), makeNativeTransport(), 4s);
        QVERIFY_THROWS_EXCEPTION(UpstreamException, waitForOrThrow(both.fetch(QUrl(target), {}, {})));
        QVERIFY(both.fallbackHosts.isEmpty());
        for (const Event& e : log.events)
            QVERIFY(!QString::fromStdString(e.props.dump()).contains("ov_marker_bytes"));
    }

    void redirectToFileRefused() {
        QTemporaryFile file;
        QVERIFY(file.open());
        file.write("ov_marker_bytes");
        file.flush();
        FakeService upstream;
        upstream.on("GET", "/media.mp4", FakeAnswer::redirect(302, "file://" + file.fileName().toUtf8()));
        upstream.on("GET", "/data.mp4", FakeAnswer::redirect(302, "data:text/plain,ov_marker_bytes"));

        // Every caller of the platform client.
        QtHttpClient client;
        HttpRequest request;
        request.url = upstream.url("/media.mp4");
        try {
            waitForOrThrow(client.send(request));
            QFAIL("the redirect was followed");
        } catch (const HttpClientException& e) {
            QCOMPARE(e.kind(), HttpFailure::Protocol);
            QVERIFY(!e.message().contains("ov_marker_bytes"));
        }
        // The gateway's transport.
        auto native = makeNativeTransport();
        for (const QString& path : {QStringLiteral("/media.mp4"), QStringLiteral("/data.mp4")}) {
            try {
                const UpstreamResponse r = waitForOrThrow(native->fetch(upstream.url(path), {}, {}));
                QVERIFY2(false, qPrintable(QStringLiteral("answered %1").arg(r.status)));
            } catch (const HttpClientException& e) {
                QCOMPARE(e.kind(), HttpFailure::Protocol);
            }
        }
        QCOMPARE(FallbackTransport::_reason(std::make_exception_ptr(
                     HttpClientException("x", QUrl(), false, HttpFailure::Protocol))),
                 QStringLiteral("http"));
    }

    // ------------------------------------------------------------------ tokens

    void tokens() {
        const QString base = QStringLiteral("https://cdn.example/");
        const QUrl fits(base + QString(1536 - base.size(), 'a'));
        const QUrl over(base + QString(1537 - base.size(), 'b'));
        int longCalls = 0;
        const auto onLong = [&](qsizetype) { ++longCalls; };

        const QString own = encodeTargetToken(fits, onLong);
        QCOMPARE(own.size(), 2048);
        QVERIFY(!own.startsWith('~'));
        QCOMPARE(decodeTargetToken(own), fits);
        QCOMPARE(longCalls, 0);

        // Unpadded base64url never has a length of 4n+1: 1537 bytes encode to 2050 characters.
        const QString handle = encodeTargetToken(over, onLong);
        QVERIFY(handle.startsWith('~'));
        QCOMPARE(longCalls, 1);
        QCOMPARE(encodeTargetToken(over, onLong), handle);
        QCOMPARE(decodeTargetToken(handle), over);

        QCOMPARE(decodeTargetToken(QString()), std::nullopt);
        QCOMPARE(decodeTargetToken(QStringLiteral("~")), std::nullopt);
        QCOMPARE(decodeTargetToken(QStringLiteral("a")), std::nullopt);
        QCOMPARE(decodeTargetToken(QStringLiteral("aGk=")), std::nullopt);  // padding is not part of a token
        const QString notUtf8 = QString::fromLatin1(QByteArray("\xff\xfe\xfd").toBase64(
            QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
        QCOMPARE(decodeTargetToken(notUtf8), std::nullopt);

        // The first of 4001 long targets is evicted.
        const QUrl firstLong(base + QStringLiteral("first/") + QString(1600, 'c'));
        const QString firstHandle = encodeTargetToken(firstLong, {});
        QString lastHandle;
        for (int i = 0; i < 4000; ++i)
            lastHandle = encodeTargetToken(QUrl(base + QString::number(i) + '/' + QString(1600, 'd')), {});
        QCOMPARE(decodeTargetToken(firstHandle), std::nullopt);
        QVERIFY(decodeTargetToken(lastHandle).has_value());
        // Evicted, the target gets a new handle.
        QVERIFY(encodeTargetToken(firstLong, {}) != firstHandle);
    }

    void longTargetReportedOncePerSource() {
        EventLog log;
        MediaGateway gateway(log.sink());
        waitForOrThrow(gateway.start());
        const QUrl target(QStringLiteral("https://cdn.example/") + QString(3000, 'x') + QStringLiteral(".m3u8"));
        const QUrl local = gateway.addSource(target, RuntimePolicy());
        QVERIFY(segmentOf(local, 2).startsWith('~'));
        gateway._localUrl(*gateway.sourceOf(local), target, QStringLiteral("index.m3u8"));
        QCOMPARE(log.count("gateway_long_target"), 1);
        QCOMPARE(log.last("gateway_long_target")->props["length"].get<int>(), 4034);
        gateway.addSource(target, RuntimePolicy());
        QCOMPARE(log.count("gateway_long_target"), 2);
    }

    void kindOf_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("segment");
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("name");
        QTest::newRow("no dot") << "https://h/a/segment" << true << "" << "seg.ts";
        QTest::newRow("M4S") << "https://h/a/part.M4S" << true << "" << "seg.m4s";
        QTest::newRow("jpg") << "https://h/a/part.jpg" << true << "" << "seg.ts";
        QTest::newRow("M3U8") << "https://h/a/LIST.M3U8" << true << "" << "index.m3u8";
        QTest::newRow("dot in folder only") << "https://h/a.b/part" << true << "" << "seg.ts";
        QTest::newRow("webvtt") << "https://h/subs/x.webvtt?t=1" << true << "" << "seg.webvtt";
        QTest::newRow("main file") << "https://h/v.mp4" << false << "" << "media";
        QTest::newRow("main playlist") << "https://h/v.m3u8?sig=1" << false << "" << "index.m3u8";
        QTest::newRow("role") << "https://h/key" << true << "key.bin" << "key.bin";
    }

    void kindOf() {
        QFETCH(QString, target);
        QFETCH(bool, segment);
        QFETCH(QString, role);
        QFETCH(QString, name);
        const std::optional<QString> r = role.isEmpty() ? std::nullopt : std::optional<QString>(role);
        QCOMPARE(MediaGateway::_kindOf(QUrl(target), segment, r), name);
    }

    void relocateAndPlayhead() {
        MediaGateway gateway;
        waitForOrThrow(gateway.start());
        const QUrl local = gateway.addSource(QUrl("https://cdn.example/a.mp4"), RuntimePolicy());
        const quint16 port = *gateway.port();

        QUrl moved = local;
        moved.setPort(port == 50000 ? 50001 : 50000);
        QVERIFY(gateway.relocate(moved) == local);
        QUrl otherHost = moved;
        otherHost.setHost("localhost");
        QVERIFY(gateway.relocate(otherHost) == otherHost);
        QUrl noSecret = moved;
        noSecret.setPath("/notthesecret/" + segmentOf(local, 1) + "/x/media");
        QVERIFY(gateway.relocate(noSecret) == noSecret);
        QVERIFY(gateway.relocate(local) == local);

        gateway.updatePlayhead(local, 12.5, 600.0);
        MediaGateway::Source* source = gateway.sourceOf(local);
        QCOMPARE(source->playhead, 12.5);
        QCOMPARE(source->duration, 600.0);
        gateway.updatePlayhead(local, 13.0, 0.0);
        gateway.updatePlayhead(local, 14.0, -3.0);
        gateway.updatePlayhead(local, 15.0);
        QCOMPARE(source->playhead, 15.0);
        QCOMPARE(source->duration, 600.0);
        // No source: nothing happens.
        gateway.updatePlayhead(QUrl("http://127.0.0.1:1/a/b"), 1.0);
        QCOMPARE(gateway.openCounts(QUrl("http://127.0.0.1:1/a/nosuch/c/media")), std::nullopt);
        QVERIFY(!gateway.servedIframesOnly(local));

        // release raises the generation of the URL's client kind.
        QUrl extract = local;
        extract.setQuery("client=extract");
        gateway.release(extract);
        gateway.release(extract);
        gateway.release(local);
        QCOMPARE(source->generation("extract"), 2);
        QCOMPARE(source->generation(QString()), 1);
        QCOMPARE(source->generation("player"), 0);
    }

    // ---------------------------------------------------------- listener repair

    void ensureListeningLive() {
        EventLog log;
        MediaGateway gateway(log.sink());
        waitForOrThrow(gateway.start());
        QVERIFY(!waitForOrThrow(gateway.ensureListening()));
        QCOMPARE(log.count("gateway_rebind"), 0);
        QVERIFY(!gateway.lastRebindAt());
        QCOMPARE(gateway.stats.servedRequests, 0);
    }

    void ensureListeningClosedListener() {
        EventLog log;
        MediaGateway gateway(log.sink());
        waitForOrThrow(gateway.start());
        const QUrl local = gateway.addSource(QUrl("https://cdn.example/a.mp4"), RuntimePolicy());
        const quint16 port = *gateway.port();
        gateway.server()->close();

        // Concurrent callers share one check.
        auto first = gateway.ensureListening();
        auto second = gateway.ensureListening();
        QVERIFY(waitForOrThrow(std::move(first)));
        QVERIFY(waitForOrThrow(std::move(second)));
        QCOMPARE(log.count("gateway_rebind"), 1);
        QCOMPARE(log.last("gateway_rebind")->props["samePort"].get<bool>(), true);
        QVERIFY(gateway.lastRebindAt());
        QCOMPARE(*gateway.port(), port);
        const HttpResponse alive = ask(port, QStringLiteral("/%1/alive").arg(secretOf(local)));
        QCOMPARE(alive.status, 204);
        QVERIFY(!waitForOrThrow(gateway.ensureListening()));
    }

    void ensureListeningPortTaken() {
        EventLog log;
        MediaGateway gateway(log.sink());
        waitForOrThrow(gateway.start());
        const QUrl local = gateway.addSource(QUrl("https://cdn.example/a.mp4"), RuntimePolicy());
        const quint16 port = *gateway.port();
        gateway.server()->close();
        QTcpServer squatter;
        QVERIFY(squatter.listen(QHostAddress::LocalHost, port));

        QVERIFY(waitForOrThrow(gateway.ensureListening(300ms)));
        QCOMPARE(log.last("gateway_rebind")->props["samePort"].get<bool>(), false);
        QVERIFY(*gateway.port() != port);
        const QUrl moved = gateway.relocate(local);
        QCOMPARE(moved.port(), int(*gateway.port()));
        QVERIFY(moved.path() == local.path());
        QCOMPARE(ask(*gateway.port(), QStringLiteral("/%1/alive").arg(secretOf(local))).status, 204);
    }

    void resumeCheckOnActivation() {
        EventLog log;
        MediaGateway gateway(log.sink());
        waitForOrThrow(gateway.start());
        GatewayResumeCheck check([&gateway] { return gateway.ensureListening(); }, 0ms);
        AppLifecycle lifecycle;
        check.watchApplication(lifecycle);
        lifecycle.report(AppLifecycleState::inactive);
        lifecycle.report(AppLifecycleState::hidden);
        QCOMPARE(check.runs(), 0);
        gateway.server()->close();
        lifecycle.report(AppLifecycleState::resumed);
        QCOMPARE(check.runs(), 1);
        QTRY_COMPARE(log.count("gateway_rebind"), 1);
        // Waking from sleep counts as a return too.
        check.prepareForSleep(true);
        QCOMPARE(check.runs(), 1);
        check.prepareForSleep(false);
        QCOMPARE(check.runs(), 2);
        QTest::qWait(50);
        QCOMPARE(log.count("gateway_rebind"), 1);
    }

    // ----------------------------------------------------------- upstream road

    void hedgeDelay_data() {
        QTest::addColumn<QList<int>>("samples");
        QTest::addColumn<int>("delayMs");
        QTest::newRow("no samples") << QList<int>{} << 12000;
        QTest::newRow("median 2000") << QList<int>{1000, 2000, 4000} << 6000;
        QTest::newRow("5000 only") << QList<int>{5000} << 15000;
        QTest::newRow("even count: upper middle") << QList<int>{1000, 3000, 2500, 100} << 7500;
    }

    void hedgeDelay() {
        QFETCH(QList<int>, samples);
        QFETCH(int, delayMs);
        RoadFixture f;
        for (int ms : samples)
            f.source->recordMs(ms);
        QCOMPARE(std::chrono::ceil<std::chrono::milliseconds>(f.source->hedgeDelay(6000ms)).count(), delayMs);
    }

    void samplesKeepTheNewest() {
        RoadFixture f;
        for (int i = 1; i <= 12; ++i)
            f.source->recordMs(i);
        QCOMPARE(f.source->recentMs.size(), size_t(9));
        QCOMPARE(f.source->recentMs.front(), 4);
        f.source->recordRate(131071, 10);
        f.source->recordRate(131072, 0);
        QVERIFY(f.source->recentRates.empty());
        f.source->recordRate(131072, 1024);
        QCOMPARE(f.source->recentRates.front(), 128.0);
        QVERIFY(f.source->steady(128 * 1000 / 3 + 100, 1000));
        QVERIFY(!f.source->steady(128 * 1000 / 3 - 100, 1000));
    }

    void hedgeAfterTwelveSeconds() {
        RoadFixture f;
        f.native->script = {Step::fail(Step::Hang), Step::ok(200)};
        auto pending = f.request(0, 1000);
        f.clock.advance(11999ms);
        QCOMPARE(f.native->mediaCalls(), 1);
        f.clock.advance(1ms);
        QVERIFY(pending.isDone());
        QCOMPARE(f.native->callTimes.value(1), 12000);
        QCOMPARE(pending.result().status, 200);
        QCOMPARE(f.gateway->stats.hedgedRequests, 1);
        QCOMPARE(f.gateway->stats.upstreamRequests, 2);
        const Event* e = f.log.last("gateway_upstream");
        QVERIFY(e);
        QCOMPARE(e->props["hedged"].get<bool>(), true);
        QVERIFY(e->props["range"].get<std::string>() == "0-1000");
        QVERIFY(e->props["transport"].get<std::string>() == "native>webview");
        QVERIFY(e->props["host"].get<std::string>() == "cdn.example");
    }

    void retries() {
        RoadFixture f;
        f.run();  // the host answers natively from now on
        const qint64 t0 = f.clock.monotonicMs();
        f.native->script = {Step::fail(Step::Socket), Step::fail(Step::Socket), Step::ok(206)};
        auto pending = f.request();
        QVERIFY(advanceUntil(f.clock, pending, 5000, 1));
        QCOMPARE(pending.result().status, 206);
        QCOMPARE(f.log.count("gateway_upstream_retry"), 2);
        QCOMPARE(f.native->callTimes.mid(1), (QList<qint64>{t0, t0 + 300, t0 + 900}));
        QCOMPARE(f.fallback->mediaCalls(), 0);
    }

    void failuresPassedOn_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("calls");
        QTest::addColumn<int>("retryEvents");
        QTest::addColumn<QString>("reason");
        QTest::newRow("third socket failure") << int(Step::Socket) << 3 << 2 << "socket";
        QTest::newRow("error page") << -1 << 1 << 0 << "html";
        QTest::newRow("upstream exception") << int(Step::Refused) << 1 << 0 << "451";
    }

    void failuresPassedOn() {
        QFETCH(int, kind);
        QFETCH(int, calls);
        QFETCH(int, retryEvents);
        QFETCH(QString, reason);
        RoadFixture f;
        f.run();
        f.native->otherwise = kind < 0 ? Step::page() : Step::fail(Step::Kind(kind));
        auto pending = f.request();
        QVERIFY(advanceUntil(f.clock, pending, 10000));
        QVERIFY(pending.failed());
        QCOMPARE(f.native->mediaCalls() - 1, calls);
        QCOMPARE(f.log.count("gateway_upstream_retry"), retryEvents);
        QCOMPARE(FallbackTransport::_reason(pending.error()), reason);
        QCOMPARE(f.source->diagnostics.upstreamErrors + f.source->diagnostics.upstreamBad, 1);
    }

    void refusalPause_data() {
        QTest::addColumn<int>("probeStatus");
        QTest::newRow("probe answered") << 200;
        QTest::newRow("probe refused") << 403;
    }

    void refusalPause() {
        QFETCH(int, probeStatus);
        RoadFixture f(20s);
        f.run();
        f.native->script = {Step::ok(403)};
        QCOMPARE(f.run().status, 403);
        QCOMPARE(f.log.count("gateway_source_paused"), 1);
        QVERIFY(f.source->pausedUntil.has_value());

        const int callsBefore = f.native->mediaCalls();
        f.native->script = {Step::ok(probeStatus), Step::ok(200)};
        auto b = f.request();
        auto c = f.request();
        f.clock.advance(19990ms);
        QCOMPARE(f.native->mediaCalls(), callsBefore);
        f.clock.advance(20ms);
        if (probeStatus == 200) {
            QVERIFY(advanceUntil(f.clock, b, 1000));
            QVERIFY(advanceUntil(f.clock, c, 1000));
            QCOMPARE(b.result().status, 200);
            QCOMPARE(c.result().status, 200);
            QVERIFY(!f.source->pausedUntil);
            QCOMPARE(f.gateway->stoppedStatus(f.local), std::nullopt);
        } else {
            QVERIFY(advanceUntil(f.clock, b, 1000));
            QVERIFY(advanceUntil(f.clock, c, 1000));
            QCOMPARE(f.native->mediaCalls(), callsBefore + 1);
            QCOMPARE(f.log.count("gateway_source_expired"), 1);
            QCOMPARE(f.gateway->stoppedStatus(f.local), 403);
            const bool bProbe = !b.failed();
            const Pending<UpstreamResponse>& waiter = bProbe ? c : b;
            QVERIFY(waiter.failed());
            QCOMPARE(failureText(waiter.error()), QStringLiteral("upstream refused (source stopped)"));
            // Later requests fail at once, before any network use.
            auto later = f.request();
            QVERIFY(later.isDone() && later.failed());
            QCOMPARE(f.native->mediaCalls(), callsBefore + 1);
        }
    }

    void refusalsWithoutPause() {
        RoadFixture f(0ms);
        f.run();
        const auto statusesGive = [&](QList<int> statuses) {
            for (int s : statuses) {
                f.native->script = {Step::ok(s)};
                f.run();
            }
            return f.gateway->stoppedStatus(f.local);
        };
        QCOMPARE(statusesGive({429, 429, 429, 429}), std::nullopt);
        QCOMPARE(statusesGive({403, 410, 200, 403, 403}), std::nullopt);
        QCOMPARE(f.log.count("gateway_source_paused"), 0);
        QCOMPARE(statusesGive({410}), 410);
        QCOMPARE(f.log.count("gateway_source_expired"), 1);
    }

    void refusalBeforeSuccess() {
        RoadFixture f(20s);
        f.native->otherwise = Step::ok(403);
        f.fallback->otherwise = Step::ok(403);
        for (int i = 0; i < 4; ++i)
            QCOMPARE(f.run().status, 403);
        QVERIFY(!f.source->pausedUntil);
        QCOMPARE(f.gateway->stoppedStatus(f.local), std::nullopt);
    }

    void refusedBeforePlayback() {
        RoadFixture f(20s, true);
        std::optional<double> stoppedAt;
        int stoppedWith = 0;
        f.source->onStopped = [&](std::optional<double> playhead, int status) {
            stoppedAt = playhead;
            stoppedWith = status;
        };
        f.gateway->updatePlayhead(f.local, 42.0);
        f.run();
        f.clock.advance(5000ms);
        f.native->script = {Step::ok(410)};
        f.run();
        QCOMPARE(f.gateway->stoppedStatus(f.local), 410);
        QCOMPARE(f.gateway->refusedBeforePlayback(f.local), 410);
        QCOMPARE(f.gateway->stoppedAfter(f.local), 5000);
        QCOMPARE(stoppedAt, 42.0);
        QCOMPARE(stoppedWith, 410);
        f.gateway->confirmPlayback(f.local);
        QCOMPARE(f.gateway->refusedBeforePlayback(f.local), std::nullopt);
        QCOMPARE(f.gateway->stoppedStatus(f.local), 410);
    }

    void steadyStreamIsNotHedged() {
        RoadFixture f;
        f.gateway->hedgeSteady = [] { return true; };
        Step slow = Step::ok(200, 30000);
        slow.body = QByteArray(2'000'000, 'x');
        slow.pieces = 30;
        f.native->script = {slow};
        QCOMPARE(f.run(40000).status, 200);
        QCOMPARE(f.native->mediaCalls(), 1);
        QCOMPARE(f.gateway->stats.hedgedRequests, 0);
        QCOMPARE(f.source->recentRates.size(), size_t(1));
        // A small body says nothing about the rate.
        f.native->script = {Step::ok(200, 10)};
        f.run();
        QCOMPARE(f.source->recentRates.size(), size_t(1));
        // A trickle is hedged.
        RoadFixture g;
        g.gateway->hedgeSteady = [] { return true; };
        Step trickle = Step::ok(200, 60000);
        trickle.body = QByteArray(1000, 'x');
        trickle.pieces = 10;
        g.native->script = {trickle, Step::ok(200)};
        QCOMPARE(g.run(70000).status, 200);
        QCOMPARE(g.gateway->stats.hedgedRequests, 1);
        QCOMPARE(g.native->callTimes.value(1), 12000);
    }

    void firstOk() {
        Pending<UpstreamResponse> failing;
        Pending<UpstreamResponse> notFound;
        auto racing = MediaGateway::_firstOk({failing, notFound});
        Pending<UpstreamResponse> outcome = Pending<UpstreamResponse>::start(std::move(racing));
        failing.fail(std::make_exception_ptr(UpstreamException("gone")));
        QVERIFY(!outcome.isDone());
        UpstreamResponse r;
        r.status = 404;
        notFound.resolve(r);
        QVERIFY(outcome.isDone());
        QCOMPARE(outcome.result().status, 404);

        Pending<UpstreamResponse> a, b;
        Pending<UpstreamResponse> both = Pending<UpstreamResponse>::start(MediaGateway::_firstOk({a, b}));
        a.fail(std::make_exception_ptr(UpstreamException("first")));
        b.fail(std::make_exception_ptr(UpstreamException("second")));
        QCOMPARE(failureText(both.error()), QStringLiteral("second"));

        Pending<UpstreamResponse> slow, good;
        Pending<UpstreamResponse> won = Pending<UpstreamResponse>::start(MediaGateway::_firstOk({slow, good}));
        r.status = 206;
        good.resolve(r);
        QCOMPARE(won.result().status, 206);
    }

    void slotsUrgentFirst() {
        RoadFixture f;
        std::vector<PendingSignal> gates(5);
        QStringList order;
        std::vector<Pending<int>> runs;
        const auto launch = [&](int i, bool urgent) {
            PendingSignal gate = gates[i];
            std::function<QCoro::Task<int>()> action = [gate, i, &order]() -> QCoro::Task<int> {
                order << QString::number(i);
                co_await gate.wait();
                co_return i;
            };
            runs.push_back(Pending<int>::start(f.source->limited<int>(f.gateway->stats, action, urgent)));
        };
        launch(0, false);
        launch(1, false);
        launch(2, false);
        launch(3, false);
        launch(4, true);
        QCOMPARE(order, (QStringList{"0", "1", "2"}));
        gates[0].resolve(true);
        QCOMPARE(order, (QStringList{"0", "1", "2", "4"}));
        gates[1].resolve(true);
        QCOMPARE(order, (QStringList{"0", "1", "2", "4", "3"}));
        for (auto& g : gates)
            g.resolve(true);
        QCOMPARE(f.gateway->stats.maxConcurrentUpstream, 3);
        QCOMPARE(f.source->active, 0);
        QCOMPARE(runs[4].result(), 4);
    }

    // ------------------------------------------------------ fallback transport

    void errorPage_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<qint64>("start");
        QTest::addColumn<bool>("page");
        const QByteArray html = "<html>blocked</html>";
        QTest::newRow("page") << 200 << QByteArray("text/html; charset=utf-8") << html << qint64(-1) << true;
        QTest::newRow("playlist labelled html")
            << 200 << QByteArray("text/html; charset=utf-8") << QByteArray("\xEF\xBB\xBF#EXTM3U\n") << qint64(-1)
            << false;
        QTest::newRow("captions") << 200 << QByteArray("text/html") << QByteArray("  WEBVTT\n") << qint64(-1) << false;
        QTest::newRow("dash") << 200 << QByteArray("TEXT/HTML") << QByteArray("<?xml?><MPD>") << qint64(-1) << false;
        QTest::newRow("206 from 1000") << 206 << QByteArray("text/html") << html << qint64(1000) << false;
        QTest::newRow("206 from 0") << 206 << QByteArray("text/html") << html << qint64(0) << true;
        QTest::newRow("too large") << 200 << QByteArray("text/html") << QByteArray(262145, 'a') << qint64(-1) << false;
        QTest::newRow("largest") << 200 << QByteArray("text/html") << QByteArray(262144, 'a') << qint64(-1) << true;
        QTest::newRow("control byte") << 200 << QByteArray("text/html") << QByteArray("<html>\x01") << qint64(-1)
                                      << false;
        QTest::newRow("empty") << 200 << QByteArray("text/html") << QByteArray() << qint64(-1) << false;
        QTest::newRow("video") << 200 << QByteArray("video/mp4") << html << qint64(-1) << false;
        QTest::newRow("403") << 403 << QByteArray("text/html") << html << qint64(-1) << false;
    }

    void errorPage() {
        QFETCH(int, status);
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, body);
        QFETCH(qint64, start);
        QFETCH(bool, page);
        UpstreamResponse r;
        r.status = status;
        r.contentType = QString::fromLatin1(type);
        r.body = body;
        const std::optional<qint64> s = start < 0 ? std::nullopt : std::optional<qint64>(start);
        QCOMPARE(isErrorPageResponse(r, s), page);
    }

    void fallbackRouting() {
        FakeClock clock;
        auto native = std::make_shared<ScriptedTransport>(clock);
        auto fallback = std::make_shared<ScriptedTransport>(clock);
        FallbackTransport t(native, fallback, 4000ms, clock);
        const auto fetch = [&](const QString& url) {
            auto pending = Pending<UpstreamResponse>::start(
                t.fetchBy(QUrl(url), clock.monotonicMs() + 60000, std::nullopt, std::nullopt));
            if (!advanceUntil(clock, pending, 60000))
                throw std::runtime_error("fetch did not settle");
            return pending;
        };
        // A slow first host moves to the fallback, and so does every later host.
        native->script = {Step::ok(200, 5000)};
        QCOMPARE(fetch("https://a.example/v").result().status, 200);
        QVERIFY(t.fallbackHosts.contains("a.example"));
        QCOMPARE(t.nativeFailure, QStringLiteral("timeout"));
        QVERIFY(t.usingFallback());
        QCOMPARE(fetch("https://b.example/v").result().status, 200);
        QCOMPARE(native->mediaCalls(), 1);
        QCOMPARE(fallback->mediaCalls(), 2);
        QCOMPARE(t.failures(), QStringLiteral("ntimeout"));
    }

    void fallbackHostSets() {
        FakeClock clock;
        auto native = std::make_shared<ScriptedTransport>(clock);
        auto fallback = std::make_shared<ScriptedTransport>(clock);
        FallbackTransport t(native, fallback, 4000ms, clock);
        const auto fetch = [&](const QString& url) {
            auto pending = Pending<UpstreamResponse>::start(
                t.fetchBy(QUrl(url), clock.monotonicMs() + 60000, std::nullopt, std::nullopt));
            advanceUntil(clock, pending, 60000);
            return pending;
        };
        // No host native: a fallback 404 is the answer.
        native->script = {Step::ok(404)};
        fallback->script = {Step::ok(404)};
        QCOMPARE(fetch("https://a.example/v").result().status, 404);
        QCOMPARE(t.fallbackFailure, QStringLiteral("404"));
        QCOMPARE(t.failures(), QStringLiteral("n404_p404"));
        // 416 counts as success and makes the host native.
        native->script = {Step::ok(416)};
        QCOMPARE(fetch("https://n.example/v").result().status, 200);  // a.example sent everyone to the fallback
        t.fallbackHosts.clear();
        native->script = {Step::ok(416)};
        QCOMPARE(fetch("https://n.example/v").result().status, 416);
        QVERIFY(t.nativeHosts.contains("n.example"));
        // A native host's 403 comes back unchanged, no fallback tried.
        const int fallbackCalls = fallback->mediaCalls();
        native->script = {Step::ok(403)};
        QCOMPARE(fetch("https://n.example/v").result().status, 403);
        QCOMPARE(fallback->mediaCalls(), fallbackCalls);
        // Another host native, this one's 500 and a failing fallback: the 500 answer.
        native->script = {Step::ok(500)};
        fallback->script = {Step::fail(Step::Socket)};
        QCOMPARE(fetch("https://b.example/v").result().status, 500);
        QVERIFY(t.fallbackFailedHosts.contains("b.example"));
        QCOMPARE(t.failures(), QStringLiteral("n500_psocket"));
        // From then on b.example's refusals come back at once.
        native->script = {Step::ok(429)};
        const int before = fallback->mediaCalls();
        QCOMPARE(fetch("https://b.example/v").result().status, 429);
        QCOMPARE(fallback->mediaCalls(), before);
    }

    void errorPageComparesExits() {
        FakeClock clock;
        auto native = std::make_shared<ScriptedTransport>(clock);
        auto fallback = std::make_shared<ScriptedTransport>(clock);
        native->trace = QByteArray("fl=1\nip=192.0.2.7\nts=1\n");
        fallback->trace = QByteArray("ip=192.0.2.7\r\n");
        FallbackTransport t(native, fallback, 4000ms, clock);
        native->script = {Step::page()};
        auto pending = Pending<UpstreamResponse>::start(
            t.fetchBy(QUrl("https://a.example/v.mp4"), clock.monotonicMs() + 60000, std::nullopt, std::nullopt));
        QVERIFY(advanceUntil(clock, pending, 10000));
        QCOMPARE(pending.result().status, 200);
        QCOMPARE(t.failures(), QStringLiteral("nhtmlipsame"));
        QCOMPARE(native->calls.last().toString(), QStringLiteral("https://a.example/cdn-cgi/trace"));
    }

    void traceAddress_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("address");
        QTest::newRow("v4") << 200 << QByteArray("fl=1\nip=203.0.113.5\nts=1\n") << "203.0.113.5";
        QTest::newRow("v6, carriage return") << 206 << QByteArray("ip=2001:db8::1 \r\n") << "2001:db8::1";
        QTest::newRow("first line wins") << 200 << QByteArray("ip=1.1.1.1\nip=2.2.2.2\n") << "1.1.1.1";
        QTest::newRow("not at line start") << 200 << QByteArray("xip=1.2.3.4\n") << "";
        QTest::newRow("letters") << 200 << QByteArray("ip=example.com\n") << "";
        QTest::newRow("too short") << 200 << QByteArray("ip=1\n") << "";
        QTest::newRow("404") << 404 << QByteArray("ip=1.2.3.4\n") << "";
        QTest::newRow("over 4096 bytes") << 200 << QByteArray("ip=1.2.3.4\n") + QByteArray(4090, 'x') << "";
    }

    void traceAddress() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, address);
        UpstreamResponse r;
        r.status = status;
        r.body = body;
        QCOMPARE(traceExitAddress(r), address);
    }

    void exitComparisonWithRealPeers_data() {
        QTest::addColumn<QByteArray>("otherExit");
        QTest::addColumn<QString>("summary");
        QTest::newRow("same") << QByteArray("203.0.113.5") << "nhtmlipsame_p404";
        QTest::newRow("different") << QByteArray("198.51.100.7") << "nhtmlipdiff_p404";
        QTest::newRow("other family") << QByteArray("2001:db8::1") << "nhtmlipfam_p404";
    }

    void exitComparisonWithRealPeers() {
        QFETCH(QByteArray, otherExit);
        QFETCH(QString, summary);
        FakeService site;
        FakeService elsewhere;
        site.on("GET", "/v.mp4", FakeAnswer::text(200, "<html><body>Access denied</body></html>", "text/html"));
        site.on("GET", "/cdn-cgi/trace", FakeAnswer::text(200, "fl=1\nh=x\nip=203.0.113.5\nts=1\n"));
        elsewhere.on("GET", "/cdn-cgi/trace", FakeAnswer::text(200, "ip=" + otherExit + "\n"));
        FallbackTransport t(makeNativeTransport(), std::make_shared<OtherOriginTransport>(QUrl(elsewhere.baseUrl())),
                            4s);
        const UpstreamResponse r = waitForOrThrow(t.fetchBy(site.url("/v.mp4"),
                                                            Clock::system().monotonicMs() + 10000, {}, {}));
        QCOMPARE(r.status, 404);
        QCOMPARE(t.failures(), summary);
        QCOMPARE(site.count("/cdn-cgi/trace"), 1);
        QCOMPARE(elsewhere.count("/cdn-cgi/trace"), 1);
    }

    // ------------------------------------------------------- native transport

    void nativeTransport() {
        FakeMediaServer media;
        QByteArray bytes(300000, Qt::Uninitialized);
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = char(i * 7);
        media.serveBytes("/v.mp4", bytes, MediaOptions{.contentType = "video/mp4", .chunkBytes = 65536});
        NativeTransport transport(createHttpClient());
        qint64 reported = 0;
        int pieces = 0;
        const UpstreamResponse r = waitForOrThrow(transport.fetchWithProgress(
            media.url("/v.mp4"), Clock::system().monotonicMs() + 10000, 1000, 201000, [&](qint64 n) {
                reported += n;
                ++pieces;
            }));
        QCOMPARE(r.status, 206);
        QCOMPARE(r.total, qint64(300000));
        QCOMPARE(r.contentType, QStringLiteral("video/mp4"));
        QVERIFY(r.body == bytes.mid(1000, 200000));
        QCOMPARE(reported, 200000);
        QVERIFY(pieces >= 1);
        const RecordedRequest sent = media.requests("/v.mp4").last();
        QCOMPARE(sent.header("accept-encoding"), QByteArray("identity"));
        QCOMPARE(sent.header("range"), QByteArray("bytes=1000-200999"));

        // A body over the cap fails the request.
        transport.setMaxBodyBytes(100000);
        QVERIFY_THROWS_EXCEPTION(UpstreamException, waitForOrThrow(transport.fetch(media.url("/v.mp4"), {}, {})));
        // A past deadline fails at once.
        QVERIFY_THROWS_EXCEPTION(TimeoutError, waitForOrThrow(transport.fetchBy(
                                                   media.url("/v.mp4"), Clock::system().monotonicMs() - 1, {}, {})));
    }

    void outsideNumbers_data() {
        QTest::addColumn<QByteArray>("contentRange");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<bool>("refused");
        QTest::newRow("plain") << QByteArray("bytes 0-3/100") << qint64(100) << false;
        QTest::newRow("unknown total") << QByteArray("bytes 0-3/*") << qint64(-1) << false;
        QTest::newRow("largest") << QByteArray("bytes 0-3/9223372036854775807") << std::numeric_limits<qint64>::max()
                                 << false;
        QTest::newRow("64 bits") << QByteArray("bytes 0-3/9223372036854775808") << qint64(0) << true;
        QTest::newRow("huge") << QByteArray("bytes 0-3/99999999999999999999999") << qint64(0) << true;
        QTest::newRow("negative") << QByteArray("bytes 0-3/-5") << qint64(0) << true;
        QTest::newRow("backwards") << QByteArray("bytes 9-3/100") << qint64(0) << true;
        QTest::newRow("other unit") << QByteArray("items 0-3/100") << qint64(0) << true;
        QTest::newRow("huge start") << QByteArray("bytes 99999999999999999999-3/100") << qint64(0) << true;
    }

    void outsideNumbers() {
        QFETCH(QByteArray, contentRange);
        QFETCH(qint64, total);
        QFETCH(bool, refused);
        if (refused) {
            QVERIFY_THROWS_EXCEPTION(UpstreamFormatError, contentRangeTotal(contentRange));
        } else {
            QCOMPARE(contentRangeTotal(contentRange), total < 0 ? std::nullopt : std::optional<qint64>(total));
        }
        QCOMPARE(parseByteCount("9223372036854775808"), std::nullopt);
        QCOMPARE(parseByteCount("+1"), std::nullopt);

        // Through a real answer.
        FakeService upstream;
        upstream.on("GET", "/v.mp4",
                    FakeAnswer::from(HttpServerResponse::text(206, "abcd", "video/mp4"))
                        .withHeader("content-range", contentRange));
        NativeTransport transport(createHttpClient());
        if (refused) {
            QVERIFY_THROWS_EXCEPTION(UpstreamFormatError,
                                     waitForOrThrow(transport.fetch(upstream.url("/v.mp4"), 0, 4)));
            QCOMPARE(FallbackTransport::_reason(std::make_exception_ptr(UpstreamFormatError("x"))),
                     QStringLiteral("format"));
        } else {
            QCOMPARE(waitForOrThrow(transport.fetch(upstream.url("/v.mp4"), 0, 4)).body, QByteArray("abcd"));
        }
    }

    // -------------------------------------------------------- open diagnostics

    void openStages() {
        FakeClock clock;
        OpenDiagnostics d(clock);
        QCOMPARE(d.stage(), OpenStage::noRequest);
        QVERIFY(d.toProps() ==
                Json::parse(R"({"openStage":"no_request","openUpstreamOk":0,"openUpstreamFailed":0,"openServedKiB":0})"));
        const OpenCounts fresh = d.counts();
        ++d.requests;
        d.upstreamStarted();
        QCOMPARE(d.stage(), OpenStage::upstreamPending);
        d.upstreamAnswered(403);
        QCOMPARE(d.stage(), OpenStage::upstreamRefused);
        QCOMPARE(d.toProps("native")["openStatus"].get<int>(), 403);
        QVERIFY(d.toProps("native")["openTransport"].get<std::string>() == "native");
        const OpenCounts refusedAt = d.counts();
        d.upstreamStarted();
        d.upstreamErrored(std::nullopt);
        QCOMPARE(d.counts().stageSince(refusedAt), OpenStage::upstreamFailed);
        clock.advance(250ms);
        d.upstreamStarted();
        d.upstreamAnswered(200);
        ++d.serveFailures;
        QCOMPARE(d.stage(), OpenStage::upstreamUnusable);
        QCOMPARE(d.toProps()["openFirstByteMs"].get<int>(), 250);
        d.servedBytes = 1;
        QCOMPARE(d.stage(), OpenStage::served);
        QCOMPARE(d.toProps()["openServedKiB"].get<int>(), 1);
        d.servedBytes = 1025;
        QCOMPARE(d.toProps()["openServedKiB"].get<int>(), 2);
        QCOMPARE(d.counts().stageSince(refusedAt), OpenStage::served);
        QCOMPARE(d.counts().stageSince(fresh), OpenStage::served);
        QCOMPARE(d.counts().stageSince(d.counts()), OpenStage::noRequest);
        QCOMPARE(d.counts().stageSince(std::nullopt), OpenStage::served);
        QCOMPARE(openStageText(OpenStage::upstreamRefused), QStringLiteral("OpenStage.upstreamRefused"));
        d.upstreamStarted();
        d.upstreamErrored(504);
        QCOMPARE(d.lastStatus, 504);
        d.upstreamErrored(0);
        QCOMPARE(d.lastStatus, 504);
    }

    void openDiagnosticsAgainstUpstream() {
        FakeService upstream;
        enum Mode { Refuse, Fail, Serve } mode = Refuse;
        upstream.route("GET", "/v.mp4").call([&](const HttpServerRequest&) {
            switch (mode) {
            case Refuse: return FakeAnswer::status(403);
            case Fail: return FakeAnswer::drop();
            case Serve: break;
            }
            return FakeAnswer::text(200, "media bytes", "video/mp4");
        });
        MediaGateway gateway;
        waitForOrThrow(gateway.start());
        const QUrl local = gateway.addSource(upstream.url("/v.mp4"), RuntimePolicy());
        MediaGateway::Source& source = *gateway.sourceOf(local);
        QVERIFY((*gateway.openDiagnostics(local))["openStage"].get<std::string>() == "no_request");

        QCOMPARE(waitForOrThrow(gateway._upstream(source, upstream.url("/v.mp4"))).status, 403);
        Json props = *gateway.openDiagnostics(local);
        QVERIFY(props["openStage"].get<std::string>() == "upstream_refused");
        QCOMPARE(props["openStatus"].get<int>(), 403);
        // The native 403 sent the host to the second leg.
        QVERIFY(props["openTransport"].get<std::string>() == "webview");
        const OpenCounts beforeFailure = *gateway.openCounts(local);

        mode = Fail;
        QVERIFY_THROWS_EXCEPTION(HttpClientException, waitForOrThrow(gateway._upstream(source, upstream.url("/v.mp4"))));
        QCOMPARE(gateway.openCounts(local)->stageSince(beforeFailure), OpenStage::upstreamFailed);
        QVERIFY(gateway.openCounts(local)->lastFailureAt.has_value());
        const OpenCounts beforeServe = *gateway.openCounts(local);

        mode = Serve;
        QCOMPARE(waitForOrThrow(gateway._upstream(source, upstream.url("/v.mp4"))).status, 200);
        QCOMPARE(gateway.openCounts(local)->stageSince(beforeServe), OpenStage::upstreamPending);
        source.diagnostics.servedBytes += 11;
        props = *gateway.openDiagnostics(local);
        QVERIFY(props["openStage"].get<std::string>() == "served");
        QCOMPARE(props["openUpstreamOk"].get<int>(), 1);
        QCOMPARE(props["openUpstreamFailed"].get<int>(), 2);
        QVERIFY(props.contains("openFirstByteMs"));
        QCOMPARE(gateway.openCounts(local)->stageSince(beforeFailure), OpenStage::served);
        QCOMPARE(gateway.upstreamFailures(local), QStringLiteral("n403_psocket"));
    }

    void noSecretsInDiagnosticsLog() {
        QTemporaryDir dir;
        Metrics metrics;
        const QString logFile = dir.filePath("ov-diagnostics.log");
        metrics.setLogFile(logFile);
        FakeClock clock;
        auto native = std::make_shared<ScriptedTransport>(clock);
        MediaGateway gateway([&](const QString& name, const Json& props) { metrics.mark(name, props); }, clock);
        waitForOrThrow(gateway.start());
        const QUrl target(
            "https://user:hunter2pw@cdn.example/v.mp4?X-Amz-Signature=SIGVALUE0123&token=TOKVALUE4567&e=1");
        GatewaySourceOptions options;
        options.native = native;
        options.fallback = native;
        const QUrl local = gateway.addSource(target, RuntimePolicy(), options);
        const QString secret = secretOf(local);
        MediaGateway::Source& source = *gateway.sourceOf(local);

        // Failure texts that quote whole addresses, the gateway's own among them.
        struct QuotingTransport : UpstreamTransport {
            QString quote;
            QCoro::Task<UpstreamResponse> fetch(QUrl, std::optional<qint64>, std::optional<qint64>) override {
                throw HttpClientException(quote, QUrl(), false, HttpFailure::Socket);
                co_return UpstreamResponse{};
            }
        };
        auto quoting = std::make_shared<QuotingTransport>();
        quoting->quote = QStringLiteral("Error transferring %1 - server replied: Forbidden (via %2)")
                             .arg(target.toString(), local.toString());
        source.transport->native = quoting;
        source.transport->fallback = quoting;
        auto pending = Pending<UpstreamResponse>::start(gateway._upstream(source, target));
        QVERIFY(advanceUntil(clock, pending, 10000));
        QVERIFY(pending.failed());

        // A real loopback upstream failing with a signed query, through the router's error path.
        FakeService upstream;
        upstream.on("GET", "/v.mp4", FakeAnswer::drop());
        const QUrl signedTarget = upstream.url("/v.mp4?sig=SIGVALUE0123&token=TOKVALUE4567");
        source.transport->native = makeNativeTransport(clock);
        source.transport->fallback = makeNativeTransport(clock);
        QtHttpClient client;
        HttpRequest request;
        request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/%2/%3/%4/media?client=extract")
                               .arg(*gateway.port())
                               .arg(secret, segmentOf(local, 1), encodeTargetToken(signedTarget, {})));
        auto asking = Pending<HttpResponse>::start(client.send(request));
        QVERIFY(advanceUntil(clock, asking, 600000));
        QCOMPARE(asking.result().status, 502);
        gateway._emit("gateway_error", {{"error", gateway._safeText("failed " + local.toString()).toStdString()}});

        QFile file(logFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        QVERIFY(text.contains("gateway_upstream_retry"));
        QVERIFY(text.contains("gateway_error"));
        for (const QByteArray& needle : {secret.toUtf8(), QByteArray("SIGVALUE0123"), QByteArray("TOKVALUE4567"),
                                        QByteArray("hunter2pw")})
            QVERIFY2(!text.contains(needle), "a secret reached the diagnostics log");
    }
};

OV_TEST_MAIN(TestGatewayCore)
#include "test_gateway_core.moc"
