/*
 * Shows a maintenance dialog once per expected return time, after the window has presented a
 * frame. A change of the notice sets `_framePending`, `_waitForFrame` connects to the window's
 * next frame, and `_afterFrame` decides whether the current notice gets a dialog. `_showing` keeps
 * a second dialog from opening over the first, and closing a dialog starts the round again. The
 * free functions make the title, text and key, in Chinese for locales that start with "zh" and in
 * English for the others.
 */
#include "app/shell/maintenance_gate.h"

#include "app/core/app_dialog.h"
#include "app/core/base/async.h"
#include "app/core/base/clock.h"
#include "app/core/i18n/ui_locale.h"
#include "ov_protocol/maintenance_watch.h"

#include <QCoreApplication>
#include <QPointer>
#include <QQuickWindow>
#include <QStringList>
#include <QTimeZone>

namespace orvelle {

namespace {

bool chinese(const QString& uiLocale) {
    return uiLocale.startsWith(QLatin1String("zh"));
}

// Pads to two places with zeros: 5 becomes "05" and 14 stays "14".
QString twoDigits(int value) {
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

// "2026年3月5日 14:30 UTC" or "Mar 5, 2026 at 14:30 UTC", from the UTC fields.
QString etaText(const QDateTime& eta, bool zh) {
    // Converted before the fields are read, as the date can shift too: 02:00 on 6 March at UTC+8
    // is 18:00 on 5 March in UTC.
    const QDateTime utc = eta.toUTC();
    const QDate date = utc.date();
    const QTime time = utc.time();
    const QString clock =
        twoDigits(time.hour()) + QLatin1Char(':') + twoDigits(time.minute()) + QStringLiteral(" UTC");
    if (zh)
        return QStringLiteral("%1年%2月%3日 ").arg(date.year()).arg(date.month()).arg(date.day()) + clock;
    // A fixed table keeps the month names English whatever the system locale is. Months count from
    // 1, hence the subtraction below, and `eta` has to be a valid date.
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return QStringLiteral("%1 %2, %3 at ")
               .arg(QLatin1String(months[date.month() - 1]))
               .arg(date.day())
               .arg(date.year()) +
           clock;
}

// The toolkit's own label of a close button.
QString closeLabel() {
    return QCoreApplication::translate("QPlatformTheme", "Close");
}

}  // namespace

QString maintenanceTitle(const QString& uiLocale) {
    return chinese(uiLocale) ? QStringLiteral("维护中") : QStringLiteral("Maintenance in progress");
}

QString maintenanceText(const MaintenanceInfo& notice, const QString& uiLocale, const QDateTime& now) {
    const bool zh = chinese(uiLocale);
    // The expected minute itself counts as passed: with 14:30 given, the text says "Expected back"
    // at 14:29 and "Previously expected back" from 14:30 on. A notice without a time is never
    // passed and gets no date row.
    const bool passed = notice.eta && *notice.eta <= now;
    QStringList rows;
    if (passed)
        rows << (zh ? QStringLiteral("维护仍在继续。") : QStringLiteral("Maintenance is continuing."));
    rows << (zh ? QStringLiteral("翻译与账户服务暂时不可用。")
                : QStringLiteral("Translation and account services are temporarily unavailable."));
    if (notice.eta) {
        const QString date = etaText(*notice.eta, zh);
        if (zh)
            rows << (passed ? QStringLiteral("原预计恢复") : QStringLiteral("预计恢复")) +
                        QStringLiteral("：") + date;
        else
            rows << (passed ? QStringLiteral("Previously expected back") : QStringLiteral("Expected back")) +
                        QLatin1Char(' ') + date + QLatin1Char('.');
    }
    rows << (zh ? QStringLiteral("请稍后重试。") : QStringLiteral("Please try again later."));
    return rows.join(QStringLiteral("\n\n"));
}

QString maintenanceText(const MaintenanceInfo& notice) {
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(Clock::system().nowMs(), QTimeZone::utc());
    return maintenanceText(notice, currentUiLocale(), now);
}

QString maintenanceNoticeKey(const MaintenanceInfo& notice) {
    // Taken in UTC so that one instant written in two time zones gives one key. Notices without a
    // time share a single key, so a gate shows only the first of them.
    return notice.eta ? notice.eta->toUTC().toString(Qt::ISODateWithMs) : QStringLiteral("unknown");
}

MaintenanceGate::MaintenanceGate(QQuickItem* parent) : QQuickItem(parent) {
    // Listens for as long as the gate lives, and looks once at what is there.
    connect(&maintenanceNotice(), &MaintenanceNotice::changed, this, &MaintenanceGate::_notice);
    _notice();
}

MaintenanceGate::~MaintenanceGate() = default;

void MaintenanceGate::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickItem::itemChange(change, value);
    if (change != ItemSceneChange)
        return;
    // A frame awaited in another window will not come for this gate.
    disconnect(_frame);
    _frame = {};
    // A pending look moves to the new window. On leaving a scene the window is null and nothing is
    // connected, but `_framePending` stays set for the next one.
    _waitForFrame(value.window);
}

void MaintenanceGate::_notice() {
    // The notice itself is read only after the frame, so several changes before it end in one look
    // at the latest value.
    _framePending = true;
    _waitForFrame(window());
}

void MaintenanceGate::_waitForFrame(QQuickWindow* target) {
    // Without a window there is no frame to wait for: the gate's arrival in
    // one asks again.
    if (!_framePending || _frame || !target)
        return;
    // Queued because frameSwapped can be emitted on the render thread, while the dialog must be
    // made on the gate's own thread.
    _frame = connect(target, &QQuickWindow::frameSwapped, this, &MaintenanceGate::_afterFrame,
                     Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
    // An idle window draws nothing, so without this request the awaited frame might never come.
    target->update();
}

void MaintenanceGate::_afterFrame() {
    _frame = {};
    // A call already queued still arrives after its connection is gone and may find the look
    // already done.
    if (!_framePending)
        return;
    _framePending = false;
    if (_showing)
        return;
    const std::optional<MaintenanceInfo>& notice = maintenanceNotice().value();
    if (!notice || !window())
        return;  // the next notice looks again
    const QString key = maintenanceNoticeKey(*notice);
    if (_shownKeys.contains(key))
        return;
    // Recorded before the dialog opens, so the look that follows its closing does not show the
    // same notice again.
    _shownKeys.insert(key);
    _showing = true;
    _tasks.start(_show(*notice), "maintenance gate");
}

QCoro::Task<> MaintenanceGate::_show(MaintenanceInfo notice) {
    QPointer<MaintenanceGate> self(this);
    const QString close = closeLabel();
    AppDialogBuilder builder = appAlertDialog(maintenanceTitle(currentUiLocale()), maintenanceText(notice),
                                              [close](AppDialog& d) -> QList<AppDialogAction*> {
                                                  // The action keeps a guarded pointer because it is
                                                  // stored beyond this call and must not touch a
                                                  // dialog that is gone.
                                                  QPointer<AppDialog> dialog(&d);
                                                  return {new AppDialogAction(close, [dialog] {
                                                      if (dialog)
                                                          dialog->dismiss();
                                                  })};
                                              });
    QQuickItem* context = this;
    QCoro::Task<std::optional<QVariant>> closed = showAppDialog(context, builder);
    co_await std::move(closed);
    // The dialog belongs to the root: when the root went away with it open,
    // nothing of the gate is left to touch.
    if (!self)
        co_return;
    _showing = false;
    // A notice with another expected time that came while the dialog was open was turned away by
    // `_showing`; this look brings it up.
    _notice();
}

}  // namespace orvelle
