/*
 * Turns the service's JSON answers into typed feed, issue, pacing and account message values.
 * MessageFeed::parse hands the pacing to MessageFrequency::parse and each issue to
 * KnownIssue::parse, while account messages are parsed singly by the caller. A missing or mistyped
 * required member gives none for that object, and most optional ones fall back to a default. A bad
 * issue is skipped without losing the feed around it.
 */
#include "app/telemetry/messages/message_feed.h"

#include "app/core/base/json_integer.h"

#include <QStringList>

namespace orvelle {

using Json = nlohmann::ordered_json;

namespace {

// The value must be a string, or get throws; callers check the type first.
QString text(const Json& value) { return QString::fromStdString(value.get<std::string>()); }

bool isString(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string();
}

// None covers both a missing key and a value that jsonIntegerIn refuses, so callers cannot tell
// the two apart.
std::optional<std::int64_t> integerOf(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    return jsonIntegerIn(*it, INT64_MIN, INT64_MAX);
}

// The member pointer lets one loop in MessageFrequency::parse fill every field. A new setting
// needs its field and a row here.
struct FrequencyRow {
    const char* name;
    std::int64_t min;
    std::int64_t max;
    std::int64_t MessageFrequency::*field;
};

// A value outside its row's range is dropped, not clamped: a refreshSeconds of 10 leaves the
// default in place instead of becoming 30.
constexpr FrequencyRow kFrequencyRows[] = {
    {"progressPerDay", 0, 3, &MessageFrequency::progressPerDay},
    {"progressPer7Days", 0, 7, &MessageFrequency::progressPer7Days},
    {"bannerDays", 1, 14, &MessageFrequency::bannerDays},
    {"listDays", 7, 90, &MessageFrequency::listDays},
    {"recordDays", 1, 90, &MessageFrequency::recordDays},
    {"backfillDays", 0, 14, &MessageFrequency::backfillDays},
    {"fixRounds", 1, 3, &MessageFrequency::fixRounds},
    {"refreshSeconds", 30, 86400, &MessageFrequency::refreshSeconds},
    {"pushAskCooldownDays", 7, 90, &MessageFrequency::pushAskCooldownDays},
    {"pushAskMax", 0, 5, &MessageFrequency::pushAskMax},
};

}  // namespace

bool isFailureDetailKey(const std::string& key) {
    for (const char* k : kFailureDetailKeys)
        if (key == k)
            return true;
    return false;
}

// Accepts one to four groups of ASCII digits: "7" and "1.20.3" pass, "1..2" and "1.2.3.4.5" do
// not. The empty string splits into one empty part and fails. Comparing with '0' and '9' also
// keeps out digits of other scripts.
bool isDottedVersion(const QString& version) {
    const QStringList parts = version.split(u'.');
    if (parts.size() > 4)
        return false;
    for (const QString& part : parts) {
        if (part.isEmpty())
            return false;
        for (const QChar c : part)
            if (c < u'0' || c > u'9')
                return false;
    }
    return true;
}

// Settings are judged one by one, so a bad one does not affect its neighbours. A value that is not
// an object gives all defaults.
MessageFrequency MessageFrequency::parse(const Json& value) {
    MessageFrequency f;
    if (!value.is_object())
        return f;
    for (const FrequencyRow& row : kFrequencyRows) {
        const auto it = value.find(row.name);
        if (it == value.end())
            continue;
        if (const auto v = jsonIntegerIn(*it, row.min, row.max))
            f.*row.field = *v;
    }
    return f;
}

std::optional<KnownIssue> KnownIssue::parse(const Json& value, const QString& platform) {
    if (!value.is_object())
        return std::nullopt;
    // Checked up front because the const operator[] used below requires the key to exist.
    for (const char* key : {"id", "code", "host", "status"})
        if (!isString(value, key))
            return std::nullopt;
    KnownIssue issue;
    issue.status = text(value["status"]);
    if (issue.status != QLatin1String("investigating") && issue.status != QLatin1String("fix_shipped") &&
        issue.status != QLatin1String("fixed"))
        return std::nullopt;
    const auto statusAt = integerOf(value, "statusAt");
    const auto registeredAt = integerOf(value, "registeredAt");
    if (!statusAt || !registeredAt)
        return std::nullopt;
    // An English title is required, so an accepted issue has at least that one to show.
    const auto title = value.find("title");
    if (title == value.end() || !title->is_object() || !isString(*title, "en"))
        return std::nullopt;

    const auto detail = value.find("detail");
    // Absent or null means no detail, but a malformed one or an unknown key rejects the whole
    // issue; it is not kept with the detail stripped.
    if (detail != value.end() && !detail->is_null()) {
        if (!detail->is_object() || !isString(*detail, "key") || !isString(*detail, "value"))
            return std::nullopt;
        const std::string key = (*detail)["key"].get<std::string>();
        if (!isFailureDetailKey(key))
            return std::nullopt;
        issue.detail = std::pair(QString::fromStdString(key), text((*detail)["value"]));
    }

    issue.id = text(value["id"]);
    issue.code = text(value["code"]);
    issue.host = text(value["host"]);
    issue.statusAt = *statusAt;
    issue.registeredAt = *registeredAt;

    const auto fixedIn = value.find("fixedIn");
    // More lenient than the detail: a missing platform or a malformed version leaves fixedIn unset
    // and keeps the issue.
    if (fixedIn != value.end() && fixedIn->is_object()) {
        const auto forUs = fixedIn->find(platform.toStdString());
        if (forUs != fixedIn->end() && forUs->is_string()) {
            const QString version = text(*forUs);
            if (isDottedVersion(version))
                issue.fixedIn = version;
        }
    }
    for (auto it = title->begin(); it != title->end(); ++it)
        if (it->is_string())
            issue.title.emplace_back(QString::fromStdString(it.key()), text(*it));
    const auto banner = value.find("banner");
    // Only a literal false turns the banner off; a missing, null or mistyped value leaves it on.
    issue.banner = !(banner != value.end() && banner->is_boolean() && !banner->get<bool>());
    // A release date sent with an issue still under investigation is ignored.
    if (issue.status != QLatin1String("investigating"))
        issue.releasedOn = integerOf(value, "releasedOn");
    return issue;
}

// Requires ok to be true, an integer revision and an issues array, which may be empty.
// MessageCenter keeps the feed it holds when this gives none.
std::optional<MessageFeed> MessageFeed::parse(const Json& value, const QString& platform) {
    if (!value.is_object())
        return std::nullopt;
    const auto ok = value.find("ok");
    if (ok == value.end() || !ok->is_boolean() || !ok->get<bool>())
        return std::nullopt;
    const auto revision = integerOf(value, "revision");
    const auto issues = value.find("issues");
    if (!revision || issues == value.end() || !issues->is_array())
        return std::nullopt;

    MessageFeed feed;
    feed.revision = *revision;
    const auto frames = value.find("frames");
    if (frames != value.end() && frames->is_object())
        for (auto it = frames->begin(); it != frames->end(); ++it)
            if (it->is_string())
                feed.frames.emplace_back(QString::fromStdString(it.key()), text(*it));
    const auto frequency = value.find("frequency");
    if (frequency != value.end())
        feed.frequency = MessageFrequency::parse(*frequency);
    for (const Json& element : *issues) {
        // The limit counts accepted issues, so rejected elements before it use up no place.
        if (feed.issues.size() == kMaxIssues)
            break;
        if (auto issue = KnownIssue::parse(element, platform))
            feed.issues.push_back(std::move(*issue));
    }
    return feed;
}

std::optional<AccountMessage> AccountMessage::parse(const Json& value) {
    if (!value.is_object() || !isString(value, "id") || !isString(value, "kind"))
        return std::nullopt;
    const auto createdAt = integerOf(value, "createdAt");
    if (!createdAt)
        return std::nullopt;
    AccountMessage message;
    message.id = text(value["id"]);
    message.kind = text(value["kind"]);
    message.createdAt = *createdAt;
    const auto payload = value.find("payload");
    if (payload != value.end() && payload->is_object())
        message.payload = *payload;
    const auto read = value.find("read");
    // Only a literal true marks the message as read; anything else leaves it unread.
    message.read = read != value.end() && read->is_boolean() && read->get<bool>();
    return message;
}

}  // namespace orvelle
