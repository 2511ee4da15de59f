// Requests to the local media gateway as any local process can send them,
// handed to its router with the gateway's own secret and source id so that
// the path split, the secret compare and the token decoding are all reached.
// One source is registered once; its upstream legs answer from memory on a
// fake clock, so nothing leaves the process.
// Layout of the input: one byte of mode (which leading segments are the
// gateway's own, HEAD or GET), then the path text up to the first newline,
// then a Range header value.

#include "fuzz/fuzz_support.h"
#include "ov_gateway/media_gateway.h"
#include "ov_gateway/pending.h"
#include "ov_gateway/target_token.h"
#include "tests/support/fake_clock.h"

#include <QUrl>

#include <algorithm>

using namespace orvelle;

namespace {

constexpr qint64 kMediaSize = 100000;

// An upstream leg that answers every request at once: ranged requests with
// their bytes of a resource of kMediaSize, others with the whole of it.
class MemoryTransport : public ProgressTransport {
public:
    QCoro::Task<UpstreamResponse> fetch(QUrl target, std::optional<qint64> start,
                                        std::optional<qint64> end) override {
        co_return answer(target, start, end);
    }
    QCoro::Task<UpstreamResponse> fetchBy(QUrl target, qint64, std::optional<qint64> start,
                                          std::optional<qint64> end) override {
        co_return answer(target, start, end);
    }
    QCoro::Task<UpstreamResponse> fetchWithProgress(QUrl target, qint64, std::optional<qint64> start,
                                                    std::optional<qint64> end, UpstreamProgress progress) override {
        UpstreamResponse r = answer(target, start, end);
        if (progress)
            progress(r.body.size());
        co_return r;
    }

private:
    static UpstreamResponse answer(const QUrl& target, std::optional<qint64> start, std::optional<qint64> end) {
        UpstreamResponse r;
        if (target.path() == QLatin1String("/cdn-cgi/trace")) {
            r.status = 404;
            return r;
        }
        r.contentType = QStringLiteral("video/mp4");
        if (!start && !end) {
            r.status = 200;
            r.body = QByteArray(kMediaSize, 'm');
            return r;
        }
        const qint64 first = std::clamp<qint64>(start.value_or(0), 0, kMediaSize);
        const qint64 last = std::clamp<qint64>(end.value_or(kMediaSize), first, kMediaSize);
        r.status = 206;
        r.body = QByteArray(last - first, 'm');
        r.total = kMediaSize;
        return r;
    }
};

struct Rig {
    test::FakeClock clock;
    std::unique_ptr<MediaGateway> gateway;
    QString secret;
    QString sourceId;
    QString token;

    Rig() {
        gateway = std::make_unique<MediaGateway>(MediaGateway::EventSink{}, clock);
        GatewaySourceOptions options;
        options.native = std::make_shared<MemoryTransport>();
        options.fallback = std::make_shared<MemoryTransport>();
        options.fallbackDelay = std::chrono::hours(1);
        const QUrl local = gateway->addSource(QUrl(QStringLiteral("https://cdn.example/v/a.mp4")), RuntimePolicy(),
                                              std::move(options));
        const QStringList parts = local.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (parts.size() != 4)
            __builtin_trap();
        secret = parts[0];
        sourceId = parts[1];
        token = parts[2];
    }
};

Rig& rig() {
    static Rig* made = new Rig();
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::application();
    Rig& r = rig();
    if (size == 0)
        return 0;
    const std::uint8_t mode = data[0];
    const QByteArray rest = fuzz::bytesOf(data + 1, size - 1);
    const qsizetype newline = rest.indexOf('\n');
    const QByteArray piece = newline < 0 ? rest : rest.left(newline);
    const QByteArray range = newline < 0 ? QByteArray() : rest.mid(newline + 1);

    // How much of the path is the gateway's own.
    QByteArray target;
    const QByteArray secret = r.secret.toUtf8();
    const QByteArray id = QUrl::toPercentEncoding(r.sourceId);
    switch (mode & 3) {
    case 0:
        target = piece;
        break;
    case 1:
        target = "/" + secret + "/" + id + "/" + piece;
        break;
    case 2:
        target = "/" + secret + "/" + id + "/" + r.token.toUtf8() + "/" + piece;
        break;
    default:
        target = "/" + piece + "/" + id + "/" + r.token.toUtf8() + "/media";
        break;
    }

    HttpServerRequest request;
    request.method = (mode & 4) ? QByteArray("HEAD") : QByteArray("GET");
    request.target = target;
    const qsizetype mark = target.indexOf('?');
    request.path = QUrl::fromPercentEncoding(mark < 0 ? target : target.left(mark));
    if (mark >= 0) {
        request.query = target.mid(mark + 1);
        request.hasQuery = true;
    }
    if (!range.isEmpty())
        request.headers.append({QByteArray("Range"), range});
    request.peerAddress = QHostAddress::LocalHost;
    request.peerPort = 40000;

    const QString opening = request.pathSegments().value(0);
    auto pending = Pending<HttpServerResponse>::start(r.gateway->_handle(std::move(request)));
    // The legs answer at once; the clock only moves the road's own timers.
    for (int step = 0; !pending.isDone() && step < 600; ++step)
        r.clock.advance(std::chrono::milliseconds(100));
    if (!pending.isDone())
        __builtin_trap();  // a request that never settles
    try {
        const HttpServerResponse response = pending.result();
        if (response.status < 100 || response.status > 599)
            __builtin_trap();
        // Nothing but the gateway's own secret opens a source.
        if (opening != r.secret && response.status != 404)
            __builtin_trap();
    } catch (const std::logic_error&) {
        __builtin_trap();  // a fault in the program
    } catch (const std::exception&) {
        // A failure the server turns into an answer of its own.
    }
    return 0;
}
