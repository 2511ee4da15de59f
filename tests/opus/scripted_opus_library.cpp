/*
 * Hands out four replacement functions by symbol name, each of which answers the failure chosen in
 * the script or forwards to the process's libopus. Plain C function pointers carry no object, so
 * script and counters are globals: constructing a library resets them all, and destroying it
 * clears only the script. The counters can therefore still be read afterwards.
 */
#include "tests/opus/scripted_opus_library.h"

#include <cstdarg>
#include <cstring>

namespace orvelle::test {

namespace {

using CreateFn = void* (*)(std::int32_t, std::int32_t, std::int32_t, std::int32_t*);
using EncodeFn = std::int32_t (*)(void*, const std::int16_t*, std::int32_t, unsigned char*, std::int32_t);
using DestroyFn = void (*)(void*);
using CtlFn = std::int32_t (*)(void*, std::int32_t, ...);

// Not atomic, unlike the counters, so it must be set before another thread calls the functions.
OpusScript g_script;
std::atomic<int> g_creates{0};
std::atomic<int> g_destroys{0};
std::atomic<QThread*> g_createThread{nullptr};

template <typename Fn>
Fn real(const char* symbol) {
    // Nothing checks that `Fn` matches the symbol's real signature; the caller must name the right
    // type.
    return reinterpret_cast<Fn>(NativeLibrary::process()->lookup(symbol));
}

void* scriptedCreate(std::int32_t rate, std::int32_t channels, std::int32_t app, std::int32_t* error) {
    g_createThread = QThread::currentThread();
    if (g_script.createError != 0) {
        *error = g_script.createError;
        if (!g_script.createReturnsEncoder)
            return nullptr;
        // The real status is kept apart so the caller sees the scripted error together with a live
        // encoder that it has to release.
        std::int32_t ignored = 0;
        void* enc = real<CreateFn>("opus_encoder_create")(rate, channels, app, &ignored);
        ++g_creates;
        return enc;
    }
    void* enc = real<CreateFn>("opus_encoder_create")(rate, channels, app, error);
    if (enc)
        ++g_creates;
    return enc;
}

std::int32_t scriptedEncode(void* enc, const std::int16_t* pcm, std::int32_t frame, unsigned char* data,
                            std::int32_t max) {
    // Zero and positive values do not count as scripted and go on to the real encoder.
    if (g_script.encodeResult < 0)
        return g_script.encodeResult;
    return real<EncodeFn>("opus_encode")(enc, pcm, frame, data, max);
}

void scriptedDestroy(void* enc) {
    ++g_destroys;
    real<DestroyFn>("opus_encoder_destroy")(enc);
}

std::int32_t scriptedCtl(void* enc, std::int32_t request, ...) {
    va_list args;
    va_start(args, request);
    std::int32_t result = -5;  // OPUS_UNIMPLEMENTED for requests the encoder never makes
    // The request decides the type of the variadic argument, so it is read inside each branch:
    // 4002 passes a value, 4027 a pointer for the answer. A scripted look-ahead failure leaves
    // that pointer's target unwritten.
    if (request == 4002) {
        const std::int32_t value = va_arg(args, std::int32_t);
        result = g_script.setBitrateResult != 0 ? g_script.setBitrateResult
                                                : real<CtlFn>("opus_encoder_ctl")(enc, request, value);
    } else if (request == 4027) {
        std::int32_t* out = va_arg(args, std::int32_t*);
        result = g_script.getLookaheadResult != 0 ? g_script.getLookaheadResult
                                                  : real<CtlFn>("opus_encoder_ctl")(enc, request, out);
    }
    va_end(args);
    return result;
}

}  // namespace

ScriptedOpusLibrary::ScriptedOpusLibrary(OpusScript script) {
    g_script = std::move(script);
    g_creates = 0;
    g_destroys = 0;
    g_createThread = nullptr;
}

ScriptedOpusLibrary::~ScriptedOpusLibrary() { g_script = OpusScript{}; }

void* ScriptedOpusLibrary::lookup(const char* symbol) const {
    // Checked first, so that even one of the four replaced functions can be reported missing.
    if (g_script.missingSymbol == symbol)
        throw NativeSymbolError(std::string("undefined symbol: ") + symbol);
    if (!std::strcmp(symbol, "opus_encoder_create"))
        return reinterpret_cast<void*>(&scriptedCreate);
    if (!std::strcmp(symbol, "opus_encode"))
        return reinterpret_cast<void*>(&scriptedEncode);
    if (!std::strcmp(symbol, "opus_encoder_destroy"))
        return reinterpret_cast<void*>(&scriptedDestroy);
    if (!std::strcmp(symbol, "opus_encoder_ctl"))
        return reinterpret_cast<void*>(&scriptedCtl);
    throw NativeSymbolError(std::string("undefined symbol: ") + symbol);
}

int ScriptedOpusLibrary::creates() { return g_creates; }
int ScriptedOpusLibrary::destroys() { return g_destroys; }
QThread* ScriptedOpusLibrary::createThread() { return g_createThread; }

}  // namespace orvelle::test
