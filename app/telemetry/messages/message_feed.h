#pragma once
// The two answers of the service's message interface: the message feed
// ("/v1/messages": a revision, named frames, the pacing values and the known
// issues) and the signed-in user's account messages ("/v1/account/messages").
// Both come from outside, so every parser checks member by member, keeps only
// the members named here and answers nothing (or the defaults) instead of
// failing; a bad element of a list is skipped on its own.
//
// Titles, frames and payloads are held as data only. Nothing shows them yet;
// a screen that does must show them as plain text and open only http and
// https addresses from them.

#include <nlohmann/json.hpp>

#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace orvelle {

// Name to text (or time), in the order the source gave them.
using MessageTextMap = std::vector<std::pair<QString, QString>>;

// The six facts a failure may carry as detail, in this order.
inline constexpr std::array<const char*, 6> kFailureDetailKeys = {"prepReason",  "captureCode", "sourceCheck",
                                                                  "sourceStage", "webFormat",   "subReason"};
bool isFailureDetailKey(const std::string& key);

struct MessageFrequency {
    std::int64_t progressPerDay = 1;
    std::int64_t progressPer7Days = 2;
    std::int64_t bannerDays = 7;
    std::int64_t listDays = 30;
    // How long successes and failures are remembered.
    std::int64_t recordDays = 30;
    std::int64_t backfillDays = 7;
    std::int64_t fixRounds = 2;
    // The shortest time between two refreshes of the message centre.
    std::int64_t refreshSeconds = 60;
    std::int64_t pushAskCooldownDays = 30;
    std::int64_t pushAskMax = 3;

    // Each member that is an integer within its range, else its default;
    // anything but an object gives all defaults.
    static MessageFrequency parse(const nlohmann::ordered_json& value);
    friend bool operator==(const MessageFrequency&, const MessageFrequency&) = default;
};

struct KnownIssue {
    QString id;
    QString code;
    QString host;
    // "investigating", "fix_shipped" or "fixed"
    QString status;
    std::int64_t statusAt = 0;
    std::int64_t registeredAt = 0;
    // Never set while investigating.
    std::optional<std::int64_t> releasedOn;
    // Language code to text; always holds "en".
    MessageTextMap title;
    // One of the six detail keys and its value.
    std::optional<std::pair<QString, QString>> detail;
    bool banner = true;
    // The version that fixes it on this platform: one to four dot-separated numbers.
    std::optional<QString> fixedIn;

    static std::optional<KnownIssue> parse(const nlohmann::ordered_json& value, const QString& platform);
    friend bool operator==(const KnownIssue&, const KnownIssue&) = default;
};

struct MessageFeed {
    static constexpr std::size_t kMaxIssues = 40;

    std::int64_t revision = 0;
    MessageTextMap frames;
    MessageFrequency frequency;
    std::vector<KnownIssue> issues;

    // Needs "ok" exactly true, an integer "revision" and an "issues" array.
    static std::optional<MessageFeed> parse(const nlohmann::ordered_json& value, const QString& platform);
    friend bool operator==(const MessageFeed&, const MessageFeed&) = default;
};

struct AccountMessage {
    QString id;
    QString kind;
    // An object; empty when the item had none.
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    std::int64_t createdAt = 0;
    bool read = false;

    static std::optional<AccountMessage> parse(const nlohmann::ordered_json& value);
    friend bool operator==(const AccountMessage&, const AccountMessage&) = default;
};

// Whether `text` is one to four dot-separated runs of ASCII digits.
bool isDottedVersion(const QString& text);

}  // namespace orvelle
