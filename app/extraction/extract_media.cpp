#include "app/extraction/extract_media.h"

#include "app/core/base/async.h"
#include "app/extraction/local_media.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace orvelle {

QCoro::Task<ExtractMedia> openExtractMedia(QString source) {
    auto opening = openLocalMedia(std::move(source));
    std::shared_ptr<LocalMediaHandle> handle = co_await std::move(opening);
    QString uri = handle->mediaAddress();
    // Anything but a web address or a descriptor is a file: libmpv gets it
    // absolute, so a name that starts like "lavfi://" is never read as a protocol.
    static const QRegularExpression web(QStringLiteral("^https?://"),
                                        QRegularExpression::CaseInsensitiveOption);
    if (!uri.isEmpty() && !web.match(uri).hasMatch() && !uri.startsWith(QLatin1String("fd://")))
        uri = QFileInfo(uri).absoluteFilePath();
    // The close outlives the extraction that asked for it, by design: a file
    // needs none, a descriptor goes after a fixed delay and the host's answer.
    co_return ExtractMedia{uri, [handle] { spawn(handle->close(true), "extract_media_close"); }};
}

}  // namespace orvelle
