#pragma once
// Where the store fault tests keep each store, and how a numbered version of
// it is written and read back through the store's own loader.

#include "app/core/store/json_file.h"
#include "app/core/store/library.h"
#include "app/core/store/preferences.h"
#include "app/core/tabs/tabs_model.h"
#include "app/translation/offline_captions.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QUrl>

#include <optional>

namespace orvelle {

class StoreVersions {
public:
    explicit StoreVersions(QString dir) : _dir(std::move(dir)) {}

    QString libraryPath() const { return QDir(_dir).filePath(QStringLiteral("library.json")); }
    QString preferencesPath() const { return QDir(_dir).filePath(QStringLiteral("preferences.json")); }
    QString tabsPath() const { return QDir(_dir).filePath(QStringLiteral("tabs-preferences.json")); }
    QString offlineDirectory() const { return QDir(_dir).filePath(QStringLiteral("offline-captions")); }

    static QString offlineKey() { return QStringLiteral("asr|media|auto|en"); }
    static QString text(qint64 n) { return QStringLiteral("v%1").arg(n); }
    static QString address(qint64 n) { return QStringLiteral("https://example.com/%1").arg(n); }

    // The number the store holds; nothing when it holds none (a new store),
    // and -1 when the store could not be used as it was found.
    std::optional<qint64> read(const QString& kind) const {
        if (kind == QLatin1String("library")) {
            if (usable(libraryPath()) == false)
                return -1;
            auto library = QCoro::waitFor(Library::load(libraryPath()));
            const auto item = library->find(QStringLiteral("item"));
            return item ? numberOf(item->title, 1) : std::nullopt;
        }
        if (kind == QLatin1String("preferences")) {
            if (usable(preferencesPath()) == false)
                return -1;
            return PreferencesStore(preferencesPath()).getInt(QStringLiteral("counter"));
        }
        if (kind == QLatin1String("offline")) {
            OfflineCaptions store(offlineDirectory());
            if (usable(store.fileFor(offlineKey())) == false)
                return -1;
            const auto cues = store.window(offlineKey(), 0);
            return cues && *cues && (*cues)->size() == 1 ? numberOf((*cues)->front().text, 1) : std::nullopt;
        }
        if (kind == QLatin1String("tabs")) {
            if (usable(tabsPath()) == false)
                return -1;
            PreferencesStore prefs(tabsPath());
            auto tabs = QCoro::waitFor(TabsModel::load(prefs));
            // The newest tab with an address is the last one written.
            const QList<AppTab>& list = tabs->tabs();
            for (auto it = list.crbegin(); it != list.crend(); ++it) {
                if (it->url)
                    return numberOf(QUrl(*it->url).path(), 1);
            }
            return std::nullopt;
        }
        return -1;
    }

private:
    // Whether the file reads as JSON; nothing when there is no file.
    static std::optional<bool> usable(const QString& path) {
        const StoreFileRead read = readStoreFile(path);
        if (read.state == StoreFileRead::State::missing)
            return std::nullopt;
        return read.state == StoreFileRead::State::ok;
    }
    static std::optional<qint64> numberOf(const QString& text, int from) {
        bool ok = false;
        const qint64 n = text.mid(from).toLongLong(&ok);
        return ok ? std::optional<qint64>(n) : std::nullopt;
    }

    QString _dir;
};

}  // namespace orvelle
