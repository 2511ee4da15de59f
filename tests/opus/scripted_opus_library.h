#pragma once
// libopus with chosen failures: every call goes to the real libopus of the
// process unless the script says it fails, and creations and destructions
// are counted so a test sees whether a native encoder was left behind.

#include "ov_opus/native_library.h"

#include <QThread>

#include <atomic>
#include <cstdint>
#include <string>

namespace orvelle::test {

struct OpusScript {
    std::int32_t createError = 0;      // non-zero: creation reports this error
    bool createReturnsEncoder = false; // with createError: still hands back an encoder
    std::int32_t setBitrateResult = 0; // non-zero: OPUS_SET_BITRATE answers this
    std::int32_t getLookaheadResult = 0;
    std::int32_t encodeResult = 0;     // negative: every opus_encode answers this
    std::string missingSymbol;         // a function the library does not have
};

// Only one script is active at a time (the counters are process-wide).
class ScriptedOpusLibrary : public NativeLibrary {
public:
    explicit ScriptedOpusLibrary(OpusScript script);
    ~ScriptedOpusLibrary() override;
    void* lookup(const char* symbol) const override;

    static int creates();
    static int destroys();
    // The thread on which the last encoder was created.
    static QThread* createThread();
};

}  // namespace orvelle::test
