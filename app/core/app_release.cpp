/*
 * Turns the configuration JSON into an `AppRelease` and answers questions about it.
 * `AppRelease::parse` hands each section to its own parser; these refuse an entry with an empty
 * optional, and the caller then drops that entry alone. They read through `member`, which yields
 * null for anything absent, so nested lookups need no checks of their own. The rules after the
 * parsers keep no state: version, time, seen ids and prompt state come in as arguments, and the
 * caller has to keep the prompt state that comes back.
 */
#include "app/core/app_release.h"

#include "app/core/base/json_integer.h"
#include "app/core/base/value_errors.h"
#include "app/core/service_origin.h"

#include <QRegularExpression>

#include <limits>

namespace orvelle {

using Json = nlohmann::ordered_json;

namespace {

constexpr qint64 kApkMaxBytes = 209715200;  // 200 MiB
constexpr qint64 kFirstSnoozeMs = 3LL * 24 * 3600 * 1000;
constexpr qint64 kSecondSnoozeMs = 7LL * 24 * 3600 * 1000;

// The value must be a text: `get_ref` throws on any other type, so callers test `is_string` first.
QString textOf(const Json& value) {
    return QString::fromStdString(value.get_ref<const std::string&>());
}

// A member of an object, or null when `object` is no object or lacks it.
const Json& member(const Json& object, const char* name) {
    // Static, so the returned reference outlives the call. A member that is found is a reference
    // into `object` instead and is valid only as long as that is.
    static const Json none;
    if (!object.is_object())
        return none;
    const auto it = object.find(name);
    return it == object.end() ? none : *it;
}

std::optional<QString> textMember(const Json& object, const char* name) {
    const Json& v = member(object, name);
    if (!v.is_string())
        return std::nullopt;
    return textOf(v);
}

// Text or null (absent counts as null); any other type fails the document.
std::optional<QString> textOrNullMember(const Json& object, const char* name, const char* what) {
    const Json& v = member(object, name);
    if (v.is_null())
        return std::nullopt;
    if (!v.is_string())
        throw JsonTypeError(QStringLiteral("%1 must be a text or null").arg(QLatin1String(what)));
    return textOf(v);
}

// Any JSON value as text: a text as it is, everything else as its JSON form.
QString asText(const Json& value) {
    if (value.is_string())
        return textOf(value);
    // The replace handler substitutes invalid UTF-8, where the default one would throw. The number
    // 5 becomes "5" and null becomes "null".
    return QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Keeps the order of the document, which the last fallback of `Announcement::textFor` relies on.
// Anything but an object gives an empty map.
ReleaseTextMap textMap(const Json& value) {
    ReleaseTextMap out;
    if (!value.is_object())
        return out;
    for (auto it = value.begin(); it != value.end(); ++it)
        out.emplace_back(QString::fromStdString(it.key()), asText(it.value()));
    return out;
}

bool isHttps(const QString& url) { return url.startsWith(QLatin1String("https://")); }

// Anchored at both ends: "$" alone would also accept a trailing line feed.
QRegularExpression whole(const QString& pattern) {
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern));
}

bool fullMatch(const QRegularExpression& re, const QString& text) { return re.match(text).hasMatch(); }

const QRegularExpression& codePattern() {
    // One lower-case letter and up to 63 more characters, so 1 to 64 in all.
    static const QRegularExpression re = whole(QStringLiteral("[a-z][a-z0-9_]{0,63}"));
    return re;
}

const QRegularExpression& fixVersionPattern() {
    static const QRegularExpression re = whole(QStringLiteral("[0-9]+\\.[0-9]+\\.[0-9]+"));
    return re;
}

// The object must hold "concurrency" and nothing else. A second member, or a value that
// `jsonIntegerIn` refuses for the range 1 to 4, falls back to 1 without an error.
int wholeVideo(const Json& value) {
    if (!value.is_object() || value.size() != 1)
        return 1;
    const auto concurrency = jsonIntegerIn(member(value, "concurrency"), 1, 4);
    return concurrency ? int(*concurrency) : 1;
}

std::optional<QDateTime> isoTime(const Json& value) {
    if (!value.is_string())
        return std::nullopt;
    const QString text = textOf(value);
    QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid())
        t = QDateTime::fromString(text, Qt::ISODate);
    // An unreadable time counts as none, so an announcement with a malformed "endAt" is kept and
    // has no end.
    if (!t.isValid())
        return std::nullopt;
    return t;
}

std::optional<PlatformRelease> platformReleaseOf(const Json& entry, const QString& platform, bool windowsZip) {
    if (!entry.is_object())
        return std::nullopt;
    // Both members are required for every platform, even where a Windows zip goes on to replace
    // them.
    auto latest = textMember(entry, "latest");
    auto url = textMember(entry, "url");
    if (!latest || !url || !isHttps(*url))
        return std::nullopt;
    PlatformRelease release;
    release.latest = *latest;
    release.url = *url;
    // The zip replaces version and address together, so the version offered is the one the address
    // delivers. When the zip is absent or refused, the general pair stays.
    if (platform == QLatin1String("windows") && windowsZip) {
        if (const auto zip = WindowsZipRelease::parse(member(entry, "zip"))) {
            release.latest = zip->latest;
            release.url = zip->url;
        }
    }
    // This can throw, but only for an entry that got this far: a wrong "min" beside a missing
    // "latest" just drops the entry.
    release.min = textOrNullMember(entry, "min", "the platform release's \"min\"");
    if (platform == QLatin1String("android"))
        release.apk = ApkRelease::parse(member(entry, "apk"));
    return release;
}

// Requires a text id and at least one text. The version limits are read after those checks, so a
// wrong type there fails the document only for an announcement that would otherwise be kept.
std::optional<Announcement> announcementOf(const Json& element) {
    if (!element.is_object() || !member(element, "id").is_string())
        return std::nullopt;
    Announcement a;
    a.id = textOf(member(element, "id"));
    a.texts = textMap(member(element, "text"));
    if (a.texts.empty())
        return std::nullopt;
    const Json& platforms = member(element, "platforms");
    // A missing list, or one that is no array, means the two mobile platforms. An empty array
    // stays empty and so matches no platform at all.
    if (platforms.is_array()) {
        for (const Json& p : platforms)
            a.platforms.insert(asText(p));
    } else {
        a.platforms = {QStringLiteral("ios"), QStringLiteral("android")};
    }
    a.minVer = textOrNullMember(element, "minVer", "an announcement's \"minVer\"");
    a.maxVer = textOrNullMember(element, "maxVer", "an announcement's \"maxVer\"");
    // A refused address costs the announcement only its link, not its place in the list.
    if (const auto action = textMember(element, "actionUrl"); action && isHttps(*action))
        a.actionUrl = action;
    // An absent or non-text "display" gives an empty optional, which differs from "always", so
    // showing once is the default.
    a.oneShot = textMember(element, "display") != QStringLiteral("always");
    a.endAt = isoTime(member(element, "endAt"));
    return a;
}

// A decimal integer piece of a version; 0 for anything else, also for one
// too long for 64 bits.
qint64 versionPiece(QStringView piece) {
    qsizetype i = 0;
    bool negative = false;
    if (!piece.isEmpty() && (piece[0] == u'+' || piece[0] == u'-')) {
        negative = piece[0] == u'-';
        i = 1;
    }
    // Covers the empty piece, as in "1..2", and a lone sign.
    if (i == piece.size())
        return 0;
    qint64 value = 0;
    for (; i < piece.size(); ++i) {
        const char16_t c = piece[i].unicode();
        if (c < u'0' || c > u'9')
            return 0;
        const int digit = c - u'0';
        // Tested before the multiplication, since signed overflow is undefined. With value
        // 922337203685477580 the digit 7 still fits and gives the 64-bit maximum; for the digit 8
        // the limit drops to 922337203685477579, and the piece counts as 0.
        if (value > (std::numeric_limits<qint64>::max() - digit) / 10)
            return 0;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

std::vector<qint64> versionPieces(const QString& version) {
    const qsizetype plus = version.indexOf(u'+');
    const QStringView head = QStringView(version).left(plus < 0 ? version.size() : plus);
    std::vector<qint64> out;
    for (const QStringView piece : head.split(u'.')) {
        if (out.size() == 3)
            break;
        out.push_back(versionPiece(piece));
    }
    // `compareVersions` indexes three pieces without a bounds check, so short versions are padded
    // here.
    out.resize(3, 0);
    return out;
}

}  // namespace

// All three members are required. A null or non-object `value` needs no test of its own, because
// `member` then finds none of them.
std::optional<ApkRelease> ApkRelease::parse(const Json& value) {
    static const QRegularExpression sha = whole(QStringLiteral("[0-9a-f]{64}"));
    const auto url = textMember(value, "url");
    const auto digest = textMember(value, "sha256");
    const auto size = jsonIntegerIn(member(value, "size"), 1, kApkMaxBytes);
    if (!url || !digest || !size)
        return std::nullopt;
    // Plain "http" passes only for the loopback address with a colon after it, so a port is
    // expected there.
    if (!isHttps(*url) && !url->startsWith(QLatin1String("http://127.0.0.1:")))
        return std::nullopt;
    if (!fullMatch(sha, *digest))
        return std::nullopt;
    return ApkRelease{*url, *digest, *size};
}

std::optional<WindowsZipRelease> WindowsZipRelease::parse(const Json& value) {
    // Stricter than `compareVersions`: exactly three parts of at most five digits, with no sign or
    // suffix, so no piece can fall back to 0 for being malformed.
    static const QRegularExpression version = whole(QStringLiteral("[0-9]{1,5}\\.[0-9]{1,5}\\.[0-9]{1,5}"));
    const auto latest = textMember(value, "latest");
    const auto url = textMember(value, "url");
    if (!latest || !url || !fullMatch(version, *latest))
        return std::nullopt;
    // The prefix ends in a slash, so a sibling path such as "/app/download-old" does not match.
    if (!url->startsWith(serviceOrigin() + QLatin1String("/app/download/"))
        && !url->startsWith(QLatin1String("http://127.0.0.1:")))
        return std::nullopt;
    return WindowsZipRelease{*latest, *url};
}

QString Announcement::textFor(const QString& locale) const {
    // Returns a pointer into `texts`, so a name that is present with an empty text still counts as
    // found and ends the search.
    const auto find = [this](const QString& key) -> const QString* {
        for (const auto& [name, text] : texts)
            if (name == key)
                return &text;
        return nullptr;
    };
    if (const QString* t = find(locale))
        return *t;
    // "pt-BR" is looked up whole and then as "pt". A locale without "-", such as "pt_BR", comes
    // back whole from `section` and goes on to "en".
    if (const QString* t = find(locale.section(u'-', 0, 0)))
        return *t;
    if (const QString* t = find(QStringLiteral("en")))
        return *t;
    return texts.empty() ? QString() : texts.front().second;
}

std::optional<UpdateFix> UpdateFix::parse(const Json& value) {
    if (!value.is_object())
        return std::nullopt;
    // An unknown member refuses the entry, so a fix carrying a condition this code cannot check is
    // not taken for a broader one.
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& key = it.key();
        if (key != "code" && key != "fixedIn" && key != "source" && key != "reason")
            return std::nullopt;
    }
    const auto code = textMember(value, "code");
    const auto fixedIn = textMember(value, "fixedIn");
    if (!code || !fullMatch(codePattern(), *code) || !fixedIn || !fullMatch(fixVersionPattern(), *fixedIn))
        return std::nullopt;
    UpdateFix fix{*code, *fixedIn, std::nullopt, std::nullopt};
    const Json& source = member(value, "source");
    // Null or absent means no condition. A value outside the list refuses the entire fix; dropping
    // just the condition would make it match more failures. "reason" follows the same rule.
    if (!source.is_null()) {
        const auto text = textMember(value, "source");
        if (!text || (*text != QLatin1String("web_page") && *text != QLatin1String("local")
                      && *text != QLatin1String("app_player")))
            return std::nullopt;
        fix.source = text;
    }
    const Json& reason = member(value, "reason");
    if (!reason.is_null()) {
        const auto text = textMember(value, "reason");
        if (!text || !fullMatch(codePattern(), *text))
            return std::nullopt;
        fix.reason = text;
    }
    return fix;
}

std::vector<UpdateFix> UpdateFix::parseList(const Json& value) {
    std::vector<UpdateFix> out;
    if (!value.is_array())
        return out;
    for (const Json& element : value)
        if (auto fix = parse(element))
            out.push_back(std::move(*fix));
    return out;
}

bool UpdateFix::matches(const QString& failureCode, const std::optional<QString>& failureReason,
                        const std::optional<QString>& failureSource) const {
    if (failureCode != code)
        return false;
    // A failure without a source is an empty optional and so never equals a source the fix names.
    // The reason below works alike.
    if (source && failureSource != source)
        return false;
    if (reason && failureReason != reason)
        return false;
    return true;
}

AppRelease AppRelease::parse(const Json& document, const QString& platform, bool windowsZip) {
    AppRelease release;
    // Read before the "app" section is looked at, so both tunables survive a document that has
    // none.
    release.wholeVideoConcurrency = wholeVideo(member(document, "wholeVideo"));
    release.watchPrefetch = AdaptivePrefetch::parse(member(document, "watchPrefetch"));
    const Json& app = member(document, "app");
    if (!app.is_object())
        return release;
    // A named local, because the pointer from `c_str()` has to stay valid during the lookup. The
    // platform name itself is the member's key.
    const std::string platformKey = platform.toStdString();
    release.platformRelease = platformReleaseOf(member(app, platformKey.c_str()), platform, windowsZip);
    const Json& announcements = member(app, "announcements");
    if (announcements.is_array())
        for (const Json& element : announcements)
            if (auto a = announcementOf(element))
                release.announcements.push_back(std::move(*a));
    release.notes = textMap(member(app, "notes"));
    release.updateFixes = UpdateFix::parseList(member(app, "updateFixes"));
    return release;
}

int compareVersions(const QString& a, const QString& b) {
    const auto left = versionPieces(a);
    const auto right = versionPieces(b);
    // The first differing piece decides, compared as a number: "1.10.0" is above "1.9.3", which a
    // text comparison would reverse.
    for (std::size_t i = 0; i < 3; ++i) {
        if (left[i] != right[i])
            return left[i] < right[i] ? -1 : 1;
    }
    return 0;
}

UpdateNeed updateNeed(const QString& version, const std::optional<PlatformRelease>& platformRelease) {
    if (!platformRelease)
        return UpdateNeed::none;
    // Checked before `latest`, so required wins over optional. With min 1.3.0 and latest 1.5.0,
    // version 1.2.0 gives required, 1.4.0 optional and 1.5.0 none.
    if (platformRelease->min && compareVersions(version, *platformRelease->min) < 0)
        return UpdateNeed::required;
    if (compareVersions(version, platformRelease->latest) < 0)
        return UpdateNeed::optional;
    return UpdateNeed::none;
}

std::optional<UpdateFix> failureUpdateFix(const std::vector<UpdateFix>& fixes, const QString& code,
                                          const QString& appVersion, const std::optional<QString>& latest,
                                          const std::optional<QString>& reason,
                                          const std::optional<QString>& source) {
    if (!latest)
        return std::nullopt;
    for (const UpdateFix& fix : fixes) {
        // For a fix in 1.5.0, version 1.4.0 gets it when latest is 1.6.0. When latest is 1.4.9 the
        // fix is passed over, since updating would not bring it yet.
        if (fix.matches(code, reason, source) && compareVersions(appVersion, fix.fixedIn) < 0
            && compareVersions(*latest, fix.fixedIn) >= 0)
            return fix;
    }
    return std::nullopt;
}

std::vector<Announcement> dueAnnouncements(const AppRelease& release, const QDateTime& now, const QString& platform,
                                           const QSet<QString>& seen, const QString& version) {
    std::vector<Announcement> out;
    for (const Announcement& a : release.announcements) {
        if (!a.platforms.contains(platform))
            continue;
        // Both version limits are inclusive: an announcement with minVer and maxVer 2.0.0 is due
        // for 2.0.0.
        if (a.minVer && compareVersions(version, *a.minVer) < 0)
            continue;
        if (a.maxVer && compareVersions(version, *a.maxVer) > 0)
            continue;
        // The end is exclusive: at exactly `endAt` the announcement is no longer due.
        if (a.endAt && !(now < *a.endAt))
            continue;
        if (a.oneShot && seen.contains(a.id))
            continue;
        out.push_back(a);
    }
    return out;
}

OptionalPromptState afterOptionalPrompt(const OptionalPromptState& state, const QString& latest,
                                        const QDateTime& now) {
    // Another latest version starts the count again at 1. For the same one, a showing on day 0
    // rests until day 3, a second on day 3 rests until day 10, and a third sets no rest because
    // `optionalPromptDue` then refuses by the count.
    const int count = state.latest == latest ? state.count + 1 : 1;
    std::optional<QDateTime> snooze;
    if (count == 1)
        snooze = now.addMSecs(kFirstSnoozeMs);
    else if (count == 2)
        snooze = now.addMSecs(kSecondSnoozeMs);
    return OptionalPromptState{latest, count, snooze};
}

bool optionalPromptDue(const OptionalPromptState& state, const QString& latest, const QDateTime& now) {
    // Tested first, so a changed latest cuts through both a running rest and a used-up count. A
    // fresh state holds no latest and is therefore due.
    if (state.latest != latest)
        return true;
    if (state.count > 2)
        return false;
    // Due again from the exact moment the rest ends.
    if (state.snoozeUntil)
        return !(now < *state.snoozeUntil);
    return true;
}

}  // namespace orvelle
