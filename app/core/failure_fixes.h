#pragma once
// The failure whose fix a newer version brings, waiting for the player to
// show its notice. Telemetry reports every preparation and window failure
// here; a failure that the release document names as fixed becomes pending,
// and the player takes it within a few seconds or never. Each fix is noticed
// at most once per run.
//
//     FailureFixes fixes;
//     fixes.setLookup([&release](auto code, auto source, auto reason) { ... });
//     fixes.failed(true, "asr_empty", "local", std::nullopt);   // telemetry
//     if (auto pending = fixes.take({"local", "app_player"}, true)) ...  // the player

#include "app/core/app_release.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

namespace orvelle {

class Clock;

struct PendingFix {
    UpdateFix fix;
    bool window = false;            // a window failure, not a preparation failure
    std::optional<QString> source;  // the failing media's source kind
    qint64 atMs = 0;                // monotonic time of the report
};

class FailureFixes : public QObject {
    Q_OBJECT
public:
    using Lookup = std::function<std::optional<UpdateFix>(const QString& code, const std::optional<QString>& source,
                                                          const std::optional<QString>& reason)>;

    // A pending fix is taken at most this long after its failure (inclusive).
    static constexpr qint64 kTakeWindowMs = 3000;

    // The system clock when none.
    explicit FailureFixes(const Clock* clock = nullptr, QObject* parent = nullptr);

    void setLookup(Lookup lookup) { _lookup = std::move(lookup); }

    // A failure was reported: its fix, when there is one not yet shown,
    // becomes pending (replacing an earlier one) and listeners hear of it.
    void failed(bool window, const QString& code, const std::optional<QString>& source = std::nullopt,
                const std::optional<QString>& reason = std::nullopt);
    // The pending fix when it is of this kind (`window`), of one of `sources`
    // and reported at most 3 s ago; it is no longer pending then.
    std::optional<PendingFix> take(const QSet<QString>& sources, bool window);
    // The fix's notice was shown: it is not pending again in this run.
    void shown(const UpdateFix& fix);

    const std::optional<PendingFix>& pending() const { return _pending; }

    // Code, source, reason and fixed-in version joined with "|"; an absent
    // value is written as a control character no delivered text holds.
    static QString key(const UpdateFix& fix);

signals:
    void changed();

private:
    const Clock& _clock;
    Lookup _lookup;
    QSet<QString> _shownKeys;
    std::optional<PendingFix> _pending;
};

}  // namespace orvelle
