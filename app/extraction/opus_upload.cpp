#include "app/extraction/opus_upload.h"

#include "ov_opus/libopus_frame_encoder.h"

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>

namespace orvelle {

namespace {

// What comes back from the worker. Errors travel as an exception_ptr, so the
// caller sees the encoder's own exception type rather than a wrapper.
struct EncodeOutcome {
    WindowUpload upload;
    std::exception_ptr error;
};

EncodeOutcome encodeOnWorker(const WindowPcm& pcm, const NativeLibrary& library) {
    try {
        LibopusFrameEncoder encoder(library);
        try {
            WindowUpload upload = pcm.toOggOpus(encoder);
            encoder.destroy();
            return {std::move(upload), nullptr};
        } catch (...) {
            encoder.destroy();
            throw;
        }
    } catch (...) {
        return {{}, std::current_exception()};
    }
}

}  // namespace

QCoro::Task<WindowUpload> encodeOpusUpload(WindowPcm pcm, std::shared_ptr<const NativeLibrary> library) {
    QFuture<EncodeOutcome> future =
        QtConcurrent::run([pcm = std::move(pcm), library = std::move(library)] {
            return encodeOnWorker(pcm, *library);
        });
    EncodeOutcome outcome = co_await future;
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    co_return std::move(outcome.upload);
}

}  // namespace orvelle
