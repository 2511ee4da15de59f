// The stored tab list: a JSON text kept under one preference key.

#include "app/core/store/preferences.h"
#include "app/core/tabs/tabs_model.h"
#include "fuzz/fuzz_support.h"

#include <QCoro/QCoroTask>

using namespace orvelle;

// Sends each input through the store and the loader, then resets the model to its own current
// value. The application comes first because waitFor runs an event loop.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::application();
    const QString path = fuzz::scratch() + QStringLiteral("/tabs/preferences.json");
    // An empty object drops the previous input's keys.
    fuzz::placeFile(path, QByteArray("{}"));
    PreferencesStore prefs(path);
    prefs.setString(QStringLiteral("ov.tabs.v1"), QString::fromUtf8(fuzz::bytesOf(data, size)));
    auto tabs = QCoro::waitFor(TabsModel::load(prefs));
    (void)tabs->current();
    tabs->reset(tabs->current());
    return 0;
}
