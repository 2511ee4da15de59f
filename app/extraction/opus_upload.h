#pragma once
// The one hop off the UI thread for App's own work: a window's Ogg Opus
// encoding runs on a short-lived background worker with its own encoder, and
// the caller awaits the result on its thread.

#include "ov_opus/native_library.h"
#include "ov_protocol/window_pcm.h"

#include <qcorotask.h>

#include <cstdint>
#include <memory>
#include <span>

namespace orvelle {

// Encodes `pcm` on a background worker. The libopus functions come from
// `library` (the running process unless a caller supplies another). Errors
// of creating or using the encoder complete the task; the encoder is always
// destroyed on the worker before the result comes back.
QCoro::Task<WindowUpload> encodeOpusUpload(
    WindowPcm pcm, std::shared_ptr<const NativeLibrary> library = NativeLibrary::process());

// The same encoding started while the window's audio is still being captured.
// Samples handed in with append() are encoded frame by frame on a background
// worker as they come; finish() takes the window's final PCM and gives the
// upload encodeOpusUpload would give for it, byte for byte. Frames already
// encoded are kept only where the final PCM begins with exactly the samples
// they were made of; otherwise the window is encoded again from its start.
// Dropping the stream abandons any work in flight.
class OpusUploadStream {
public:
    explicit OpusUploadStream(std::shared_ptr<const NativeLibrary> library = NativeLibrary::process());
    ~OpusUploadStream();

    OpusUploadStream(const OpusUploadStream&) = delete;
    OpusUploadStream& operator=(const OpusUploadStream&) = delete;

    // Samples that follow those appended before; with `restart`, the capture
    // began again and these are its first samples. Ignored after finish().
    void append(std::span<const std::int16_t> samples, bool restart = false);

    // Takes over all that `earlier` was handed and has encoded, in place of
    // what this stream holds; `earlier` is left as a new stream. For a
    // capture that began before its caller asked for it.
    void adopt(OpusUploadStream& earlier);

    // The upload of `pcm`; errors are those encodeOpusUpload reports. Call once.
    QCoro::Task<WindowUpload> finish(WindowPcm pcm);

    // Frames encoded so far ahead of finish(), for the record.
    std::int64_t framesAhead() const;

private:
    struct State;
    std::shared_ptr<State> _state;
};

}  // namespace orvelle
