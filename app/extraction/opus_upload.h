#pragma once
// The one hop off the UI thread for App's own work: a window's Ogg Opus
// encoding runs on a short-lived background worker with its own encoder, and
// the caller awaits the result on its thread.

#include "ov_opus/native_library.h"
#include "ov_protocol/window_pcm.h"

#include <qcorotask.h>

#include <memory>

namespace orvelle {

// Encodes `pcm` on a background worker. The libopus functions come from
// `library` (the running process unless a caller supplies another). Errors
// of creating or using the encoder complete the task; the encoder is always
// destroyed on the worker before the result comes back.
QCoro::Task<WindowUpload> encodeOpusUpload(
    WindowPcm pcm, std::shared_ptr<const NativeLibrary> library = NativeLibrary::process());

}  // namespace orvelle
