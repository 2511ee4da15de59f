#pragma once
// Wraps the content of a modal sheet and, when the sheet is dismissed
// without a result, tells its owner how: "button" (a close button),
// "scrim" (a press outside the sheet, on the dimmed barrier), "drag" (the
// sheet dragged down), "back" (Escape) or "other" (the app closed it, or
// anything else). A dismissal that carries a result (the user chose
// something) reports nothing.
//
// QML, inside a dialog shown through showAppDialog:
//     SheetCloseWatch {
//         implicitWidth: content.implicitWidth; implicitHeight: content.implicitHeight
//         onClosed: (reason) => owner.sheetClosed(reason)
//         ColumnLayout { id: content; ... }
//     }
// The watch finds the dialog it stands in by itself. A sheet shown some other
// way calls routePopped() when it closes.
//
// It sees every pointer event of its window (to know where the last press
// went down and how far it moved) and every key-down of the application (to
// know whether Escape was pressed); it handles none of them. A released
// pointer still counts until the next frame is drawn, so a dismissal that
// this very release causes still sees it.

#include <QPointer>
#include <QQuickItem>
#include <QSet>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace orvelle {

class AppDialog;

class SheetCloseWatch : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT

public:
    // A tracked pointer that moved this far below its highest point dragged the sheet.
    static constexpr double kDragThreshold = 18;

    explicit SheetCloseWatch(QQuickItem* parent = nullptr);
    ~SheetCloseWatch() override;

    // Marks the watch enclosing `context` (the nearest above it): the sheet is
    // being closed by a close button. Nothing without a watch above it.
    static void byButton(const QQuickItem* context);
    // Marks every live watch: the app is closing the sheets (for instance for
    // a required update), whatever the user did before.
    static void byApp();
    // The QML form of byButton for a close button inside this watch.
    Q_INVOKABLE void closingByButton() { _button = true; }

    // The sheet's route was popped; with no result, `closed` reports the reason.
    void routePopped(bool hasResult);

    // The reason a dismissal now would report.
    QString reason() const;

signals:
    void closed(const QString& reason);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    void componentComplete() override;

private:
    void findDialog();
    // The item a press must land in to be inside the sheet.
    const QQuickItem* sheetItem() const;
    void onPointerEvent(QPointerEvent* event);
    void releaseAfterFrame(int pointerId);

    static QSet<SheetCloseWatch*>& live();

    bool _button = false;
    bool _back = false;
    bool _app = false;
    std::optional<int> _pointer;
    bool _downInside = false;
    double _topY = 0;
    double _drag = 0;
    bool _reported = false;
    QPointer<AppDialog> _dialog;
    QPointer<QQuickWindow> _window;
};

}  // namespace orvelle
