#pragma once
// The tabs of the main window and the index of the active one, kept in the
// preference "ov.tabs.v1" so that the last run's tabs come back. Every change
// saves the list and then notifies.

#include <nlohmann/json.hpp>

#include <qcorotask.h>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QImage;

namespace orvelle {

class PreferencesStore;

// Start tabs show the library page and are never stored.
enum class TabKind { start, web, local };
QString tabKindName(TabKind kind);

// The slot where the player showing a tab leaves a way to picture its view.
struct Snapshotter {
    std::function<QImage()> take;
};

struct AppTab {
    AppTab();  // a start tab with the next id of the run

    // Unique within the run, increasing; not stored, so restored tabs get new ids.
    int id;
    TabKind kind = TabKind::start;
    std::optional<QString> url;
    std::optional<QString> localPath;
    QString title;
    // How a local tab's file was opened ("picker", "library", "system_open", "drop").
    std::optional<QString> via;
    std::shared_ptr<Snapshotter> snapshot = std::make_shared<Snapshotter>();
    // Whether a whole-video run of this tab is working, as the player reports it.
    bool wholeVideoRunning = false;

    // "kind", "url", "localPath", "title", in this order.
    nlohmann::ordered_json toJson() const;
    // A web tab needs a string "url", a local tab a string "localPath"; every
    // other object gives nothing. A local tab is titled by its file's name.
    static std::optional<AppTab> fromJson(const nlohmann::ordered_json& json);
};

class TabsModel : public QObject {
    Q_OBJECT
public:
    static constexpr int kRestoredTabs = 11;

    TabsModel(PreferencesStore& preferences, QList<AppTab> tabs, int active, QObject* parent = nullptr);

    // Restores the stored tabs (at most the last 11) and opens a new start tab
    // as the active one. A stored value that cannot be used is kept aside
    // under "ov.tabs.v1.corrupt" and no tab is restored.
    static QCoro::Task<std::unique_ptr<TabsModel>> load(PreferencesStore& preferences);

    QList<AppTab>& tabs() { return _tabs; }
    const QList<AppTab>& tabs() const { return _tabs; }
    int active() const { return _active; }
    AppTab& current() { return _tabs[_active]; }

    // With a URL the tab becomes a web tab; else with a local path a local tab
    // titled by the file's name. `via` is kept only together with a local path.
    void navigate(AppTab& tab, const std::optional<QString>& url, const std::optional<QString>& localPath,
                  const std::optional<QString>& via = std::nullopt);
    // Back to a start tab: no address, no path, no title.
    void reset(AppTab& tab);

signals:
    void changed();

private:
    void _save();

    PreferencesStore& _prefs;
    QList<AppTab> _tabs;
    int _active = 0;
};

}  // namespace orvelle
