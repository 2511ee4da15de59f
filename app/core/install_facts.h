#pragma once
// Install bookkeeping (first run, updates, install time, activation steps)
// and the small functions that turn the environment and media facts into the
// bounded values telemetry reports.

#include "app/core/base/clock.h"

#include <nlohmann/json.hpp>

#include <QLocale>
#include <QString>

#include <functional>
#include <optional>

namespace orvelle {

class PreferencesStore;

// Properties of "app_open": "firstRun", "updated" and, only when updated,
// "updateVia". Records this version, clears the in-app update target and, on
// a first run, the install time.
nlohmann::ordered_json openEventProps(PreferencesStore& preferences, bool firstRun, const QString& appVersion,
                                      Clock& clock = Clock::system());

// Reports each activation step once, with the hours since install.
class InstallTelemetry {
public:
    using Track = std::function<void(const QString& name, const nlohmann::ordered_json& props)>;

    InstallTelemetry(PreferencesStore& preferences, Track track, std::function<void()> markTranslationStarted,
                     Clock& clock = Clock::system());

    // The analytics event observer.
    void observe(const QString& name, const nlohmann::ordered_json& props);
    // "first_login", "first_translate" or "first_cue".
    void activation(const QString& step);

private:
    PreferencesStore& _preferences;
    Track _track;
    std::function<void()> _markTranslationStarted;
    Clock& _clock;
};

// Adds "utm_source=app_update" to a download address on the service's host or
// below it, except under "/app/download/"; anything else comes back unchanged.
QString downloadPageWithSource(const QString& address, const QString& serviceOrigin);

// "osVersion", "locale", "installType" and "proxy", each only when known.
nlohmann::ordered_json openContextProps(const QString& distribution, std::optional<bool> proxy);
std::optional<QString> installTypeFor(const QString& distribution);
bool macStoreReceipt();
std::optional<QString> systemLocaleTag(const QLocale& locale = QLocale::system());
std::optional<QString> shortOsVersion(const QString& osVersionText);
// The OS version text of this platform: the distribution's version and the kernel's.
QString platformOsVersionText();

// Buckets of media facts.
QString containerOf(const QString& path);
QString audioCodecOf(const QString& codec);
QString videoCodecOf(const QString& codec);

}  // namespace orvelle
