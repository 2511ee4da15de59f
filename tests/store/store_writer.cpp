// A helper process for the store fault tests: rewrites one store in a loop,
// each time with the next number, and prints every number whose save has
// returned. The test kills it at a random moment and reads what it left.
//
//   ov_store_writer library|preferences|offline|tabs <directory>

#include "app/core/store/library.h"
#include "app/core/store/preferences.h"
#include "app/core/tabs/tabs_model.h"
#include "app/translation/offline_captions.h"
#include "tests/store/store_versions.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <unistd.h>

#include <cstdio>
#include <string>

using namespace orvelle;

namespace {

void announce(qint64 n) {
    const std::string line = std::to_string(n) + "\n";
    // Straight to the pipe: nothing may sit in a buffer when the kill comes.
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3)
        return 2;
    const QString kind = QString::fromLocal8Bit(argv[1]);
    const QString dir = QString::fromLocal8Bit(argv[2]);
    const StoreVersions versions(dir);
    qint64 n = versions.read(kind).value_or(0);
    announce(n);

    if (kind == QLatin1String("library")) {
        auto library = QCoro::waitFor(Library::load(versions.libraryPath()));
        for (;;) {
            library->touch(QStringLiteral("item"), LibraryKind::local, std::nullopt, StoreVersions::text(++n));
            announce(n);
        }
    }
    if (kind == QLatin1String("preferences")) {
        PreferencesStore prefs(versions.preferencesPath());
        for (;;) {
            prefs.setInt(QStringLiteral("counter"), ++n);
            if (prefs.flush())
                announce(n);
        }
    }
    if (kind == QLatin1String("offline")) {
        OfflineCaptions store(versions.offlineDirectory());
        for (;;) {
            store.save(StoreVersions::offlineKey(), 0, {Cue{0, 1, StoreVersions::text(++n), std::nullopt}});
            store.flush();
            announce(n);
        }
    }
    if (kind == QLatin1String("tabs")) {
        PreferencesStore prefs(versions.tabsPath());
        auto tabs = QCoro::waitFor(TabsModel::load(prefs));
        for (;;) {
            tabs->navigate(tabs->current(), StoreVersions::address(++n), std::nullopt);
            if (prefs.flush())
                announce(n);
        }
    }
    return 2;
}
