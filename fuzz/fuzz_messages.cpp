// The message feed, the account messages and the message state file: any
// JSON gives a value or nothing, what is accepted keeps its bounds, and a
// state read from anything is written and read back unchanged.

#include "app/core/base/bounded_json.h"
#include "app/telemetry/messages/message_feed.h"
#include "app/telemetry/messages/message_state.h"
#include "fuzz/fuzz_support.h"

using namespace orvelle;
using Json = nlohmann::ordered_json;

namespace {

// Parses the input once as JSON and offers the same value to each reader in turn: as a feed, a
// single issue, a frequency, an account message and a stored state. That state then takes one
// failure and, separately, one success, to test its limits. The clock is this constant, so
// age-based pruning gives the same result on every run.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Parsing a frequency always yields a value, so these ranges must hold for malformed JSON too.
void frequencyInRange(const MessageFrequency& f) {
    fuzz::check(f.refreshSeconds >= 30 && f.refreshSeconds <= 86400);
    fuzz::check(f.recordDays >= 1 && f.recordDays <= 90);
    fuzz::check(f.fixRounds >= 1 && f.fixRounds <= 3);
}

void messages(const Json& v) {
    const QString platform = QStringLiteral("macos");
    if (const auto feed = MessageFeed::parse(v, platform)) {
        fuzz::check(feed->issues.size() <= MessageFeed::kMaxIssues);
        frequencyInRange(feed->frequency);
        for (const KnownIssue& issue : feed->issues) {
            // The empty test comes first because front() needs at least one entry.
            fuzz::check(!issue.title.empty() && issue.title.front().first == QLatin1String("en"));
            fuzz::check(!(issue.status == QLatin1String("investigating") && issue.releasedOn));
            if (issue.fixedIn)
                fuzz::check(isDottedVersion(*issue.fixedIn));
        }
    }
    (void)KnownIssue::parse(v, platform);
    frequencyInRange(MessageFrequency::parse(v));
    (void)AccountMessage::parse(v);

    const MessageState state = MessageState::fromJson(v, kNow);
    const Json written = state.toJson();
    const std::string text = written.dump();
    // Goes through text, so the written JSON must also be parseable. Both reads use the same time;
    // a later one could prune records and break the equality.
    fuzz::check(MessageState::fromJson(parseOutsideJson(text), kNow) == state);
    for (const FailureRecord& record : state.failures) {
        fuzz::check(record.at >= kNow - MessageState::kPruneMs);
        fuzz::check(record.detail.size() <= kFailureDetailKeys.size());
    }
    // The state may already be full, so adding a record must still respect the cap.
    const MessageState more = recordFailure(state, FailureRecord{QStringLiteral("window_failed"), QStringLiteral("web"),
                                                                 QStringLiteral("m"), 0, {}, {}, failureDetail(v)},
                                            MessageFrequency::parse(v), kNow);
    fuzz::check(more.failures.size() <= MessageState::kMaxFailures);
    // Starts from the state as read, not from the one with the added failure.
    const MessageState success =
        recordSuccess(state, MessageFrequency::parse(v), QStringLiteral("web"), QStringLiteral("m"), kNow);
    fuzz::check(success.successes.size() <= MessageState::kMaxSuccesses);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes = fuzz::bytesOf(data, size);
    (void)issueHostForDomain(QString::fromUtf8(bytes));
    const Json v = parseOutsideJson(bytes);
    if (v.is_discarded())
        return 0;
    messages(v);
    // Goes one level down only, so a feed wrapped in an outer object is still reached.
    if (v.is_object())
        for (auto it = v.begin(); it != v.end(); ++it)
            messages(it.value());
    return 0;
}
