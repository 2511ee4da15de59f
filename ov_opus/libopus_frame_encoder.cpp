#include "ov_opus/libopus_frame_encoder.h"

#include "ov_opus/native_library.h"
#include "app/core/base/value_errors.h"

#include <algorithm>
#include <string>

namespace orvelle {

namespace {

using CreateFn = void* (*)(std::int32_t, std::int32_t, std::int32_t, std::int32_t*);

template <typename Fn>
Fn bind(const NativeLibrary& library, const char* symbol) {
    return reinterpret_cast<Fn>(library.lookup(symbol));
}

}  // namespace

LibopusFrameEncoder::LibopusFrameEncoder(const NativeLibrary& library) {
    // Every function is bound before the native encoder exists, so a missing
    // one can never strand an encoder that nothing could destroy.
    const auto create = bind<CreateFn>(library, "opus_encoder_create");
    _encode = bind<EncodeFn>(library, "opus_encode");
    _destroy = bind<DestroyFn>(library, "opus_encoder_destroy");
    _ctl = bind<CtlFn>(library, "opus_encoder_ctl");

    std::int32_t error = 0;
    void* encoder = create(kSampleRate, kChannels, kApplicationAudio, &error);
    if (error != 0 || !encoder) {
        // libopus returns no encoder together with an error; guard the odd case anyway.
        if (encoder)
            _destroy(encoder);
        throw EncoderStateError("opus_encoder_create failed: " + std::to_string(error));
    }
    _encoder = encoder;
    _frameBuffer = std::make_unique<std::int16_t[]>(kFrameSamples);
    _packetBuffer = std::make_unique<unsigned char[]>(kMaxPacketBytes);

    // A configuration failure releases the encoder before the error leaves:
    // the destructor does not run for an object whose constructor threw.
    try {
        const std::int32_t setResult = _ctl(_encoder, kSetBitrateRequest, kBitrate);
        if (setResult != 0)
            throw EncoderStateError("OPUS_SET_BITRATE failed: " + std::to_string(setResult));
        std::int32_t lookahead = 0;
        const std::int32_t getResult = _ctl(_encoder, kGetLookaheadRequest, &lookahead);
        if (getResult != 0)
            throw EncoderStateError("OPUS_GET_LOOKAHEAD failed: " + std::to_string(getResult));
        _lookaheadSamples = lookahead;
    } catch (...) {
        releaseNative();
        throw;
    }
}

LibopusFrameEncoder::~LibopusFrameEncoder() { destroy(); }

QByteArray LibopusFrameEncoder::encodeFrame(std::span<const std::int16_t> frame) {
    if (_destroyed)
        throw EncoderStateError("encoder destroyed");
    if (frame.size() != std::size_t(kFrameSamples))
        throw ArgumentError(QStringLiteral("frame"), QStringLiteral("must be 320 samples"),
                            double(frame.size()));
    std::copy(frame.begin(), frame.end(), _frameBuffer.get());
    const std::int32_t n = _encode(_encoder, _frameBuffer.get(), kFrameSamples, _packetBuffer.get(),
                                   kMaxPacketBytes);
    if (n < 0)
        throw EncoderStateError("opus_encode failed: " + std::to_string(n));
    return QByteArray(reinterpret_cast<const char*>(_packetBuffer.get()), n);
}

void LibopusFrameEncoder::destroy() {
    if (_destroyed)
        return;
    releaseNative();
}

void LibopusFrameEncoder::releaseNative() {
    _destroyed = true;
    if (_encoder)
        _destroy(_encoder);
    _encoder = nullptr;
    _frameBuffer.reset();
    _packetBuffer.reset();
}

}  // namespace orvelle
