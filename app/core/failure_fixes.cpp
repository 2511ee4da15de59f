/*
 * Matches reported failures to fixes through the injected lookup and keeps a match pending until
 * the player takes it. There is a single pending slot, overwritten by a newer match, while the
 * keys of shown fixes accumulate for the life of the object and filter later reports.
 */
#include "app/core/failure_fixes.h"

#include "app/core/base/clock.h"

#include <QStringList>

#include <utility>

namespace orvelle {

namespace {

// Codes, reasons and versions are delivered as restricted patterns, so no
// delivered text is ever a lone NUL.
QString keyPart(const std::optional<QString>& value) {
    return value ? *value : QString(QChar(0));
}

}  // namespace

// Only a reference is kept, so a clock passed in must outlive this object.
FailureFixes::FailureFixes(const Clock* clock, QObject* parent)
    : QObject(parent), _clock(clock ? *clock : Clock::system()) {}

QString FailureFixes::key(const UpdateFix& fix) {
    return QStringList{fix.code, keyPart(fix.source), keyPart(fix.reason), fix.fixedIn}.join(QLatin1Char('|'));
}

void FailureFixes::failed(bool window, const QString& code, const std::optional<QString>& source,
                          const std::optional<QString>& reason) {
    if (!_lookup)
        return;
    std::optional<UpdateFix> fix = _lookup(code, source, reason);
    if (!fix || _shownKeys.contains(key(*fix)))
        return;
    _pending = PendingFix{std::move(*fix), window, source, _clock.monotonicMs()};
    emit changed();
}

std::optional<PendingFix> FailureFixes::take(const QSet<QString>& sources, bool window) {
    if (!_pending || _pending->window != window || !_pending->source || !sources.contains(*_pending->source))
        return std::nullopt;
    if (_clock.monotonicMs() - _pending->atMs > kTakeWindowMs)
        return std::nullopt;
    // Empties the slot while handing the value out; a plain move would leave the optional engaged.
    return std::exchange(_pending, std::nullopt);
}

void FailureFixes::shown(const UpdateFix& fix) {
    _shownKeys.insert(key(fix));
}

}  // namespace orvelle
