#include "app/extraction/extract_media.h"

#include "app/core/base/async.h"
#include "app/extraction/local_media.h"

namespace orvelle {

QCoro::Task<ExtractMedia> openExtractMedia(QString source) {
    auto opening = openLocalMedia(std::move(source));
    std::shared_ptr<LocalMediaHandle> handle = co_await std::move(opening);
    const QString uri = handle->mediaAddress();
    co_return ExtractMedia{uri, [handle] { spawn(handle->close(true), "extract_media_close"); }};
}

}  // namespace orvelle
