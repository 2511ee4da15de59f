// Dedicated site ids over outside input: media and page addresses, gateway
// addresses, playlists and the page's proof document. The readers give an id,
// nothing or false, never an exception; the stream proof fetches only
// addresses of the same video behind the gateway.

#include "app/web/site_media_ids.h"
#include "fuzz/fuzz_support.h"
#include "ov_gateway/gateway_origin.h"
#include "ov_gateway/target_token.h"

#include <QUrl>

using namespace orvelle;
using namespace orvelle::site_detail;

namespace {

// Tries site id readers on one input taken as an address, as playlist text, as a JSON proof and as
// a pair of playlists. The last use runs the stream proof as a coroutine: prove hands it a fetch
// that ends in serve, which answers from the input instead of the network. This id ties them
// together, being part of the built addresses, the id that proofs are asked for and the one each
// fetched address must yield.
const QString kVideo = QStringLiteral("1234567890123456789");

// The origin address travels encoded as a token inside a loopback path, and name ends both. With
// "master.m3u8" the token holds the origin's master playlist and the outer path ends in the same
// name.
QUrl gatewayAddress(const QString& name) {
    const QUrl origin(QStringLiteral("https://video.twimg.com/ext_tw_video/%1/pu/pl/%2").arg(kVideo, name));
    return QUrl(QStringLiteral("http://127.0.0.1:9/fuzzsecret/1/%1/%2").arg(encodeTargetToken(origin, {}), name));
}

// Takes its arguments by value so that the coroutine frame owns them across suspension.
QCoro::Task<QString> serve(QString master, QString media, QUrl url) {
    const std::optional<QUrl> origin = gatewayOriginOf(url);
    // A fetch fails the run unless its address decodes to an origin of the same video.
    if (!origin || xMediaIdOf(*origin) != kVideo)
        __builtin_trap();
    // Only the exact master address gets the master text; any other address that passed gets the
    // media text.
    co_return url == gatewayAddress(QStringLiteral("master.m3u8")) ? master : media;
}

QCoro::Task<int> prove(QString master, QString media) {
    PlaylistTextFetch fetch = [master, media](QUrl url) { return serve(master, media, std::move(url)); };
    // The fetch is a local of this coroutine, so it lives until the awaited proof has finished.
    auto task = xHlsProven(gatewayAddress(QStringLiteral("master.m3u8")), {}, {}, fetch, kVideo, 20.0, 1.0);
    (void)co_await std::move(task);
    co_return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::application();
    const QByteArray bytes = fuzz::bytesOf(data, size);
    const QString text = QString::fromUtf8(bytes);
    const QUrl url(text);

    if (const std::optional<QString> id = xMediaIdOf(url); id && (id->isEmpty() || id->size() > 24))
        __builtin_trap();
    (void)gatewayOriginOf(url);
    if (const auto page = _bilibiliPage(url); page && (page->part < 1 || page->part > 99'999))
        __builtin_trap();
    (void)hlsDeclaresSeveralTracks(text);
    (void)_referenced(text, QUrl(QStringLiteral("https://fuzz.example/a/b.m3u8")));

    // With exceptions turned off, malformed JSON gives a discarded value instead of throwing.
    const nlohmann::ordered_json proof = nlohmann::ordered_json::parse(bytes.constData(),
                                                                       bytes.constData() + bytes.size(), nullptr, false);
    if (!proof.is_discarded()) {
        (void)xFileProven(proof, kVideo, 600.0, 1.0);
        const QUrl page(QStringLiteral("https://www.bilibili.com/video/BV1xx411c7mD?p=2"));
        // The dereference relies on the fixed address above being recognised as a page. A part
        // that is found must have a positive cid.
        if (const auto part = _declaredPart(proof, *_bilibiliPage(page)); part && part->cid <= 0)
            __builtin_trap();
        (void)bilibiliFileMediaId(QUrl(QStringLiteral("https://upos.bilivideo.com/x/12345/12345-1-30280.mp4")),
                                  page, proof, 600.0, 1.0);
    }

    // The first zero byte separates the two playlists: "A", zero, "B" gives master "A" and media
    // "B". Without one, the whole input is the master and the media is empty.
    const qsizetype split = bytes.indexOf('\0');
    const QString master = QString::fromUtf8(split < 0 ? bytes : bytes.left(split));
    const QString media = split < 0 ? QString() : QString::fromUtf8(bytes.mid(split + 1));
    auto task = prove(master, media);
    (void)QCoro::waitFor(std::move(task));
    return 0;
}
