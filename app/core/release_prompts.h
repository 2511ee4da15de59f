#pragma once
// The remembered side of the release notices: how often the optional-update
// prompt was shown for which latest version and until when it rests, and the
// one-shot announcements already shown on this installation. The client
// configuration service owns one and hands in what it knows (the current
// release, the update need, whether the user's own update check runs).

#include "app/core/app_release.h"

#include <QDateTime>
#include <QSet>
#include <QString>

namespace orvelle {

class Clock;
class PreferencesStore;

class ReleasePrompts {
public:
    static constexpr const char* kPromptedLatest = "ov.release.promptedLatest";
    static constexpr const char* kPromptCount = "ov.release.promptCount";
    static constexpr const char* kSnoozeUntil = "ov.release.snoozeUntil";
    static constexpr const char* kSeenAnnouncements = "ov.release.seenAnnouncements";

    // `platform` and `appVersion` are this installation's, for `due`.
    ReleasePrompts(PreferencesStore& preferences, const Clock& clock, QString platform, QString appVersion);

    // The stored prompt state. A version stored without a count (written by
    // an older release) reads as shown once just now, and is saved so.
    OptionalPromptState promptState();
    void _savePromptState(const OptionalPromptState& state);
    // Counts one showing of the prompt for the release's latest version.
    void markOptionalPrompted(const QDateTime& now, const std::optional<PlatformRelease>& platformRelease);
    // Whether the optional-update prompt should show now.
    bool optionalPromptDueAt(const QDateTime& now, UpdateNeed need, bool checking,
                             const std::optional<PlatformRelease>& platformRelease);

    QSet<QString> seenAnnouncements() const;
    // Adds `id` to the seen one-shot announcements and writes the whole set
    // to disk at once, so that it holds even if the app ends right after.
    void markAnnouncementSeen(const QString& id);
    // The announcements of `release` due now, without the one-shot ones seen.
    std::vector<Announcement> due(const QDateTime& now, const AppRelease& release) const;

private:
    PreferencesStore& _prefs;
    const Clock& _clock;
    QString _platform;
    QString _appVersion;
};

}  // namespace orvelle
