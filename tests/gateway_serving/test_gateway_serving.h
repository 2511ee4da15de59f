#pragma once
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

namespace gateway_serving_test {

constexpr qint64 kBlock = 65536;
// Five whole blocks and a short sixth.
constexpr qint64 kSize = 5 * kBlock + 12345;

inline QByteArray patterned(qint64 size, int seed = 7) {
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
        return int(
            std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.first == name; }));
    }
    std::optional<Json> last(const QString& name) const {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->first == name)
                return it->second;
        return std::nullopt;
    }
};

// A local URL of `target` on the source of `main`, with an optional query.
inline QUrl localOf(MediaGateway& gateway, const QUrl& main, const QUrl& target, const QString& name,
                    const QString& query = {}) {
    QUrl url = gateway._localUrl(*gateway.sourceOf(main), target, name);
    if (!query.isEmpty())
        url.setQuery(query);
    return url;
}

inline HttpResponse fetch(const QUrl& url, const QByteArray& range = {}, const QByteArray& method = "GET") {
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
    QCoro::Task<UpstreamResponse> fetch(QUrl, std::optional<qint64> start,
                                        std::optional<qint64> end) override {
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
inline UpstreamResponse rangeAnswer(const QByteArray& bytes, std::optional<qint64> start,
                                    std::optional<qint64> end) {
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
inline bool advanceUntil(FakeClock& clock, Pred pred, qint64 maxMs, std::function<void()> each = {}) {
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
inline UpstreamResponse virtualRange(qint64 size, std::optional<qint64> start, std::optional<qint64> end) {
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

const char* const kMaster =
    "#EXTM3U\n"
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
inline std::shared_ptr<FunctionTransport> virtualTransport(qint64 size) {
    return std::make_shared<FunctionTransport>(
        [size](std::optional<qint64> s, std::optional<qint64> e) { return virtualRange(size, s, e); });
}

// A source at "https://cdn.example/big.mp4" read through `transport` on both legs.
inline QUrl addVirtualSource(MediaGateway& gateway, const std::shared_ptr<FunctionTransport>& transport) {
    GatewaySourceOptions options;
    options.native = transport;
    options.fallback = transport;
    return gateway.addSource(QUrl("https://cdn.example/big.mp4"), RuntimePolicy(), options);
}

inline QUrl addVirtualSource(MediaGateway& gateway, qint64 size) {
    return addVirtualSource(gateway, virtualTransport(size));
}

}  // namespace gateway_serving_test

using namespace gateway_serving_test;

class TestGatewayServing : public QObject {
    Q_OBJECT

    QTemporaryDir _root;
    QByteArray _file;
    std::unique_ptr<NginxServer> _nginx;
    std::unique_ptr<PythonFileServer> _python;
    StaticFileServer* server(const QString& name);
private slots:
    void initTestCase();

    // ---- byte-exact reads
    void byteExact_data();
    void byteExact();
    void secondReadFromCache();
    void awkwardHosts_data();
    void awkwardHosts();

    // ---- cache and odd upstreams
    void twoReadersOneRequest();
    void evictionAndTouch();
    void oddAnswers_data();
    void oddAnswers();
    void ignoredRangesOverBudget();
    void rangesBelowBudget();
    void wholeBodyCap();
    void numbersPast63Bits_data();
    void numbersPast63Bits();
    void runLengthAndReadAhead();

    // ---- parking
    void parkedRangedRead();
    void neverParks_data();
    void neverParks();
    void parkedSegment();
    void headPause();
    void supersededExtractorReads_data();
    void supersededExtractorReads();

    // ---- playlists
    void rewriting_data();
    void rewriting();
    void slicesAndTimes();
    void slicesThroughTheRouter_data();
    void slicesThroughTheRouter();
    void servedPlaylists_data();
    void servedPlaylists();
};
