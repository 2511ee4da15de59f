/*
 * Keeps the optional-update prompt's count and snooze, and the ids of announcements already shown,
 * in the preferences store. Both the due check and the marking of a showing start from
 * promptState, so a version stored without a count is turned into a full record before either uses
 * it. The counting and snoozing rules themselves sit in afterOptionalPrompt and optionalPromptDue.
 * Nothing is cached here, so each call sees what the last one saved.
 */
#include "app/core/release_prompts.h"

#include "app/core/base/clock.h"
#include "app/core/store/preferences.h"

#include <QStringList>

#include <algorithm>
#include <limits>

namespace orvelle {

ReleasePrompts::ReleasePrompts(PreferencesStore& preferences, const Clock& clock, QString platform,
                               QString appVersion)
    : _prefs(preferences), _clock(clock), _platform(std::move(platform)), _appVersion(std::move(appVersion)) {}

OptionalPromptState ReleasePrompts::promptState() {
    const QString latestKey = QString::fromLatin1(kPromptedLatest);
    const QString countKey = QString::fromLatin1(kPromptCount);
    const std::optional<QString> latest = _prefs.getString(latestKey);
    // No version, an empty version or a present count all take the plain read; only a version
    // without a count goes on to the conversion below.
    if (!latest || latest->isEmpty() || _prefs.contains(countKey)) {
        OptionalPromptState state;
        state.latest = latest;
        // A count outside int's range is not one this program wrote; keep it
        // from overflowing the next showing's count.
        state.count = int(std::clamp<qint64>(_prefs.getInt(countKey).value_or(0), 0,
                                             std::numeric_limits<int>::max() - 1));
        // The snooze is stored as UTC milliseconds since the epoch; a number that makes no valid
        // date reads as no snooze.
        if (const auto ms = _prefs.getInt(QString::fromLatin1(kSnoozeUntil))) {
            const QDateTime t = QDateTime::fromMSecsSinceEpoch(*ms, Qt::UTC);
            if (t.isValid())
                state.snoozeUntil = t;
        }
        return state;
    }
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(_clock.nowMs(), Qt::UTC);
    const OptionalPromptState state = afterOptionalPrompt(OptionalPromptState{}, *latest, now);
    // Saving writes a count, so the next call takes the branch above. Without it every read would
    // count the showing from a new "now".
    _savePromptState(state);
    return state;
}

void ReleasePrompts::_savePromptState(const OptionalPromptState& state) {
    _prefs.setString(QString::fromLatin1(kPromptedLatest), state.latest.value_or(QString()));
    _prefs.setInt(QString::fromLatin1(kPromptCount), state.count);
    // An absent snooze has to remove the key, or one left by an earlier save would be read back
    // with the new version and count.
    if (state.snoozeUntil)
        _prefs.setInt(QString::fromLatin1(kSnoozeUntil), state.snoozeUntil->toMSecsSinceEpoch());
    else
        _prefs.remove(QString::fromLatin1(kSnoozeUntil));
}

void ReleasePrompts::markOptionalPrompted(const QDateTime& now,
                                          const std::optional<PlatformRelease>& platformRelease) {
    if (!platformRelease)
        return;
    _savePromptState(afterOptionalPrompt(promptState(), platformRelease->latest, now));
}

bool ReleasePrompts::optionalPromptDueAt(const QDateTime& now, UpdateNeed need, bool checking,
                                         const std::optional<PlatformRelease>& platformRelease) {
    // Tested before promptState, which may write to the store, so a check that cannot succeed
    // leaves the preferences alone.
    if (need != UpdateNeed::optional || !platformRelease || checking)
        return false;
    return optionalPromptDue(promptState(), platformRelease->latest, now);
}

QSet<QString> ReleasePrompts::seenAnnouncements() const {
    QSet<QString> out;
    const auto stored = _prefs.value(QString::fromLatin1(kSeenAnnouncements));
    // Anything but an array counts as nothing seen, and entries that are not strings are skipped,
    // since get would throw on them.
    if (!stored.is_array())
        return out;
    for (const auto& id : stored)
        if (id.is_string())
            out.insert(QString::fromStdString(id.get<std::string>()));
    return out;
}

void ReleasePrompts::markAnnouncementSeen(const QString& id) {
    QSet<QString> seen = seenAnnouncements();
    seen.insert(id);
    QStringList ids(seen.begin(), seen.end());
    // A QSet has no defined order; sorting makes the same ids give the same stored list.
    ids.sort();
    _prefs.setStringList(QString::fromLatin1(kSeenAnnouncements), ids);
    _prefs.flush();
}

std::vector<Announcement> ReleasePrompts::due(const QDateTime& now, const AppRelease& release) const {
    return dueAnnouncements(release, now, _platform, seenAnnouncements(), _appVersion);
}

}  // namespace orvelle
