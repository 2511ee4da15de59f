// The gateway's serving routes: byte-exact ranged reads through real loopback
// upstreams (nginx answers ranges, Python's http.server ignores them), the
// byte cache against odd upstream answers, reads parked until the playhead
// comes near (fake clock), and playlist rewriting.

#include "app/core/base/http_client.h"
#include "ov_gateway/media_gateway.h"
#include "ov_gateway/target_token.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_media_server.h"
#include "tests/support/file_servers.h"
#include "tests/support/test_main.h"
#include "tests/support/wait_for.h"

#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrlQuery>

using namespace orvelle;
using namespace orvelle::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

constexpr qint64 kBlock = 65536;
// Five whole blocks and a short sixth.
constexpr qint64 kSize = 5 * kBlock + 12345;

QByteArray patterned(qint64 size, int seed = 7) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + seed + (i >> 9)) & 0xff);
    return bytes;
}

struct EventLog {
    std::vector<std::pair<QString, Json>> events;
    MediaGateway::EventSink sink() {
        return [this](const QString& name, const Json& props) { events.emplace_back(name, props); };
    }
    int count(const QString& name) const {
        return int(std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.first == name; }));
    }
    std::optional<Json> last(const QString& name) const {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->first == name)
                return it->second;
        return std::nullopt;
    }
};

// A local URL of `target` on the source of `main`, with an optional query.
QUrl localOf(MediaGateway& gateway, const QUrl& main, const QUrl& target, const QString& name,
             const QString& query = {}) {
    QUrl url = gateway._localUrl(*gateway.sourceOf(main), target, name);
    if (!query.isEmpty())
        url.setQuery(query);
    return url;
}

HttpResponse fetch(const QUrl& url, const QByteArray& range = {}, const QByteArray& method = "GET") {
    QtHttpClient client;
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.timeout = 20s;
    if (!range.isEmpty())
        setHeader(request.headers, "Range", range);
    return waitForOrThrow(client.send(request));
}

// An upstream answered from a function: odd answers without a network.
class FunctionTransport : public UpstreamTransport {
public:
    using Answer = std::function<UpstreamResponse(std::optional<qint64>, std::optional<qint64>)>;
    explicit FunctionTransport(Answer answer) : _answer(std::move(answer)) {}
    QCoro::Task<UpstreamResponse> fetch(QUrl, std::optional<qint64> start, std::optional<qint64> end) override {
        ++requests;
        ranges.push_back({start, end});
        if (delay.count() > 0)
            co_await QCoro::sleepFor(delay);
        co_return _answer(start, end);
    }
    // Real time before each answer.
    std::chrono::milliseconds delay{0};
    int requests = 0;
    std::vector<std::pair<std::optional<qint64>, std::optional<qint64>>> ranges;

private:
    Answer _answer;
};

// A range answer of `bytes` the way a good host gives it.
UpstreamResponse rangeAnswer(const QByteArray& bytes, std::optional<qint64> start, std::optional<qint64> end) {
    UpstreamResponse r;
    if (!start) {
        r.status = 200;
        r.body = bytes;
        return r;
    }
    const qint64 to = std::min<qint64>(end.value_or(bytes.size()), bytes.size());
    r.status = 206;
    r.first = *start;
    r.total = bytes.size();
    r.body = bytes.mid(*start, to - *start);
    return r;
}

// A raw client that reads the head and whatever body arrives.
struct RawClient {
    QTcpSocket socket;
    QByteArray received;

    void get(quint16 port, const QUrl& url, const QByteArray& range = {}) {
        socket.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(socket.waitForConnected(5000));
        QByteArray head = "GET " + url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!range.isEmpty())
            head += "Range: " + range + "\r\n";
        socket.write(head + "\r\n");
        socket.flush();
    }
    void pump() {
        QCoreApplication::processEvents();
        received += socket.readAll();
    }
    qint64 bodyBytes() const {
        const qsizetype end = received.indexOf("\r\n\r\n");
        return end < 0 ? -1 : received.size() - end - 4;
    }
};

template <typename Pred>
bool advanceUntil(FakeClock& clock, Pred pred, qint64 maxMs, std::function<void()> each = {}) {
    for (qint64 spent = 0; spent <= maxMs; spent += 10) {
        if (each)
            each();
        if (pred())
            return true;
        clock.advance(10ms);
    }
    if (each)
        each();
    return pred();
}

// 100 MiB of media that exist only as a formula.
UpstreamResponse virtualRange(qint64 size, std::optional<qint64> start, std::optional<qint64> end) {
    const qint64 from = start.value_or(0);
    const qint64 to = std::min(end.value_or(size), size);
    UpstreamResponse r;
    r.status = start ? 206 : 200;
    r.first = start;
    r.total = size;
    r.body.resize(to - from);
    for (qint64 i = from; i < to; ++i)
        r.body[i - from] = char(i % 251);
    return r;
}

const char* const kMaster = "#EXTM3U\n"
                            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a1\",LANGUAGE=\"en\",URI=\"a1/en.m3u8\"\n"
                            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a1\",LANGUAGE=\"es\",URI=\"a1/es.m3u8\"\n"
                            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a2\",LANGUAGE=\"EN\",URI=\"a2/en.m3u8\"\n"
                            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a2\",LANGUAGE=\"fr\",URI=\"a2/fr.m3u8\"\n"
                            "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",LANGUAGE=\"en\",URI=\"subs/en.m3u8\"\n"
                            "#EXT-X-STREAM-INF:BANDWIDTH=800000,AUDIO=\"a2\",SUBTITLES=\"s\"\n"
                            "low/index.m3u8\n"
                            "#EXT-X-STREAM-INF:BANDWIDTH=2400000,AUDIO=\"a1\",SUBTITLES=\"s\"\n"
                            "mid/index.m3u8\n"
                            "#EXT-X-STREAM-INF:SUBTITLES=\"s\",BANDWIDTH=2400000,AUDIO=\"a1\"\n"
                            "top/index.m3u8\n";

// An upstream that answers every range of a `size`-byte body made up on the fly.
std::shared_ptr<FunctionTransport> virtualTransport(qint64 size) {
    return std::make_shared<FunctionTransport>(
        [size](std::optional<qint64> s, std::optional<qint64> e) { return virtualRange(size, s, e); });
}

// A source at "https://cdn.example/big.mp4" read through `transport` on both legs.
QUrl addVirtualSource(MediaGateway& gateway, const std::shared_ptr<FunctionTransport>& transport) {
    GatewaySourceOptions options;
    options.native = transport;
    options.fallback = transport;
    return gateway.addSource(QUrl("https://cdn.example/big.mp4"), RuntimePolicy(), options);
}

QUrl addVirtualSource(MediaGateway& gateway, qint64 size) { return addVirtualSource(gateway, virtualTransport(size)); }

}  // namespace

class TestGatewayServing : public QObject {
    Q_OBJECT

    QTemporaryDir _root;
    QByteArray _file;
    std::unique_ptr<NginxServer> _nginx;
    std::unique_ptr<PythonFileServer> _python;

    StaticFileServer* server(const QString& name) {
        return name == QLatin1String("nginx") ? static_cast<StaticFileServer*>(_nginx.get()) : _python.get();
    }

private slots:
    void initTestCase() {
        _file = patterned(kSize);
        QFile out(_root.filePath("media.bin"));
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(_file);
        out.close();
        _nginx = std::make_unique<NginxServer>(_root.path());
        QVERIFY2(_nginx->ok(), qPrintable(_nginx->error()));
        _python = std::make_unique<PythonFileServer>(_root.path());
        QVERIFY2(_python->ok(), qPrintable(_python->error()));
    }

    // ------------------------------------------------------------ byte-exact reads

    void byteExact_data() {
        QTest::addColumn<QString>("upstream");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<bool>("extract");
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("start");
        QTest::addColumn<qint64>("end");
        const QByteArray atSize = "bytes=" + QByteArray::number(kSize) + "-";
        for (const QString& upstream : {QStringLiteral("nginx"), QStringLiteral("python")}) {
            const auto row = [&](const char* name) -> QTestData& {
                return QTest::addRow("%s %s", qPrintable(upstream), name) << upstream;
            };
            row("no range") << QByteArray("GET") << QByteArray() << false << 200 << 0LL << kSize;
            row("bytes=0-") << QByteArray("GET") << QByteArray("bytes=0-") << false << 206 << 0LL << kSize;
            row("inside a block") << QByteArray("GET") << QByteArray("bytes=70000-70999") << false << 206
                                  << 70000LL << 71000LL;
            row("across blocks") << QByteArray("GET") << QByteArray("bytes=60000-200000") << false << 206
                                 << 60000LL << 200001LL;
            row("last block") << QByteArray("GET") << QByteArray("bytes=327680-") << false << 206 << 327680LL
                              << kSize;
            row("suffix") << QByteArray("GET") << QByteArray("bytes=-5000") << false << 206 << kSize - 5000
                          << kSize;
            row("at the size") << QByteArray("GET") << atSize << false << 206 << kSize << kSize;
            row("inverted") << QByteArray("GET") << QByteArray("bytes=500-400") << false << 206 << 500LL << 500LL;
            row("two ranges") << QByteArray("GET") << QByteArray("bytes=0-1,5-9") << false << 200 << 0LL << kSize;
            row("HEAD") << QByteArray("HEAD") << QByteArray() << false << 200 << 0LL << kSize;
            row("extractor probe") << QByteArray("GET") << QByteArray("bytes=1000-1999") << true << 206 << 1000LL
                                   << 2000LL;
            row("extractor probe across blocks")
                << QByteArray("GET") << QByteArray("bytes=65000-66999") << true << 206 << 65000LL << 67000LL;
            row("extractor to the end") << QByteArray("GET") << QByteArray() << true << 200 << 0LL << kSize;
        }
    }

    void byteExact() {
        QFETCH(QString, upstream);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, range);
        QFETCH(bool, extract);
        QFETCH(int, status);
        QFETCH(qint64, start);
        QFETCH(qint64, end);

        EventLog log;
        MediaGateway gateway(log.sink());
        waitForOrThrow(gateway.start());
        QUrl local = gateway.addSource(server(upstream)->url("/media.bin"), RuntimePolicy());
        gateway.sourceOf(local)->blockBytes = kBlock;
        if (extract)
            local.setQuery(QStringLiteral("client=extract"));

        const HttpResponse answer = fetch(local, range, method);
        QCOMPARE(answer.status, status);
        QCOMPARE(answer.header("content-length").toLongLong(), end - start);
        if (status == 206)
            QCOMPARE(answer.header("content-range"),
                     "bytes " + QByteArray::number(start) + '-' + QByteArray::number(end - 1) + '/' +
                         QByteArray::number(kSize));
        if (method == "HEAD")
            QVERIFY(answer.body.isEmpty());
        else
            QVERIFY2(answer.body == _file.mid(start, end - start), "bytes differ from the file");
        QCOMPARE(log.count("gateway_upstream_error") + log.count("gateway_error"), 0);
        const OpenCounts counts = *gateway.openCounts(local);
        QCOMPARE(counts.servedBytes, method == "HEAD" ? 0 : end - start);
        QCOMPARE(counts.serveFailures, 0);
    }

    // The second read of a source comes from the blocks the first one cached.
    void secondReadFromCache() {
        MediaGateway gateway;
        waitForOrThrow(gateway.start());
        const QUrl local = gateway.addSource(_nginx->url("/media.bin"), RuntimePolicy());
        gateway.sourceOf(local)->blockBytes = kBlock;
        QCOMPARE(fetch(local).body, _file);
        const std::int64_t upstream = gateway.stats.upstreamRequests;
        QCOMPARE(fetch(local, "bytes=100000-").body, _file.mid(100000));
        // A cache hit hands out a copy and leaves the entry whole.
        QCOMPARE(fetch(local, "bytes=100000-").body, _file.mid(100000));
        QCOMPARE(gateway.stats.upstreamRequests, upstream);
        QVERIFY(gateway.stats.cacheHits > 0);
    }

    void awkwardHosts_data() {
        QTest::addColumn<bool>("hideTotal");
        QTest::addColumn<qint64>("chunkBytes");
        QTest::addColumn<int>("status");
        QTest::newRow("no total") << true << 0LL << 502;
        QTest::newRow("trickling") << false << 4096LL << 206;
    }

    void awkwardHosts() {
        QFETCH(bool, hideTotal);
        QFETCH(qint64, chunkBytes);
        QFETCH(int, status);
        FakeMediaServer host;
        MediaOptions options;
        options.hideTotal = hideTotal;
        options.chunkBytes = chunkBytes;
        options.chunkDelay = 1ms;
        host.serveBytes("/m.bin", _file, options);
        EventLog log;
        MediaGateway gateway(log.sink());
        waitForOrThrow(gateway.start());
        const QUrl local = gateway.addSource(host.url("/m.bin"), RuntimePolicy());
        gateway.sourceOf(local)->blockBytes = kBlock;
        const HttpResponse answer = fetch(local, "bytes=1000-");
        QCOMPARE(answer.status, status);
        if (status == 206) {
            QCOMPARE(answer.body, _file.mid(1000));
        } else {
            QVERIFY(answer.body.isEmpty());
            QCOMPARE(QString::fromStdString(log.last("gateway_upstream_error")->value("error", "")),
                     QStringLiteral("upstream size unknown"));
        }
    }

    // ------------------------------------------------------------ cache and odd upstreams

    void twoReadersOneRequest() {
        auto transport = std::make_shared<FunctionTransport>(
            [this](std::optional<qint64> s, std::optional<qint64> e) { return rangeAnswer(_file, s, e); });
        transport->delay = 20ms;
        MediaGateway gateway;
        GatewaySourceOptions options;
        options.native = transport;
        options.fallback = transport;
        const QUrl target("https://cdn.example/m.bin");
        const QUrl local = gateway.addSource(target, RuntimePolicy(), options);
        MediaGateway::Source& source = *gateway.sourceOf(local);
        source.blockBytes = kBlock;
        source.sizes.insert(targetText(target), kSize);
        auto first = Pending<QByteArray>::start(gateway._block(source, target, 2));
        auto second = Pending<QByteArray>::start(gateway._block(source, target, 2));
        QVERIFY(QTest::qWaitFor([&] { return first.isDone() && second.isDone(); }, 5000));
        QCOMPARE(first.result(), _file.mid(2 * kBlock, kBlock));
        QCOMPARE(second.result(), first.result());
        QCOMPARE(transport->requests, 1);
        QCOMPARE(gateway.stats.cacheHits, 0);
        QVERIFY(gateway.inFlight.isEmpty());
    }

    void evictionAndTouch() {
        MediaGateway gateway;
        gateway.cacheBudget = 3 * 100;
        const auto keys = [&] {
            QStringList out;
            for (const auto& [key, bytes] : gateway.cache)
                out << key;
            return out;
        };
        gateway._put("a", QByteArray(100, 'a'));
        gateway._put("b", QByteArray(100, 'b'));
        gateway._put("c", QByteArray(100, 'c'));
        // Touching "a" makes "b" the oldest.
        const QByteArray touched = waitForOrThrow(gateway._cached("a", []() -> QCoro::Task<QByteArray> { co_return QByteArray(); }));
        QCOMPARE(touched, QByteArray(100, 'a'));
        QCOMPARE(gateway.stats.cacheHits, 1);
        gateway._put("d", QByteArray(100, 'd'));
        QCOMPARE(keys(), (QStringList{"c", "a", "d"}));
        QCOMPARE(gateway.cacheBytes, 300);
        // One entry larger than the budget stays, alone.
        gateway._put("e", QByteArray(500, 'e'));
        QCOMPARE(keys(), QStringList{"e"});
        QCOMPARE(gateway.cacheBytes, 500);
    }

    void oddAnswers_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("fails");
        QTest::newRow("200 to a block read: all blocks, block 3 from the body") << "whole" << false;
        QTest::newRow("short 206 in the middle") << "short" << true;
        QTest::newRow("long 206 is cut") << "long" << false;
        QTest::newRow("206 starting elsewhere") << "elsewhere" << true;
    }

    void oddAnswers() {
        QFETCH(QString, kind);
        QFETCH(bool, fails);
        bool odd = true;
        auto transport =
            std::make_shared<FunctionTransport>([&](std::optional<qint64> s, std::optional<qint64> e) {
                UpstreamResponse r = rangeAnswer(_file, s, e);
                if (!odd)
                    return r;
                if (kind == "whole")
                    return rangeAnswer(_file, std::nullopt, std::nullopt);
                if (kind == "short")
                    r.body.chop(10);
                if (kind == "long")
                    r.body = _file.mid(*s, 3 * kBlock);
                if (kind == "elsewhere")
                    r.first = *s + 1;
                return r;
            });
        MediaGateway gateway;
        // Tight enough that the blocks of the whole body evict each other.
        gateway.cacheBudget = kSize;
        GatewaySourceOptions options;
        options.native = transport;
        options.fallback = transport;
        const QUrl target("https://cdn.example/m.bin");
        const QUrl local = gateway.addSource(target, RuntimePolicy(), options);
        MediaGateway::Source& source = *gateway.sourceOf(local);
        source.blockBytes = kBlock;
        if (kind != "whole")
            source.sizes.insert(targetText(target), kSize);

        std::exception_ptr error;
        QByteArray got;
        try {
            got = waitForOrThrow(gateway._block(source, target, 3));
        } catch (...) {
            error = std::current_exception();
        }
        QCOMPARE(bool(error), fails);
        const QString key3 = QStringLiteral("%1|b3|%2").arg(source.id, targetText(target));
        if (fails) {
            QVERIFY_THROWS_EXCEPTION(UpstreamException, std::rethrow_exception(error));
            QCOMPARE(gateway.cacheBytes, 0);
            // Asked again next time.
            odd = false;
            QCOMPARE(waitForOrThrow(gateway._block(source, target, 3)), _file.mid(3 * kBlock, kBlock));
            QCOMPARE(transport->requests, 2);
            return;
        }
        QCOMPARE(got, _file.mid(3 * kBlock, kBlock));
        QVERIFY(gateway.cacheBytes <= gateway.cacheBudget);
        if (kind == "whole") {
            QCOMPARE(source.sizes.value(targetText(target)), kSize);
            for (int i = 0; i < 6; ++i)
                QCOMPARE(gateway._cachePeek(QStringLiteral("%1|b%2|%3").arg(source.id).arg(i).arg(targetText(target))),
                         std::optional<QByteArray>(_file.mid(i * kBlock, kBlock)));
        }
        QCOMPARE(gateway._cachePeek(key3), std::optional<QByteArray>(_file.mid(3 * kBlock, kBlock)));
    }

    // A host that ignores ranges with a body past the cache budget is refused, not held.
    void ignoredRangesOverBudget() {
        FakeMediaServer host;
        MediaOptions options;
        options.ignoreRange = true;
        host.serveBytes("/m.bin", _file, options);
        EventLog log;
        MediaGateway gateway(log.sink());
        gateway.cacheBudget = kSize - 1;
        waitForOrThrow(gateway.start());
        const QUrl local = gateway.addSource(host.url("/m.bin"), RuntimePolicy());
        gateway.sourceOf(local)->blockBytes = kBlock;
        const HttpResponse answer = fetch(local, "bytes=0-");
        QCOMPARE(answer.status, 502);
        QCOMPARE(QString::fromStdString(log.last("gateway_upstream_error")->value("error", "")),
                 QStringLiteral("upstream ignores ranges"));
        QVERIFY(gateway.cacheBytes <= gateway.cacheBudget);
    }

    // A host that answers exactly the ranges asked for is served whole, however
    // small the cache budget is against a block.
    void rangesBelowBudget() {
        FakeMediaServer host;
        host.serveBytes("/m.bin", _file);
        EventLog log;
        MediaGateway gateway(log.sink());
        gateway.cacheBudget = kBlock / 4;
        waitForOrThrow(gateway.start());
        const QUrl local = gateway.addSource(host.url("/m.bin"), RuntimePolicy());
        gateway.sourceOf(local)->blockBytes = kBlock;
        const HttpResponse answer = fetch(local, "bytes=1000-");
        QCOMPARE(answer.status, 206);
        QCOMPARE(answer.body, _file.mid(1000));
        QCOMPARE(log.count("gateway_upstream_error"), 0);
    }

    // Whole bodies past the cap: a segment is served by ranges, a playlist fails.
    void wholeBodyCap() {
        QFile big(_root.filePath("big.ts"));
        QVERIFY(big.open(QIODevice::WriteOnly));
        big.write(_file);
        big.close();
        QFile list(_root.filePath("big.m3u8"));
        QVERIFY(list.open(QIODevice::WriteOnly));
        list.write("#EXTM3U\n" + QByteArray(kSize, '#') + "\n");
        list.close();
        MediaGateway gateway;
        gateway.wholeLimit = kSize - 1;
        waitForOrThrow(gateway.start());
        const QUrl main = gateway.addSource(_nginx->url("/big.m3u8"), RuntimePolicy());
        gateway.sourceOf(main)->blockBytes = kBlock;
        QCOMPARE(fetch(main).status, 502);
        const QUrl segment = localOf(gateway, main, _nginx->url("/big.ts"), "seg.ts");
        const HttpResponse answer = fetch(segment, "bytes=10-");
        QCOMPARE(answer.status, 206);
        QCOMPARE(answer.body, _file.mid(10));
    }

    void numbersPast63Bits_data() {
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<QString>("query");
        QTest::newRow("range start") << QByteArray("bytes=99999999999999999999-") << QString();
        QTest::newRow("range end") << QByteArray("bytes=0-99999999999999999999") << QString();
        QTest::newRow("suffix") << QByteArray("bytes=-99999999999999999999") << QString();
        QTest::newRow("no number") << QByteArray("bytes=-") << QString();
        QTest::newRow("head") << QByteArray() << QStringLiteral("client=extract&head=99999999999999999999");
    }

    void numbersPast63Bits() {
        QFETCH(QByteArray, range);
        QFETCH(QString, query);
        EventLog log;
        MediaGateway gateway(log.sink());
        waitForOrThrow(gateway.start());
        QUrl local = gateway.addSource(_nginx->url("/media.bin"), RuntimePolicy());
        gateway.sourceOf(local)->blockBytes = kBlock;
        if (!query.isEmpty())
            local.setQuery(query);
        QCOMPARE(fetch(local, range).status, 502);
        QCOMPARE(log.count("gateway_error"), 1);
    }

    void runLengthAndReadAhead() {
        MediaGateway gateway;
        const QUrl local = gateway.addSource(QUrl("https://cdn.example/m.mp4"), RuntimePolicy());
        MediaGateway::Source& source = *gateway.sourceOf(local);
        QCOMPARE(source.runBlocks(1500ms, 4), 1);
        source.recentMs = {300, 3000, 4500};
        QCOMPARE(source.runBlocks(1500ms, 4), 2);
        QCOMPARE(source.runBlocks(1500ms, 1), 1);

        // Items read per request: the extractor before its head reads less ahead.
        HttpServerRequest extract;
        extract.query = "client=extract&head=60000";
        HttpServerRequest player;
        player.query = "head=60000";
        QCOMPARE(gateway._ahead(extract, source, 0.0), 2);
        QCOMPARE(gateway._ahead(extract, source, 30.0), 1);
        QCOMPARE(gateway._ahead(extract, source, 60.0), 3);
        QCOMPARE(gateway._ahead(extract, source, std::nullopt), 3);
        QCOMPARE(gateway._ahead(player, source, 0.0), 3);
        gateway.extractHead = [] { return false; };
        QCOMPARE(gateway._ahead(extract, source, 0.0), 3);
    }

    // ------------------------------------------------------------ parking

    void parkedRangedRead() {
        FakeClock clock;
        constexpr qint64 size = 100LL * 1024 * 1024;
        MediaGateway gateway({}, clock);
        waitForOrThrow(gateway.start());
        const QUrl local = addVirtualSource(gateway, size);
        MediaGateway::Source& source = *gateway.sourceOf(local);
        gateway.updatePlayhead(local, 0, 1000);

        RawClient client;
        client.get(*gateway.port(), local, "bytes=10485760-");
        const auto parked = [&] { return source.diagnostics.parkedNow == 1; };
        QVERIFY(advanceUntil(clock, parked, 2000, [&] { client.pump(); }));
        QCOMPARE(gateway.stats.throttledRequests, 1);
        const ParkedReads snapshot = *gateway.parkedReads(local);
        QCOMPARE(snapshot.reads.size(), std::size_t(1));
        QCOMPARE(*snapshot.minAhead(), 100.0);
        QCOMPARE(client.bodyBytes(), 0);

        gateway.updatePlayhead(local, 24.9, 1000);
        clock.advance(1000ms);
        client.pump();
        QCOMPARE(client.bodyBytes(), 0);
        QCOMPARE(gateway.parkedReads(local)->parkedWithin(500ms), 0);
        QCOMPARE(gateway.parkedReads(local)->parkedWithin(5000ms), 1);

        gateway.updatePlayhead(local, 25, 1000);
        QVERIFY(advanceUntil(clock, [&] { return client.bodyBytes() >= 2 * 1024 * 1024; }, 5000,
                             [&] { client.pump(); }));
        QVERIFY(client.received.mid(client.received.indexOf("\r\n\r\n") + 4, 4) ==
                virtualRange(size, 10485760, 10485764).body);
        // The next block lies beyond the window again; the client leaves while it waits.
        QVERIFY(advanceUntil(clock, parked, 2000, [&] { client.pump(); }));
        client.socket.abort();
        QVERIFY(advanceUntil(clock, [&] { return source.diagnostics.parkedNow == 0; }, 2000));
        QVERIFY(gateway.parkedReads(local)->reads.empty());
    }

    void neverParks_data() {
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<bool>("duration");
        QTest::addColumn<QString>("query");
        QTest::newRow("last 4 MiB") << QByteArray("bytes=101711872-") << true << QString();
        QTest::newRow("no duration") << QByteArray("bytes=52428800-") << false << QString();
        QTest::newRow("extractor") << QByteArray("bytes=52428800-") << true << QStringLiteral("client=extract");
    }

    void neverParks() {
        QFETCH(QByteArray, range);
        QFETCH(bool, duration);
        QFETCH(QString, query);
        FakeClock clock;
        constexpr qint64 size = 100LL * 1024 * 1024;
        MediaGateway gateway({}, clock);
        waitForOrThrow(gateway.start());
        QUrl local = addVirtualSource(gateway, size);
        gateway.updatePlayhead(local, 0, duration ? std::optional<double>(1000) : std::nullopt);
        if (!query.isEmpty())
            local.setQuery(query);
        RawClient client;
        client.get(*gateway.port(), local, range);
        QVERIFY(advanceUntil(clock, [&] { return client.bodyBytes() > 0; }, 3000, [&] { client.pump(); }));
        QCOMPARE(gateway.stats.throttledRequests, 0);
    }

    void parkedSegment() {
        FakeClock clock;
        FakeMediaServer host;
        host.serveBytes("/s200.ts", _file);
        MediaGateway gateway({}, clock);
        waitForOrThrow(gateway.start());
        const QUrl main = gateway.addSource(host.url("/index.m3u8"), RuntimePolicy());
        MediaGateway::Source& source = *gateway.sourceOf(main);
        const QUrl target = host.url("/s200.ts");
        source.segmentTimes.insert(targetText(target), 200);
        gateway.updatePlayhead(main, 100);

        // The extractor is answered at once.
        QCOMPARE(fetch(localOf(gateway, main, target, "seg.ts", "client=extract")).body, _file);

        QtHttpClient client;
        HttpRequest request;
        request.url = localOf(gateway, main, target, "seg.ts");
        auto asking = Pending<HttpResponse>::start(client.send(request));
        const auto realTime = [] { QTest::qWait(1); };
        QVERIFY(advanceUntil(clock, [&] { return source.diagnostics.parkedNow == 1; }, 2000, realTime));
        gateway.updatePlayhead(main, 124.9);
        clock.advance(1000ms);
        QVERIFY(!asking.isDone());
        gateway.updatePlayhead(main, 125);
        QVERIFY(advanceUntil(clock, [&] { return asking.isDone(); }, 2000, realTime));
        QCOMPARE(asking.result().body, _file);
        QCOMPARE(source.diagnostics.parkedNow, 0);

        // A player that leaves while its segment waits ends the wait.
        gateway.updatePlayhead(main, 0);
        RawClient leaving;
        leaving.get(*gateway.port(), localOf(gateway, main, target, "seg.ts"));
        QVERIFY(advanceUntil(clock, [&] { return source.diagnostics.parkedNow == 1; }, 2000,
                             [&] { leaving.pump(); }));
        leaving.socket.abort();
        QVERIFY(advanceUntil(clock, [&] { return source.diagnostics.parkedNow == 0; }, 2000));
    }

    // The extractor's head streams, then the rest waits 400 ms: no block past the
    // head is read ahead before the pause ends.
    void headPause() {
        FakeClock clock;
        constexpr qint64 size = 100LL * 1024 * 1024;
        constexpr qint64 block = 2 * 1024 * 1024;
        const auto transport = virtualTransport(size);
        MediaGateway gateway({}, clock);
        waitForOrThrow(gateway.start());
        QUrl local = addVirtualSource(gateway, transport);
        local.setQuery(QStringLiteral("client=extract&head=3000000"));
        RawClient client;
        client.get(*gateway.port(), local);
        const auto pump = [&] { client.pump(); };
        QVERIFY(advanceUntil(clock, [&] { return client.bodyBytes() >= 2 * block; }, 1000, pump));
        const auto readPastHead = [&] {
            return std::any_of(transport->ranges.begin(), transport->ranges.end(),
                               [&](const auto& r) { return r.first && *r.first >= 2 * block; });
        };
        QVERIFY(!readPastHead());
        for (int i = 0; i < 30; ++i) {
            clock.advance(10ms);
            pump();
        }
        QCOMPARE(client.bodyBytes(), 2 * block);
        QVERIFY(!readPastHead());
        QVERIFY(advanceUntil(clock, [&] { return client.bodyBytes() > 2 * block; }, 500, pump));
        QVERIFY(readPastHead());
    }

    void supersededExtractorReads_data() {
        QTest::addColumn<bool>("byRelease");
        QTest::newRow("released") << true;
        QTest::newRow("newer read to the end") << false;
    }

    void supersededExtractorReads() {
        QFETCH(bool, byRelease);
        FakeClock clock;
        constexpr qint64 size = 100LL * 1024 * 1024;
        EventLog log;
        MediaGateway gateway(log.sink(), clock);
        waitForOrThrow(gateway.start());
        QUrl local = addVirtualSource(gateway, size);
        local.setQuery(QStringLiteral("client=extract"));

        // The reader does not read yet, so the stream waits on its writes.
        RawClient first;
        first.get(*gateway.port(), local);
        QVERIFY(advanceUntil(clock, [&] { return log.count("gateway_serve_start") == 1; }, 2000));
        RawClient second;
        if (byRelease) {
            gateway.release(local);
        } else {
            second.get(*gateway.port(), local, "bytes=1000-");
            QVERIFY(advanceUntil(clock, [&] { return log.count("gateway_serve_start") == 2; }, 2000));
        }
        // Reading again lets the first stream reach its next block, where it stops.
        QVERIFY(advanceUntil(clock, [&] { return gateway.stats.abandonedResponses == 1; }, 20000,
                             [&] { first.pump(); }));
        const Json serve = *log.last("gateway_serve");
        QCOMPARE(serve["abandoned"].get<bool>(), true);
        QVERIFY(first.bodyBytes() < size);
    }

    // ------------------------------------------------------------ playlists

    void rewriting_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("keepSubtitles");
        QTest::addColumn<bool>("highest");
        QTest::addColumn<QString>("expected");
        QTest::newRow("player keeps the first highest variant and its renditions")
            << kMaster << false << true
            << "#EXTM3U\n"
               "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a1\",LANGUAGE=\"en\",URI=\"[index.m3u8 a1/en.m3u8]\"\n"
               "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a1\",LANGUAGE=\"es\",URI=\"[index.m3u8 a1/es.m3u8]\"\n"
               "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a2\",LANGUAGE=\"fr\",URI=\"[index.m3u8 a2/fr.m3u8]\"\n"
               "#EXT-X-STREAM-INF:BANDWIDTH=2400000,AUDIO=\"a1\"\n"
               "[index.m3u8 mid/index.m3u8]\n";
        QTest::newRow("extractor keeps the lowest; subtitles kept on request")
            << kMaster << true << false
            << "#EXTM3U\n"
               "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a1\",LANGUAGE=\"es\",URI=\"[index.m3u8 a1/es.m3u8]\"\n"
               "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a2\",LANGUAGE=\"EN\",URI=\"[index.m3u8 a2/en.m3u8]\"\n"
               "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a2\",LANGUAGE=\"fr\",URI=\"[index.m3u8 a2/fr.m3u8]\"\n"
               "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",LANGUAGE=\"en\",URI=\"[index.m3u8 subs/en.m3u8]\"\n"
               "#EXT-X-STREAM-INF:BANDWIDTH=800000,AUDIO=\"a2\",SUBTITLES=\"s\"\n"
               "[index.m3u8 low/index.m3u8]\n";
        QTest::newRow("a variant without bandwidth keeps all")
            << "#EXTM3U\r\n"
               "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a2\",LANGUAGE=\"en\",URI=\"x.m3u8\"\r\n"
               "#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"a1\"\r\nl.m3u8\r\n"
               "#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=5,AUDIO=\"a1\"\r\nh.m3u8"
            << false << true
            << "#EXTM3U\n"
               "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a2\",LANGUAGE=\"en\",URI=\"[index.m3u8 x.m3u8]\"\n"
               "#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"a1\"\n[index.m3u8 l.m3u8]\n"
               "#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=5,AUDIO=\"a1\"\n[index.m3u8 h.m3u8]\n";
        QTest::newRow("keys, maps and segments")
            << "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k1\"\n"
               "#EXT-X-SESSION-KEY:METHOD=AES-128,URI=\"data:text/plain;base64,AAAA\"\n"
               "#EXT-X-KEY:METHOD=AES-128,URI=\"keys/k.bin\",IV=0x1\n"
               "#EXT-X-MAP:URI=\"init.mp4\"\n\n#EXTINF:4,\nhttps://other.example/s1.m4s\n"
            << false << true
            << "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k1\"\n"
               "#EXT-X-SESSION-KEY:METHOD=AES-128,URI=\"data:text/plain;base64,AAAA\"\n"
               "#EXT-X-KEY:METHOD=AES-128,URI=\"[key.bin keys/k.bin]\",IV=0x1\n"
               "#EXT-X-MAP:URI=\"[init.mp4 init.mp4]\"\n\n#EXTINF:4,\n[- https://other.example/s1.m4s]\n";
    }

    void rewriting() {
        QFETCH(QString, text);
        QFETCH(bool, keepSubtitles);
        QFETCH(bool, highest);
        QFETCH(QString, expected);
        const QUrl base("https://cdn.example/hls/master.m3u8");
        const MediaGateway::UriMapper map = [&](const QUrl& resolved, const std::optional<QString>& role) {
            QString shown = resolved.toString();
            if (shown.startsWith("https://cdn.example/hls/"))
                shown = shown.mid(24);
            return QStringLiteral("[%1 %2]").arg(role.value_or("-"), shown);
        };
        const HlsVariantPick pick = highest ? HlsVariantPick::highest : HlsVariantPick::lowest;
        QCOMPARE(MediaGateway::rewritePlaylist(text, base, map, keepSubtitles, pick), expected);
    }

    void slicesAndTimes() {
        const QUrl base("https://cdn.example/v/index.m3u8");
        const QString text = "#EXTM3U\n#EXT-X-MAP:URI=\"main.mp4\",BYTERANGE=\"720@0\"\n"
                             "#EXTINF:4.5,\n#EXT-X-BYTERANGE:1000@720\nmain.mp4\n"
                             "#EXTINF:4,\n#EXT-X-BYTERANGE:1200\nmain.mp4\n"
                             "#EXTINF:6,\na.ts\n#EXTINF:6,\nb.ts\n";
        QHash<QString, double> times;
        QHash<QString, QString> next;
        SliceTable slices;
        MediaGateway::_noteSegments(text, base, true, times, next, slices);
        const QString main = "https://cdn.example/v/main.mp4";
        const auto& table = slices.value(main);
        QCOMPARE(table.size(), std::size_t(3));
        QVERIFY(!table.at({0, 720}).at);
        const SliceEntry first = table.at({720, 1720});
        QCOMPARE(*first.at, 0.0);
        QCOMPARE(first.next->target, main);
        QCOMPARE(first.next->start, 1720);
        QCOMPARE(first.next->end, 2920);
        QCOMPARE(*table.at({1720, 2920}).at, 4.5);
        QCOMPARE(times.value("https://cdn.example/v/a.ts"), 8.5);
        QCOMPARE(times.value("https://cdn.example/v/b.ts"), 14.5);
        QCOMPARE(next.value("https://cdn.example/v/a.ts"), QStringLiteral("https://cdn.example/v/b.ts"));

        // Without the head switch byte ranges are whole segments.
        QHash<QString, double> plainTimes;
        QHash<QString, QString> plainNext;
        SliceTable none;
        MediaGateway::_noteSegments(text, base, false, plainTimes, plainNext, none);
        QVERIFY(none.isEmpty());
        QCOMPARE(plainTimes.value(main), 4.5);

        QVERIFY_THROWS_EXCEPTION(GatewayFormatError,
                                 MediaGateway::_noteSegments("#EXTM3U\n#EXTINF:abc,\na.ts\n", base, true, times, next,
                                                             slices));
    }

    void slicesThroughTheRouter_data() {
        QTest::addColumn<bool>("ignoreRange");
        QTest::addColumn<bool>("hideTotal");
        QTest::addColumn<QByteArray>("sliceRange");
        QTest::addColumn<int>("otherStatus");
        const QByteArray sized = "bytes 720-1719/" + QByteArray::number(kSize);
        QTest::newRow("host answers ranges") << false << false << sized << 206;
        QTest::newRow("host ignores ranges") << true << false << sized << 206;
        QTest::newRow("host hides the total") << false << true << QByteArray("bytes 720-1719/*") << 502;
    }

    void slicesThroughTheRouter() {
        QFETCH(bool, ignoreRange);
        QFETCH(bool, hideTotal);
        QFETCH(QByteArray, sliceRange);
        QFETCH(int, otherStatus);
        FakeMediaServer host;
        MediaOptions options;
        options.ignoreRange = ignoreRange;
        options.hideTotal = hideTotal;
        host.serveBytes("/v/main.mp4", _file, options);
        host.serveBytes("/v/index.m3u8",
                        "#EXTM3U\n#EXTINF:4,\n#EXT-X-BYTERANGE:1000@720\nmain.mp4\n"
                        "#EXTINF:4,\n#EXT-X-BYTERANGE:1200\nmain.mp4\n");
        MediaGateway gateway;
        waitForOrThrow(gateway.start());
        const QUrl main = gateway.addSource(host.url("/v/index.m3u8"), RuntimePolicy());
        gateway.sourceOf(main)->blockBytes = kBlock;
        QCOMPARE(fetch(main).status, 200);
        const QUrl segment = localOf(gateway, main, host.url("/v/main.mp4"), "seg.mp4");

        // A known slice goes upstream as exactly its range.
        const HttpResponse slice = fetch(segment, "bytes=720-1719");
        QCOMPARE(slice.status, 206);
        QCOMPARE(slice.body, _file.mid(720, 1000));
        QCOMPARE(slice.header("content-range"), sliceRange);
        QCOMPARE(host.requests("/v/main.mp4").last().header("range"), QByteArray("bytes=720-1719"));

        // Any other range of the sliced target: by ranges, or from the whole
        // body once the host has sent it whole.
        const int before = host.count("/v/main.mp4");
        const HttpResponse other = fetch(segment, "bytes=5000-5999");
        QCOMPARE(other.status, otherStatus);
        if (otherStatus == 206)
            QCOMPARE(other.body, _file.mid(5000, 1000));
        if (ignoreRange)
            QCOMPARE(host.count("/v/main.mp4"), before);
    }

    void servedPlaylists_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("segmentQuery");
        QTest::newRow("extractor head carried")
            << QByteArray("#EXTM3U\n#EXTINF:4,\nseg1.ts\n") << "client=extract&head=60000&subtitles=1&x=y" << 200
            << "client=extract&head=60000";
        QTest::newRow("variant carried") << QByteArray("\xEF\xBB\xBF  #EXTM3U\n#EXTINF:4,\nseg1.ts")
                                         << "variant=highest" << 200 << "variant=highest";
        QTest::newRow("player: no query") << QByteArray("#EXTM3U\r\n#EXTINF:4,\r\nseg1.ts\r\n") << "" << 200 << "";
        QTest::newRow("HTML body") << QByteArray("<!DOCTYPE html><html>no</html>") << "" << 502 << "";
    }

    void servedPlaylists() {
        QFETCH(QByteArray, body);
        QFETCH(QString, query);
        QFETCH(int, status);
        QFETCH(QString, segmentQuery);
        FakeMediaServer host;
        MediaOptions options;
        options.contentType = "application/vnd.apple.mpegurl";
        host.serveBytes("/v/index.m3u8", body, options);
        EventLog log;
        MediaGateway gateway(log.sink());
        waitForOrThrow(gateway.start());
        QUrl local = gateway.addSource(host.url("/v/index.m3u8"), RuntimePolicy());
        local.setQuery(query);
        const HttpResponse answer = fetch(local);
        QCOMPARE(answer.status, status);
        if (status != 200) {
            QCOMPARE(QString::fromStdString(log.last("gateway_upstream_error")->value("error", "")),
                     QStringLiteral("not a playlist"));
            return;
        }
        QCOMPARE(answer.header("content-type"), QByteArray("application/vnd.apple.mpegurl"));
        const QStringList lines = QString::fromUtf8(answer.body).split('\n');
        QCOMPARE(lines.size(), 4);
        QVERIFY(lines.last().isEmpty());
        QVERIFY(!answer.body.contains('\r'));
        const QUrl segment(lines[2]);
        QCOMPARE(segment.query(), segmentQuery);
        QVERIFY(segment.path().endsWith("/seg.ts"));
        // The rewritten address leads back through the gateway to the host.
        host.serveBytes("/v/seg1.ts", _file);
        QCOMPARE(fetch(segment).body, _file);
        // Served again from the cached body.
        fetch(local);
        QCOMPARE(host.count("/v/index.m3u8"), 1);
    }
};

OV_TEST_MAIN(TestGatewayServing)
#include "test_gateway_serving.moc"
