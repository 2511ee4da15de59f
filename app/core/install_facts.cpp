/*
 * Keeps the install's bookkeeping in the preferences and reduces facts about the system, the
 * install and the media to short values for telemetry. openEventProps compares the stored version
 * with the running one and then overwrites it, and on a first run it stores the install time.
 * InstallTelemetry depends on that time: until it is stored, activation steps are neither reported
 * nor marked as done. The remaining functions keep no state and answer unknown input with nullopt,
 * "other" or, for a download address, the input itself.
 */
#include "app/core/install_facts.h"

#include "app/core/store/preferences.h"
#include "app/core/local_names.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSysInfo>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

namespace orvelle {

namespace {

using Json = nlohmann::ordered_json;

// In milliseconds of Clock::nowMs, the unit activation subtracts in.
const QString kInstalledAt = QStringLiteral("ov.installedAt");
const QString kLastVersion = QStringLiteral("ov.lastVersion");
// The version an in-app update was heading for. It is good for one launch only, since
// openEventProps removes it whether or not the version changed.
const QString kInAppUpdateTarget = QStringLiteral("ov.inAppUpdateTarget");

}  // namespace

// With 1.2.0 stored and a target of 1.3.0, starting 1.3.0 gives updated true and "in_app".
// Starting 1.2.0 again gives updated false, without "updateVia", and still drops the target.
Json openEventProps(PreferencesStore& preferences, bool firstRun, const QString& appVersion, Clock& clock) {
    const auto lastVersion = preferences.getString(kLastVersion);
    const auto updateTarget = preferences.getString(kInAppUpdateTarget);
    // Without a stored version there is nothing to compare, so this is false. Any difference
    // counts, a step back to an older version included.
    const bool updated = lastVersion && *lastVersion != appVersion;
    Json props{{"firstRun", firstRun}, {"updated", updated}};
    // A missing target, or one for another version, counts as "other".
    if (updated)
        props["updateVia"] = updateTarget && *updateTarget == appVersion ? "in_app" : "other";

    // Must stay after the reads above, or the stored version would always equal the running one
    // and no update would be seen.
    preferences.setString(kLastVersion, appVersion);
    if (preferences.contains(kInAppUpdateTarget))
        preferences.remove(kInAppUpdateTarget);
    if (firstRun)
        preferences.setInt(kInstalledAt, clock.nowMs());
    return props;
}

// Keeps references to the preferences and the clock, so both must outlive this object. Either
// callback may be empty; each is tested before it is called.
InstallTelemetry::InstallTelemetry(PreferencesStore& preferences, Track track,
                                   std::function<void()> markTranslationStarted, Clock& clock)
    : _preferences(preferences), _track(std::move(track)), _markTranslationStarted(std::move(markTranslationStarted)),
      _clock(clock) {}

void InstallTelemetry::observe(const QString& name, const Json& props) {
    if (name == QLatin1String("app_login")) {
        // Json::value throws on anything but an object, hence the test first. A missing "result"
        // becomes null, which does not equal "success".
        if (props.is_object() && props.value("result", Json()) == "success")
            activation(QStringLiteral("first_login"));
    } else if (name == QLatin1String("app_translate_start")) {
        // Runs on each translation start, not just the first; only the report that follows is
        // limited to once.
        if (_markTranslationStarted)
            _markTranslationStarted();
        activation(QStringLiteral("first_translate"));
    } else if (name == QLatin1String("app_first_cue")) {
        activation(QStringLiteral("first_cue"));
    }
}

// Each step has its own flag in the preferences, so the limit of one report holds across launches.
void InstallTelemetry::activation(const QString& step) {
    const auto installedAt = _preferences.getInt(kInstalledAt);
    const QString key = QStringLiteral("ov.activation.") + step;
    if (!installedAt || _preferences.getBool(key).value_or(false))
        return;
    // Set before the report goes out, so a step is used up even when `_track` is empty.
    _preferences.setBool(key, true);
    // Whole hours, rounded down: 90 minutes gives 1. A clock set back since install gives 0, and
    // anything beyond 30 days gives 720.
    const qint64 hours = std::clamp<qint64>((_clock.nowMs() - *installedAt) / 3'600'000, 0, 720);
    if (_track)
        _track(QStringLiteral("app_activation"), Json{{"step", step.toStdString()}, {"hours", hours}});
}

QString downloadPageWithSource(const QString& address, const QString& serviceOrigin) {
    QUrl url(address, QUrl::StrictMode);
    if (!url.isValid())
        return address;
    const QString serviceHost = QUrl(serviceOrigin).host().toLower();
    const QString host = url.host().toLower();
    // The dot in front of the suffix makes the match end at a label boundary, so a host that
    // merely ends in the same letters does not pass. An empty service host matches nothing.
    if (serviceHost.isEmpty() || (host != serviceHost && !host.endsWith(QLatin1Char('.') + serviceHost)))
        return address;
    if (url.path().startsWith(QLatin1String("/app/download/")))
        return address;
    QUrlQuery query(url);
    const QString key = QStringLiteral("utm_source");
    const QString value = QStringLiteral("app_update");
    // Taken in encoded form so that the other items keep their escapes when the query is put
    // together again.
    QList<QPair<QString, QString>> items = query.queryItems(QUrl::FullyEncoded);
    bool replaced = false;
    // The first utm_source is overwritten in place and later ones are erased:
    // "a=1&utm_source=x&b=2&utm_source=y" becomes "a=1&utm_source=app_update&b=2". Keys are
    // decoded before comparing, so an escaped spelling matches too.
    for (auto it = items.begin(); it != items.end();) {
        if (QUrl::fromPercentEncoding(it->first.toUtf8()) != key) {
            ++it;
            continue;
        }
        if (replaced) {
            it = items.erase(it);
            continue;
        }
        it->second = value;
        replaced = true;
        ++it;
    }
    if (!replaced)
        items.append({key, value});
    QUrlQuery out;
    out.setQueryItems(items);
    url.setQuery(out.query(QUrl::FullyEncoded), QUrl::StrictMode);
    return url.toString(QUrl::FullyEncoded);
}

Json openContextProps(const QString& distribution, std::optional<bool> proxy) {
    // A default Json is null; starting from an object makes the result {} when nothing is known.
    Json props = Json::object();
    if (const auto os = shortOsVersion(platformOsVersionText()))
        props["osVersion"] = os->toStdString();
    if (const auto locale = systemLocaleTag())
        props["locale"] = locale->toStdString();
    if (const auto install = installTypeFor(distribution))
        props["installType"] = install->toStdString();
    // Tests whether the value is known, so a known false is still reported.
    if (proxy)
        props["proxy"] = *proxy;
    return props;
}

std::optional<QString> installTypeFor(const QString& distribution) {
    if (distribution == QLatin1String("app-store") || distribution == QLatin1String("google-play"))
        return QStringLiteral("store");
    if (distribution == QLatin1String("android-apk"))
        return QStringLiteral("sideload");
    if (distribution == QLatin1String("windows"))
        return QStringLiteral("portable");
    // One distribution name covers both kinds of mac install, so the receipt in the bundle decides
    // at run time.
    if (distribution == QLatin1String("mac"))
        return macStoreReceipt() ? QStringLiteral("store") : QStringLiteral("sideload");
    if (distribution == QLatin1String("development"))
        return QStringLiteral("development");
    return std::nullopt;
}

// Goes from Contents/MacOS/<executable> up to Contents and looks for the receipt there. Only its
// existence counts; it is not read. The path comes from QCoreApplication, so the application
// object must exist.
bool macStoreReceipt() {
    const QString exe = QCoreApplication::applicationFilePath();
    if (exe.isEmpty())
        return false;
    QDir contents = QFileInfo(exe).dir();
    if (!contents.cdUp())
        return false;
    return QFileInfo::exists(contents.filePath(QStringLiteral("_MASReceipt/receipt")));
}

// "zh_CN" becomes "zh-CN". The "C" locale fails the pattern, which wants a lower-case language
// first, and gives nullopt.
std::optional<QString> systemLocaleTag(const QLocale& locale) {
    const QString tag = locale.name().replace(QLatin1Char('_'), QLatin1Char('-'));
    static const QRegularExpression valid(QStringLiteral("^[a-z]{2,3}(-[A-Za-z0-9]{2,8}){0,2}$"));
    if (!valid.match(tag).hasMatch())
        return std::nullopt;
    return tag;
}

// Takes the first number with a dot in it: "ubuntu 22.04 (kernel 6.8.0)" gives "22.04". For a
// Windows text the build is appended, so "Windows 10.0 (Build 22631)" gives "10.0.22631".
std::optional<QString> shortOsVersion(const QString& text) {
    static const QRegularExpression version(QStringLiteral("\\d+(\\.\\d+)+"));
    static const QRegularExpression build(QStringLiteral("Build (\\d+)"));
    const auto m = version.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    QString out = m.captured(0);
    if (text.contains(QLatin1String("Windows"))) {
        if (const auto b = build.match(text); b.hasMatch())
            out += QLatin1Char('.') + b.captured(1);
    }
    return out.left(32);
}

// The product version has to come before the kernel's, because shortOsVersion takes the first
// match.
QString platformOsVersionText() {
    return QSysInfo::productType() + QLatin1Char(' ') + QSysInfo::productVersion() + QStringLiteral(" (kernel ") +
           QSysInfo::kernelVersion() + QLatin1Char(')');
}

// Only listed extensions get through, so an arbitrary part of a file name is never returned.
QString containerOf(const QString& path) {
    static const QStringList known = {"mkv", "mp4", "webm", "ts", "avi", "mov", "m4v", "flv", "wmv"};
    const QString name = localFileName(path).toLower();
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return QStringLiteral("other");
    const QString ext = name.mid(dot + 1);
    return known.contains(ext) ? ext : QStringLiteral("other");
}

// Prefixes are tested first to fold variants together: "pcm_s16le" gives "pcm". The other names
// must match exactly.
QString audioCodecOf(const QString& codec) {
    static const QStringList known = {"aac", "mp3", "opus", "vorbis", "ac3", "eac3", "dts", "truehd", "flac"};
    const QString name = codec.toLower();
    if (name.startsWith(QLatin1String("pcm")))
        return QStringLiteral("pcm");
    if (name.startsWith(QLatin1String("dts")))
        return QStringLiteral("dts");
    return known.contains(name) ? name : QStringLiteral("other");
}

// "mpeg2video" gives "mpeg2" by its prefix, while "mpeg4" has to match in full.
QString videoCodecOf(const QString& codec) {
    static const QStringList known = {"h264", "hevc", "av1", "vp9", "vp8", "mpeg4", "vc1"};
    const QString name = codec.toLower();
    if (name.startsWith(QLatin1String("mpeg2")))
        return QStringLiteral("mpeg2");
    return known.contains(name) ? name : QStringLiteral("other");
}

}  // namespace orvelle
