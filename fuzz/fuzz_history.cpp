// "history.json" and "favorites.json" as found on disk: the first byte picks
// the store, the rest is the file.

#include "app/core/store/history.h"
#include "fuzz/fuzz_support.h"

#include <QCoro/QCoroTask>

using namespace orvelle;

// Stores the input under the chosen store's file name, waits for that store to load it, then
// serialises each entry that survived, so damaged files go through both reading and output.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a selector byte, data[0] would lie outside the input and size - 1 would wrap around.
    if (size < 1)
        return 0;
    fuzz::application();
    const QByteArray file = fuzz::bytesOf(data + 1, size - 1);
    if (data[0] & 1) {
        const QString path = fuzz::scratch() + QStringLiteral("/history/favorites.json");
        fuzz::placeFile(path, file);
        auto favorites = QCoro::waitFor(Favorites::load(path));
        for (const Favorite& entry : favorites->entries())
            (void)entry.toJson().dump();
    } else {
        const QString path = fuzz::scratch() + QStringLiteral("/history/history.json");
        fuzz::placeFile(path, file);
        auto history = QCoro::waitFor(History::load(path));
        for (const HistoryEntry& entry : history->entries())
            (void)entry.toJson().dump();
    }
    return 0;
}
