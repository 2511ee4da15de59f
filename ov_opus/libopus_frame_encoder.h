#pragma once
// One libopus encoder for 16 kHz mono speech at 32 kbit/s: 20 ms frames of
// 320 samples in, one Opus packet per frame out. The four libopus functions
// are found by name in a library that the caller supplies.

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>

namespace orvelle {

class NativeLibrary;

// The encoder cannot do what was asked: creation or configuration failed,
// an encode failed, or the encoder was already destroyed.
class EncoderStateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class LibopusFrameEncoder {
public:
    static constexpr std::int32_t kSampleRate = 16000;
    static constexpr std::int32_t kChannels = 1;
    static constexpr std::int32_t kApplicationAudio = 2049;
    static constexpr std::int32_t kSetBitrateRequest = 4002;
    static constexpr std::int32_t kBitrate = 32000;
    static constexpr std::int32_t kGetLookaheadRequest = 4027;
    static constexpr int kFrameSamples = 320;
    static constexpr int kMaxPacketBytes = 4000;

    // Creates and configures the encoder. Throws NativeSymbolError when the
    // library lacks a libopus function and EncoderStateError when libopus
    // refuses; nothing native is left behind in either case.
    explicit LibopusFrameEncoder(const NativeLibrary& library);
    // Releases whatever `destroy` has not yet released.
    ~LibopusFrameEncoder();

    LibopusFrameEncoder(const LibopusFrameEncoder&) = delete;
    LibopusFrameEncoder& operator=(const LibopusFrameEncoder&) = delete;

    // One packet for exactly 320 samples; the bytes belong to the caller.
    QByteArray encodeFrame(std::span<const std::int16_t> frame);

    // Releases the native encoder and the buffers; later calls do nothing.
    void destroy();

    bool destroyed() const { return _destroyed; }
    // The encoder's look-ahead in 16 kHz samples.
    int lookaheadSamples() const { return _lookaheadSamples; }

private:
    using EncodeFn = std::int32_t (*)(void*, const std::int16_t*, std::int32_t, unsigned char*, std::int32_t);
    using DestroyFn = void (*)(void*);
    using CtlFn = std::int32_t (*)(void*, std::int32_t, ...);

    void releaseNative();

    void* _encoder = nullptr;
    EncodeFn _encode = nullptr;
    DestroyFn _destroy = nullptr;
    CtlFn _ctl = nullptr;
    std::unique_ptr<std::int16_t[]> _frameBuffer;
    std::unique_ptr<unsigned char[]> _packetBuffer;
    bool _destroyed = false;
    int _lookaheadSamples = 0;
};

}  // namespace orvelle
