/*
 * Restores the tabs of the last run from a preference and writes them back after each change.
 * Loading parses the stored text, drops elements that do not describe a web or local tab, and adds
 * a fresh start tab. Navigating and resetting edit a tab in place, save the whole list and then
 * emit the signal. The tab passed to them must be an element of the model's own list, or the save
 * will not contain the edit.
 */
#include "app/core/tabs/tabs_model.h"
#include "app/core/base/bounded_json.h"

#include "app/core/store/preferences.h"
#include "app/core/local_names.h"

#include <QDebug>
#include <QImage>

#include <algorithm>

namespace orvelle {

using nlohmann::ordered_json;

namespace {

const QString kTabsKey = QStringLiteral("ov.tabs.v1");
const QString kTabsAsideKey = QStringLiteral("ov.tabs.v1.corrupt");

// Ids start at 1. Only the default constructor draws one, so a copied tab keeps the id of its
// source.
int nextTabId() {
    static int counter = 0;
    return ++counter;
}

// A missing text is written as JSON null, so the key is present in every stored tab.
ordered_json optionalText(const std::optional<QString>& text) {
    return text ? ordered_json(text->toStdString()) : ordered_json();
}

}  // namespace

QString tabKindName(TabKind kind) {
    switch (kind) {
        case TabKind::start:
            return QStringLiteral("start");
        case TabKind::web:
            return QStringLiteral("web");
        case TabKind::local:
            return QStringLiteral("local");
    }
    return QStringLiteral("start");
}

AppTab::AppTab() : id(nextTabId()) {}

ordered_json AppTab::toJson() const {
    ordered_json j = ordered_json::object();
    j["kind"] = tabKindName(kind).toStdString();
    j["url"] = optionalText(url);
    j["localPath"] = optionalText(localPath);
    j["title"] = title.toStdString();
    return j;
}

std::optional<AppTab> AppTab::fromJson(const ordered_json& json) {
    if (!json.is_object())
        return std::nullopt;
    const auto kind = json.find("kind");
    if (kind == json.end() || !kind->is_string())
        return std::nullopt;
    if (kind->get<std::string>() == "web") {
        const auto url = json.find("url");
        if (url == json.end() || !url->is_string())
            return std::nullopt;
        const auto title = json.find("title");
        // A missing or null title is accepted and leaves the tab untitled; a title of another
        // type, such as a number, rejects the whole tab.
        if (title != json.end() && !title->is_null() && !title->is_string())
            return std::nullopt;
        AppTab tab;
        tab.kind = TabKind::web;
        tab.url = QString::fromStdString(url->get<std::string>());
        if (title != json.end() && title->is_string())
            tab.title = QString::fromStdString(title->get<std::string>());
        return tab;
    }
    if (kind->get<std::string>() == "local") {
        const auto path = json.find("localPath");
        if (path == json.end() || !path->is_string())
            return std::nullopt;
        AppTab tab;
        tab.kind = TabKind::local;
        tab.localPath = QString::fromStdString(path->get<std::string>());
        // A stored title is not read for local tabs; the name is derived from the path again.
        tab.title = localFileName(*tab.localPath);
        return tab;
    }
    return std::nullopt;
}

TabsModel::TabsModel(PreferencesStore& preferences, QList<AppTab> tabs, int active, QObject* parent)
    : QObject(parent), _prefs(preferences), _tabs(std::move(tabs)), _active(active) {}

QCoro::Task<std::unique_ptr<TabsModel>> TabsModel::load(PreferencesStore& preferences) {
    QList<AppTab> tabs;
    const ordered_json raw = preferences.value(kTabsKey);
    if (!raw.is_null()) {
        ordered_json stored;
        if (raw.is_string())
            stored = parseOutsideJson(raw.get<std::string>());
        // A value that is not a string leaves `stored` null and so unusable. An object without
        // "tabs" is usable and simply restores nothing.
        const auto list = stored.is_object() ? stored.find("tabs") : stored.end();
        const bool usable = stored.is_object() && (list == stored.end() || list->is_array());
        if (!usable) {
            // Kept aside, so the next save does not destroy what was there.
            qDebug().noquote() << "load ov.tabs.v1 failed: not a tab list; kept as ov.tabs.v1.corrupt";
            preferences.setValue(kTabsAsideKey, raw);
            preferences.remove(kTabsKey);
        } else if (list != stored.end()) {
            for (const ordered_json& element : *list)
                if (auto tab = AppTab::fromJson(element))
                    tabs.append(std::move(*tab));
        }
    }
    // The oldest tabs go first: of 14 stored tabs the first three are dropped and the last 11
    // stay.
    while (tabs.size() > kRestoredTabs)
        tabs.removeFirst();
    tabs.append(AppTab());
    // The stored "active" index is not used; the start tab just appended is active, at index 11
    // after a full restore.
    const int active = int(tabs.size()) - 1;
    co_return std::make_unique<TabsModel>(preferences, std::move(tabs), active);
}

void TabsModel::navigate(AppTab& tab, const std::optional<QString>& url,
                         const std::optional<QString>& localPath, const std::optional<QString>& via) {
    // Opening something without a local path clears what an earlier local file left here.
    tab.via = localPath ? via : std::nullopt;
    if (url) {
        tab.kind = TabKind::web;
        tab.url = url;
    } else if (localPath) {
        tab.kind = TabKind::local;
        tab.localPath = localPath;
        tab.title = localFileName(*localPath);
    }
    // The save comes before the signal, so a listener that reads the preference finds the new
    // list.
    _save();
    emit changed();
}

void TabsModel::reset(AppTab& tab) {
    tab.kind = TabKind::start;
    tab.url.reset();
    tab.localPath.reset();
    tab.title.clear();
    _save();
    emit changed();
}

void TabsModel::_save() {
    ordered_json list = ordered_json::array();
    for (const AppTab& tab : _tabs)
        if (tab.kind != TabKind::start)
            list.push_back(tab.toJson());
    const int stored = int(list.size());
    // Start tabs are left out of the list, so the model's index can lie past its end: with three
    // stored tabs and _active at 3, 2 is written. The empty case is separate because std::clamp
    // needs an upper bound not below the lower one.
    const int active = stored == 0 ? 0 : std::clamp(_active, 0, stored - 1);
    ordered_json object = ordered_json::object();
    // The list is moved from here, so its size had to be taken before.
    object["tabs"] = std::move(list);
    object["active"] = active;
    _prefs.setString(kTabsKey, QString::fromStdString(object.dump()));
}

}  // namespace orvelle
