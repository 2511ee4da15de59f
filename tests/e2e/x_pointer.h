#pragma once
// Real input through the X server for end-to-end tests: xdotool run while
// the event loop goes on, so the window sees what it sends as it happens.

#include <QDebug>
#include <QPointF>
#include <QProcess>
#include <QQuickItem>
#include <QStringList>
#include <QTest>

namespace orvelle::test {

// Runs xdotool with `args`; false when it failed or did not end in 20 s.
inline bool xdo(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral("xdotool"), args);
    if (!p.waitForStarted(5000))
        return false;
    const bool done = QTest::qWaitFor([&p] { return p.state() == QProcess::NotRunning; }, 20'000);
    if (!done || p.exitCode() != 0)
        qWarning().noquote() << "xdotool" << args.join(u' ') << p.readAllStandardError();
    QTest::qWait(80);
    return done && p.exitCode() == 0;
}

// Moves the real pointer to `at` in `item`'s coordinates, by default its middle.
inline bool pointAt(const QQuickItem* item, QPointF at = {-1, -1}) {
    if (!item)
        return false;
    if (at.x() < 0)
        at = QPointF(item->width() / 2, item->height() / 2);
    const QPoint global = item->mapToGlobal(at).toPoint();
    return xdo({QStringLiteral("mousemove"), QString::number(global.x()), QString::number(global.y())});
}

}  // namespace orvelle::test
