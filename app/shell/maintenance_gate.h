#pragma once
// The maintenance gate: stands around every page of the root view and shows
// one dialog for each new maintenance notice of the process (each expected
// end once per gate), one dialog at a time. A notice that arrives while a
// dialog is open is shown after it closes.
//
// QML (the root view):
//     MaintenanceGate {
//         anchors.fill: parent
//         Loader { ... the page ... }
//     }
//
// The dialog's texts are fixed Chinese and English texts, chosen by whether
// the UI locale code begins with "zh"; they are not looked up in the UI text
// table.

#include "app/core/base/task_scope.h"
#include "ov_protocol/request_errors.h"

#include <QtQml/qqmlregistration.h>
#include <QDateTime>
#include <QMetaObject>
#include <QQuickItem>
#include <QSet>
#include <QString>

#include <qcorotask.h>

namespace orvelle {

// The dialog's title for a UI locale code.
QString maintenanceTitle(const QString& uiLocale);
// The dialog's body: the rows that apply, joined by blank lines. "Passed":
// the notice has an eta that is not after `now`.
QString maintenanceText(const MaintenanceInfo& notice, const QString& uiLocale, const QDateTime& now);
// The same for the current UI locale and time.
QString maintenanceText(const MaintenanceInfo& notice);
// What the gate shows once: the eta as ISO-8601 text, or "unknown".
QString maintenanceNoticeKey(const MaintenanceInfo& notice);

class MaintenanceGate : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit MaintenanceGate(QQuickItem* parent = nullptr);
    ~MaintenanceGate() override;

    // A maintenance dialog of this gate is open.
    bool showing() const { return _showing; }
    // The keys of the notices this gate has shown.
    const QSet<QString>& shownKeys() const { return _shownKeys; }

protected:
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    // Looks at the notice after the next frame.
    void _notice();
    void _waitForFrame(QQuickWindow* window);
    void _afterFrame();
    QCoro::Task<> _show(MaintenanceInfo notice);

    bool _showing = false;
    QSet<QString> _shownKeys;
    bool _framePending = false;
    QMetaObject::Connection _frame;
    // Last, so its work is cancelled before anything it uses goes.
    TaskScope _tasks{QStringLiteral("maintenance gate")};
};

}  // namespace orvelle
