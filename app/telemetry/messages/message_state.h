#pragma once
// The message centre's memory, kept in "ov-messages.json": which media
// reached translated captions on which kind of site, which translations failed
// lately (codes and a few safe facts, never text), which announcements were
// seen, and the banner, issue, read and dismissed records that are loaded and
// saved with the rest. A value: every change makes a new state through the
// functions below, which read no clock of their own.

#include "app/telemetry/messages/message_feed.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace orvelle {

// Key to a time in milliseconds since the epoch, in insertion order.
using MessageTimeMap = std::vector<std::pair<QString, std::int64_t>>;

struct FailureRecord {
    QString code;
    // The site group (issueHostForDomain) or "local".
    QString host;
    // The attempt's media reference, or "app-attempt:" and the attempt id.
    QString mediaRef;
    std::int64_t at = 0;
    std::optional<QString> clientVer;
    // Whole seconds.
    std::optional<std::int64_t> windowStart;
    // Only the six detail keys, each value passing failureDetail's check.
    MessageTextMap detail;

    nlohmann::ordered_json toJson() const;
    static std::optional<FailureRecord> fromJson(const nlohmann::ordered_json& value);
    friend bool operator==(const FailureRecord&, const FailureRecord&) = default;
};

struct IssueMemory {
    std::int64_t bannerRounds = 0;
    std::vector<QString> rounds;
    friend bool operator==(const IssueMemory&, const IssueMemory&) = default;
};

struct BannerShown {
    QString key;
    QString kind;
    std::int64_t at = 0;
    friend bool operator==(const BannerShown&, const BannerShown&) = default;
};

struct MessageState {
    static constexpr std::size_t kMaxSuccesses = 200;
    static constexpr std::size_t kMaxFailures = 200;
    // What loading keeps, whatever the feed's recordDays says.
    static constexpr std::int64_t kPruneMs = 2'592'000'000;

    // Oldest first.
    std::vector<FailureRecord> failures;
    // _mediaKey to the time of its last success.
    MessageTimeMap successes;
    MessageTimeMap windows;
    MessageTimeMap read;
    MessageTimeMap dismissed;
    // "announcement:" and the id to when it was first seen due.
    MessageTimeMap seen;
    std::vector<std::pair<QString, IssueMemory>> issues;
    std::vector<BannerShown> banners;

    // {"v": 1, ...}, members in the file's order.
    nlohmann::ordered_json toJson() const;
    // Never fails: a bad part is dropped, another version is the empty
    // state; the result is pruned with `nowMs`.
    static MessageState fromJson(const nlohmann::ordered_json& value, std::int64_t nowMs);
    // Without failures, successes and windows older than 30 days.
    MessageState pruned(std::int64_t nowMs) const;

    friend bool operator==(const MessageState&, const MessageState&) = default;
};

// "app|<host>|<mediaRef>"
QString _mediaKey(const QString& host, const QString& mediaRef);

// The state with this media's success at the end of the successes; the same
// state for an empty host or media reference.
MessageState recordSuccess(const MessageState& state, const MessageFrequency& frequency, const QString& host,
                           const QString& mediaRef, std::int64_t nowMs);
// The state with `record` appended at `nowMs`; the same state for the codes
// that say nothing about the translation and for an empty media reference.
MessageState recordFailure(const MessageState& state, const FailureRecord& record,
                           const MessageFrequency& frequency, std::int64_t nowMs);
// The detail facts of an event's properties: each detail key whose value is
// 1 to 40 of a-z, 0-9 and "_".
MessageTextMap failureDetail(const nlohmann::ordered_json& properties);
// The site group of a host: "youtube", "x", "bilibili", or "web".
QString issueHostForDomain(const std::optional<QString>& domain);

}  // namespace orvelle
