// "library.json" as found on disk.

#include "app/core/store/library.h"
#include "fuzz/fuzz_support.h"

#include <QCoro/QCoroTask>

using namespace orvelle;

// Puts the input on disk, loads it as a library, then computes each item's derived values and JSON
// and the recent list. Nothing is asserted, so only a crash or an escaping exception counts as
// failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::application();
    const QString path = fuzz::scratch() + QStringLiteral("/library/library.json");
    fuzz::placeFile(path, fuzz::bytesOf(data, size));
    auto library = QCoro::waitFor(Library::load(path));
    for (const LibraryItem& item : library->items()) {
        (void)item.progress();
        (void)item.resumeAt();
        (void)item.updatedAtTime();
        (void)item.toJson().dump();
    }
    (void)library->recent();
    return 0;
}
