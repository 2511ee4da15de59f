#pragma once
// The release part of the client configuration document: the current and the
// lowest usable version of this platform, the release notes, announcements,
// the failures a newer version fixes, and two tunables of the translation
// (whole-video concurrency, the watch prefetch). The parser is strict and
// quiet: a bad entry is dropped on its own, and only three wrong types (a
// platform "min", an announcement "minVer" or "maxVer" that is neither text
// nor null) fail the whole document with a JsonTypeError.
//
// Also the pure rules built on those values: version comparison, the update
// need, the fix for a failure, the announcements due now and the pacing of
// the optional-update prompt.

#include "ov_protocol/window_scheduler.h"

#include <nlohmann/json.hpp>

#include <QDateTime>
#include <QSet>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace orvelle {

// Locale (or any name) to text, in document order.
using ReleaseTextMap = std::vector<std::pair<QString, QString>>;

enum class UpdateNeed { none, optional, required };

struct ApkRelease {
    QString url;
    QString sha256;  // 64 lower-case hex digits
    qint64 size = 0;

    static std::optional<ApkRelease> parse(const nlohmann::ordered_json& value);
    friend bool operator==(const ApkRelease&, const ApkRelease&) = default;
};

struct WindowsZipRelease {
    QString latest;
    QString url;

    // The address must lie under the service origin's "/app/download/", or
    // on the loopback test address.
    static std::optional<WindowsZipRelease> parse(const nlohmann::ordered_json& value);
    friend bool operator==(const WindowsZipRelease&, const WindowsZipRelease&) = default;
};

struct PlatformRelease {
    QString latest;
    std::optional<QString> min;
    QString url;  // always "https://"
    std::optional<ApkRelease> apk;

    friend bool operator==(const PlatformRelease&, const PlatformRelease&) = default;
};

struct Announcement {
    QString id;
    ReleaseTextMap texts;  // never empty
    QSet<QString> platforms;
    std::optional<QString> minVer;
    std::optional<QString> maxVer;
    std::optional<QString> actionUrl;  // always "https://"
    bool oneShot = true;
    std::optional<QDateTime> endAt;

    // The exact locale, then its part before "-", then "en", then the first
    // text, then "".
    QString textFor(const QString& locale) const;
};

// A failure that a newer version fixes.
struct UpdateFix {
    QString code;
    QString fixedIn;
    std::optional<QString> source;  // "web_page", "local" or "app_player"
    std::optional<QString> reason;

    static std::optional<UpdateFix> parse(const nlohmann::ordered_json& value);
    // The accepted elements of a list, in order; anything else gives none.
    static std::vector<UpdateFix> parseList(const nlohmann::ordered_json& value);

    // The code equals; a fix's source and reason, when it has them, equal too.
    bool matches(const QString& code, const std::optional<QString>& reason,
                 const std::optional<QString>& source) const;

    friend bool operator==(const UpdateFix&, const UpdateFix&) = default;
};

struct AppRelease {
    std::optional<PlatformRelease> platformRelease;
    std::vector<UpdateFix> updateFixes;
    ReleaseTextMap notes;
    std::vector<Announcement> announcements;
    int wholeVideoConcurrency = 1;
    std::optional<AdaptivePrefetch> watchPrefetch;

    // The main configuration document for `platform`. Throws JsonTypeError
    // for the three wrong types named above; never for anything else.
    static AppRelease parse(const nlohmann::ordered_json& document, const QString& platform, bool windowsZip);
};

// -1, 0 or 1 over the first three "."-separated numbers before any "+"; a
// piece that is not a decimal integer (or does not fit 64 bits) counts as 0.
int compareVersions(const QString& a, const QString& b);

UpdateNeed updateNeed(const QString& version, const std::optional<PlatformRelease>& platformRelease);

// The first fix, in document order, for this failure that the running
// version lacks and the released `latest` has; none without a latest.
std::optional<UpdateFix> failureUpdateFix(const std::vector<UpdateFix>& fixes, const QString& code,
                                          const QString& appVersion, const std::optional<QString>& latest,
                                          const std::optional<QString>& reason,
                                          const std::optional<QString>& source);

// The announcements to show now on `platform` for `version`, in document
// order; one-shot ones already in `seen` are left out.
std::vector<Announcement> dueAnnouncements(const AppRelease& release, const QDateTime& now, const QString& platform,
                                           const QSet<QString>& seen, const QString& version);

// How often the optional-update prompt was shown for a latest version, and
// until when it rests.
struct OptionalPromptState {
    std::optional<QString> latest;
    int count = 0;
    std::optional<QDateTime> snoozeUntil;

    friend bool operator==(const OptionalPromptState&, const OptionalPromptState&) = default;
};

// The state after showing the prompt for `latest` at `now`: a 3-day rest
// after the first showing, 7 days after the second, none after the third.
OptionalPromptState afterOptionalPrompt(const OptionalPromptState& state, const QString& latest,
                                        const QDateTime& now);
// A newer latest is due at once; after three showings never; else once the
// rest is over.
bool optionalPromptDue(const OptionalPromptState& state, const QString& latest, const QDateTime& now);

}  // namespace orvelle
