/*
 * Keeps a message state as a value and moves it to and from JSON. Loading goes through
 * MessageState::fromJson, which reads each part on its own, passes every failure to
 * FailureRecord::fromJson and ends in pruned; toJson writes the same members back. recordSuccess
 * and recordFailure copy the state they are given, drop old entries, append one at the end and
 * return the copy. Both trim from the front of their list, so they rely on the lists running from
 * oldest to newest. failureDetail and issueHostForDomain reduce raw properties and domains to the
 * small fixed vocabulary that a record holds.
 */
#include "app/telemetry/messages/message_state.h"

#include "app/core/base/json_integer.h"

#include <algorithm>
#include <array>

namespace orvelle {

using Json = nlohmann::ordered_json;

namespace {

// With the default recordDays of 30, the span is 30 * 86,400,000 = 2,592,000,000 ms, the same
// length as MessageState::kPruneMs.
constexpr std::int64_t kDayMs = 86'400'000;

// The site groups, in the order they are tried. Two further groups of the
// service's own list have no domains chosen yet; their hosts count as "web".
struct SiteGroup {
    const char* key;
    // Places without a domain are nullptr, and issueHostForDomain skips them. A group with a
    // fourth domain needs a longer array here.
    std::array<const char*, 3> domains;
};
constexpr SiteGroup kSiteGroups[] = {
    {"youtube", {"youtube.com", "youtu.be", "youtube-nocookie.com"}},
    {"x", {"x.com", "twitter.com", nullptr}},
    {"bilibili", {"bilibili.com", "b23.tv", nullptr}},
    {"pornhub", {"pornhub.com", nullptr, nullptr}},
    {"xvideos", {"xvideos.com", "xvideos2.com", "xvideos.es"}},
};

// Failures that say nothing about how well translation works here: the media
// or the account cannot be translated at all.
constexpr const char* kIgnoredFailureCodes[] = {
    "live_stream_unsupported",      "live_replay_processing", "caption_video_unavailable",
    "source_restricted",            "extension_upgrade_required", "unauthorized",
    "http_401",                     "translation_source_target_same", "extension_context_invalidated",
    "webcodecs_unsupported",
};

QString text(const Json& value) { return QString::fromStdString(value.get<std::string>()); }

std::optional<std::int64_t> integer(const Json& value) { return jsonIntegerIn(value, INT64_MIN, INT64_MAX); }

bool isDetailValue(const Json& value) {
    if (!value.is_string())
        return false;
    const std::string& s = value.get_ref<const std::string&>();
    // The empty check is needed because all_of is true for an empty range. The length is counted
    // in bytes, which equals characters here since only ASCII passes the test below.
    if (s.empty() || s.size() > 40)
        return false;
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// A missing or non-object member gives an empty map, and a value that is not an integer loses only
// its own entry. The order of the JSON object is kept, because recordSuccess later trims from the
// front.
MessageTimeMap timeMapOf(const Json& object, const char* key) {
    MessageTimeMap map;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_object())
        return map;
    for (auto member = it->begin(); member != it->end(); ++member)
        if (const auto at = integer(*member))
            map.emplace_back(QString::fromStdString(member.key()), *at);
    return map;
}

Json timeMapJson(const MessageTimeMap& map) {
    Json object = Json::object();
    // Assigning by key means that a key held twice would be written once, in its first place with
    // its last time.
    for (const auto& [key, at] : map)
        object[key.toStdString()] = at;
    return object;
}

MessageTimeMap keptSince(const MessageTimeMap& map, std::int64_t cut) {
    MessageTimeMap kept;
    for (const auto& entry : map)
        if (entry.second >= cut)
            kept.push_back(entry);
    return kept;
}

}  // namespace

// Optional members are written only when set, so fromJson finds them absent and leaves them unset
// again; no null stands in for them.
Json FailureRecord::toJson() const {
    Json json{{"code", code.toStdString()}, {"host", host.toStdString()}, {"at", at}, {"mediaRef", mediaRef.toStdString()}};
    if (clientVer)
        json["clientVer"] = clientVer->toStdString();
    if (windowStart)
        json["windowStart"] = *windowStart;
    if (!detail.empty()) {
        Json d = Json::object();
        for (const auto& [key, value] : detail)
            d[key.toStdString()] = value.toStdString();
        json["detail"] = std::move(d);
    }
    return json;
}

// Code, host, time and media reference are required, and one that is missing or of the wrong type
// rejects the whole record. The remaining members are optional: a bad one is left out and the
// record stays.
std::optional<FailureRecord> FailureRecord::fromJson(const Json& value) {
    if (!value.is_object())
        return std::nullopt;
    const auto code = value.find("code");
    const auto host = value.find("host");
    const auto at = value.find("at");
    const auto mediaRef = value.find("mediaRef");
    if (code == value.end() || !code->is_string() || host == value.end() || !host->is_string() ||
        at == value.end() || !integer(*at) || mediaRef == value.end() || !mediaRef->is_string())
        return std::nullopt;
    FailureRecord record;
    record.code = text(*code);
    record.host = text(*host);
    record.at = *integer(*at);
    record.mediaRef = text(*mediaRef);
    if (const auto start = value.find("windowStart"); start != value.end())
        record.windowStart = integer(*start);
    if (const auto ver = value.find("clientVer"); ver != value.end() && ver->is_string())
        record.clientVer = text(*ver);
    // The stored detail passes the same filter as a fresh event's, so keys or values that
    // failureDetail would refuse do not come back in through the file.
    if (const auto detail = value.find("detail"); detail != value.end() && detail->is_object())
        record.detail = failureDetail(*detail);
    return record;
}

Json MessageState::toJson() const {
    Json json{{"v", 1}};
    Json f = Json::array();
    for (const FailureRecord& record : failures)
        f.push_back(record.toJson());
    json["failures"] = std::move(f);
    json["successes"] = timeMapJson(successes);
    json["windows"] = timeMapJson(windows);
    Json i = Json::object();
    for (const auto& [id, memory] : issues) {
        Json rounds = Json::array();
        for (const QString& round : memory.rounds)
            rounds.push_back(round.toStdString());
        i[id.toStdString()] = Json{{"bannerRounds", memory.bannerRounds}, {"rounds", std::move(rounds)}};
    }
    json["issues"] = std::move(i);
    json["read"] = timeMapJson(read);
    json["dismissed"] = timeMapJson(dismissed);
    json["seen"] = timeMapJson(seen);
    Json b = Json::array();
    for (const BannerShown& banner : banners)
        b.push_back(Json{{"key", banner.key.toStdString()}, {"kind", banner.kind.toStdString()}, {"at", banner.at}});
    json["banners"] = std::move(b);
    return json;
}

MessageState MessageState::fromJson(const Json& value, std::int64_t nowMs) {
    MessageState state;
    if (!value.is_object())
        return state;
    const auto version = value.find("v");
    // An empty optional also compares unequal to 1, so a version that is not an integer ends here
    // just like a different number.
    if (version == value.end() || integer(*version) != 1)
        return state;

    if (const auto f = value.find("failures"); f != value.end() && f->is_array())
        for (const Json& element : *f)
            if (auto record = FailureRecord::fromJson(element))
                state.failures.push_back(std::move(*record));
    state.successes = timeMapOf(value, "successes");
    state.windows = timeMapOf(value, "windows");
    state.read = timeMapOf(value, "read");
    state.dismissed = timeMapOf(value, "dismissed");
    state.seen = timeMapOf(value, "seen");
    if (const auto i = value.find("issues"); i != value.end() && i->is_object())
        for (auto it = i->begin(); it != i->end(); ++it) {
            if (!it->is_object())
                continue;
            IssueMemory memory;
            // A bad count becomes 0 and a bad round is skipped, but the issue's entry itself is
            // kept under its id.
            if (const auto rounds = it->find("bannerRounds"); rounds != it->end())
                memory.bannerRounds = integer(*rounds).value_or(0);
            if (const auto rounds = it->find("rounds"); rounds != it->end() && rounds->is_array())
                for (const Json& round : *rounds)
                    if (round.is_string())
                        memory.rounds.push_back(text(round));
            state.issues.emplace_back(QString::fromStdString(it.key()), std::move(memory));
        }
    if (const auto b = value.find("banners"); b != value.end() && b->is_array())
        for (const Json& element : *b) {
            if (!element.is_object())
                continue;
            const auto key = element.find("key");
            const auto kind = element.find("kind");
            const auto at = element.find("at");
            // A banner needs all three members; without one of them it is skipped and the rest of
            // the list is still read.
            if (key == element.end() || !key->is_string() || kind == element.end() || !kind->is_string() ||
                at == element.end() || !integer(*at))
                continue;
            state.banners.push_back(BannerShown{text(*key), text(*kind), *integer(*at)});
        }
    return state.pruned(nowMs);
}

// Only failures, successes and windows age out; read, dismissed, seen, issues and banners are
// copied whole. An entry exactly at the cut stays: with nowMs 2,600,000,000 the cut is 8,000,000,
// so a time of 8,000,000 is kept and 7,999,999 is dropped.
MessageState MessageState::pruned(std::int64_t nowMs) const {
    const std::int64_t cut = nowMs - kPruneMs;
    MessageState result = *this;
    result.failures.clear();
    for (const FailureRecord& record : failures)
        if (record.at >= cut)
            result.failures.push_back(record);
    result.successes = keptSince(successes, cut);
    result.windows = keptSince(windows, cut);
    return result;
}

QString _mediaKey(const QString& host, const QString& mediaRef) {
    return QStringLiteral("app|") + host + u'|' + mediaRef;
}

MessageState recordSuccess(const MessageState& state, const MessageFrequency& frequency, const QString& host,
                           const QString& mediaRef, std::int64_t nowMs) {
    if (host.isEmpty() || mediaRef.isEmpty())
        return state;
    const QString key = _mediaKey(host, mediaRef);
    const std::int64_t cut = nowMs - frequency.recordDays * kDayMs;
    MessageTimeMap successes;
    // The media's earlier success is left out so that the key occurs once and moves to the end
    // with its new time. This keeps the order oldest first, which the trim below depends on.
    for (const auto& entry : state.successes)
        if (entry.first != key && entry.second >= cut)
            successes.push_back(entry);
    successes.emplace_back(key, nowMs);
    // The excess goes from the front: with 203 entries the first 3 are erased and the newest 200,
    // including the one just added, remain.
    if (successes.size() > MessageState::kMaxSuccesses)
        successes.erase(successes.begin(), successes.end() - MessageState::kMaxSuccesses);
    MessageState result = state;
    result.successes = std::move(successes);
    return result;
}

MessageState recordFailure(const MessageState& state, const FailureRecord& record, const MessageFrequency& frequency,
                           std::int64_t nowMs) {
    // The code must match exactly, including case. An ignored failure returns the state untouched,
    // so old failures are not aged out on that path either.
    for (const char* ignored : kIgnoredFailureCodes)
        if (record.code == QLatin1String(ignored))
            return state;
    if (record.mediaRef.isEmpty())
        return state;
    const std::int64_t span = frequency.recordDays * kDayMs;
    std::vector<FailureRecord> failures;
    // A failure exactly recordDays old is dropped here, while recordSuccess keeps a success of
    // that age.
    for (const FailureRecord& kept : state.failures)
        if (nowMs - kept.at < span)
            failures.push_back(kept);
    // Room is made before the append: 200 kept failures are cut to the newest 199, and the new one
    // brings the list back to 200.
    if (failures.size() > MessageState::kMaxFailures - 1)
        failures.erase(failures.begin(), failures.end() - (MessageState::kMaxFailures - 1));
    FailureRecord added = record;
    // The caller's own time is replaced, so the list stays in the order of recording as long as
    // nowMs does not go backwards.
    added.at = nowMs;
    failures.push_back(std::move(added));
    MessageState result = state;
    result.failures = std::move(failures);
    return result;
}

MessageTextMap failureDetail(const Json& properties) {
    MessageTextMap detail;
    if (!properties.is_object())
        return detail;
    // Walking the fixed keys instead of the given properties drops unknown names and gives the
    // result one order whatever the input's order was.
    for (const char* key : kFailureDetailKeys) {
        const auto it = properties.find(key);
        if (it != properties.end() && isDetailValue(*it))
            detail.emplace_back(QString::fromLatin1(key), text(*it));
    }
    return detail;
}

QString issueHostForDomain(const std::optional<QString>& domain) {
    QString host = domain.value_or(QString()).toLower();
    qsizetype start = 0;
    qsizetype end = host.size();
    while (start < end && host[start] == u'.')
        ++start;
    while (end > start && host[end - 1] == u'.')
        --end;
    host = host.mid(start, end - start);
    if (host.isEmpty())
        return QStringLiteral("web");
    for (const SiteGroup& group : kSiteGroups)
        for (const char* d : group.domains) {
            if (!d)
                continue;
            const QString name = QString::fromLatin1(d);
            // The dot before the name keeps the match on whole labels: "m.x.com" belongs to "x",
            // but "abcx.com" does not, although it ends in "x.com".
            if (host == name || host.endsWith(u'.' + name))
                return QString::fromLatin1(group.key);
        }
    return QStringLiteral("web");
}

}  // namespace orvelle
