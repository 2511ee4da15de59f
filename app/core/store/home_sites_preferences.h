#pragma once
// The preferences store as the home-site cache sees it.

#include "app/core/store/preferences.h"
#include "app/web/home_sites.h"

namespace orvelle {

inline HomeSitesPreferences homeSitesPreferencesOf(PreferencesStore& store) {
    return {
        [&store](const QString& key) { return store.getString(key); },
        [&store](const QString& key, const QString& value) { store.setString(key, value); },
        [&store](const QString& key) { store.remove(key); },
    };
}

}  // namespace orvelle
