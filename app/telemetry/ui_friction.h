#pragma once
// The player's UI-friction tracker: counts how the user struggles with the
// player's controls (repeated drags, captions that spring back, ...) for the
// playback report. This holds the part the caption overlay feeds: the tap
// count, drags of the caption and snap-backs.

#include "app/core/base/clock.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <optional>

namespace orvelle {

class UiFriction : public QObject {
    Q_OBJECT
public:
    explicit UiFriction(Clock& clock = Clock::system(), QObject* parent = nullptr);

    // Counted taps on the player so far; the overlay compares it before and
    // after a drag report to tell whether the user went on to other things.
    int tapCount() const { return _tapCount; }
    void tap();

    // A caption drag from `fromPercent` to `toPercent` of the video height
    // (bottom distance); `lifted` when it started from the lifted position
    // above the player's controls.
    void drag(int fromPercent, bool lifted, int toPercent);
    // A dropped caption did not stay where the user put it.
    void snapBack();

    // Ends the tracker's session: later reports change nothing.
    void close() { _closed = true; }
    bool closed() const { return _closed; }

    // The count kept under `name` ("drags", "dragBurst", "liftedDrags", "snapBacks").
    int count(const QString& name) const { return _counts.value(name); }
    // The first drag's start and the latest drag's drop, in percent.
    std::optional<int> dragFrom() const { return _dragFrom; }
    std::optional<int> dragTo() const { return _dragTo; }
    // Whether the session holds anything new for the report.
    bool changed() const { return _changed; }

private:
    void bump(const QString& name);

    Clock& _clock;
    int _tapCount = 0;
    bool _closed = false;
    bool _changed = false;
    QHash<QString, int> _counts;
    std::optional<qint64> _lastDragMs;
    std::optional<int> _dragFrom;
    std::optional<int> _dragTo;
};

}  // namespace orvelle
