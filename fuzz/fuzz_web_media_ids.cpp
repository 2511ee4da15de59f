// Web media ids over outside input: page addresses as pages give them, and
// HLS playlists and segment bytes as a host serves them. The fingerprint
// either names the stream with a well-formed id, gives nothing, or reports a
// duration mismatch; it never reads a sample beyond 64 KiB.

#include "app/web/hls_identity.h"
#include "app/web/page_identity.h"
#include "fuzz/fuzz_support.h"

#include <QRegularExpression>
#include <QUrl>

#include <cmath>

using namespace orvelle;

namespace {

const QUrl kPlaylist(QStringLiteral("https://fuzz.example/p/index.m3u8"));

// The playlist is the input up to the first NUL; every other address gets the rest.
QCoro::Task<QByteArray> serve(QByteArray playlist, QByteArray segment, QUrl url, qint64 limit,
                              std::optional<qint64> start, std::optional<qint64> end) {
    const QByteArray& body = url == kPlaylist ? playlist : segment;
    if (start && end && (*start < 0 || *end <= *start))
        __builtin_trap();
    QByteArray out = start ? body.mid(*start, *end - *start) : body;
    co_return out.left(limit);
}

QCoro::Task<int> identify(QByteArray playlist, QByteArray segment, double video) {
    HlsFetch fetch = [playlist, segment](QUrl url, qint64 limit, std::optional<qint64> start,
                                         std::optional<qint64> end) {
        if (limit <= 0 || (start && *end - *start != limit))
            __builtin_trap();
        return serve(playlist, segment, std::move(url), limit, start, end);
    };
    try {
        auto task = hlsIdentity(kPlaylist, fetch, {}, RuntimePolicy(), video);
        const std::optional<HlsIdentity> identity = co_await std::move(task);
        static const QRegularExpression form(
            QStringLiteral("^web-hls:web-hls-content-fingerprint-v1:sha256:[0-9a-f]{64}$"));
        if (identity && !form.match(identity->id).hasMatch())
            __builtin_trap();
    } catch (const HlsDurationMismatch&) {
    }
    co_return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::application();
    const QByteArray bytes = fuzz::bytesOf(data, size);
    const QString text = QString::fromUtf8(bytes);

    const QUrl page(text);
    for (const double seconds : {599.5, 0.4, -1.0, 1e300, std::nan("")}) {
        const std::optional<QString> id = pageMediaId(page, seconds);
        if (id && !(std::isfinite(seconds) && seconds > 0))
            __builtin_trap();
        if (id && id->size() != 37 + 64)
            __builtin_trap();
    }
    if (viewingPageMediaId(text).size() != 33 + 64)
        __builtin_trap();

    const qsizetype split = bytes.indexOf('\0');
    const QByteArray playlist = split < 0 ? bytes : bytes.left(split);
    const QByteArray segment = split < 0 ? QByteArray() : bytes.mid(split + 1);
    for (const double video : {10.5, 0.0}) {
        auto task = identify(playlist, segment, video);
        (void)QCoro::waitFor(std::move(task));
    }
    return 0;
}
