// A stored offline caption file as found on disk, read for the key it is
// stored under.

#include "app/translation/offline_captions.h"
#include "fuzz/fuzz_support.h"

using namespace orvelle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::application();
    static const QString key = QStringLiteral("asr|media-1|auto|en");
    OfflineCaptions store(fuzz::scratch() + QStringLiteral("/offline-captions"));
    fuzz::placeFile(store.fileFor(key), fuzz::bytesOf(data, size));
    for (std::int64_t window : {0, 1, 2, 7})
        (void)store.window(key, window);
    return 0;
}
