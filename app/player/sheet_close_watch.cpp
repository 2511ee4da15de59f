/*
 * Works out how a sheet was closed and reports it once through `closed`. Filters on the
 * application and the window record Escape, presses and drags, while byButton and byApp let code
 * announce a close beforehand. When the enclosing dialog pops, routePopped turns the recorded
 * state into a reason. The recording must therefore happen before the pop, and a released pointer
 * is remembered until a frame has passed.
 */
#include "app/player/sheet_close_watch.h"

#include "app/core/app_dialog.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QPointerEvent>
#include <QQuickWindow>

namespace orvelle {

// The registry lets byApp reach the watches without knowing them; the constructor and destructor
// keep it free of dangling pointers.
QSet<SheetCloseWatch*>& SheetCloseWatch::live() {
    static QSet<SheetCloseWatch*> watches;
    return watches;
}

SheetCloseWatch::SheetCloseWatch(QQuickItem* parent) : QQuickItem(parent) {
    live().insert(this);
    // Every key-down of the application, wherever focus is (a popup's Escape
    // shortcut never reaches the window as a key press).
    QCoreApplication::instance()->installEventFilter(this);
}

// The application object may already be gone at shutdown, so it is checked before the filter is
// removed.
SheetCloseWatch::~SheetCloseWatch() {
    live().remove(this);
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
    if (_window)
        _window->removeEventFilter(this);
}

// Climbs from the item itself through its parents and marks the nearest watch, so with nested
// sheets the outer one is left unmarked.
void SheetCloseWatch::byButton(const QQuickItem* context) {
    for (const QQuickItem* at = context; at; at = at->parentItem()) {
        if (auto* watch = qobject_cast<SheetCloseWatch*>(const_cast<QQuickItem*>(at))) {
            watch->_button = true;
            return;
        }
    }
}

void SheetCloseWatch::byApp() {
    for (SheetCloseWatch* watch : std::as_const(live()))
        watch->_app = true;
}

// The order decides when several signs are present: an announced close outranks gestures, and a
// press outside the sheet outranks a drag. The pointer reasons need a pointer that is still
// remembered.
QString SheetCloseWatch::reason() const {
    if (_app)
        return QStringLiteral("other");
    if (_button)
        return QStringLiteral("button");
    if (_pointer && !_downInside)
        return QStringLiteral("scrim");
    if (_pointer && _drag > kDragThreshold)
        return QStringLiteral("drag");
    if (_back)
        return QStringLiteral("back");
    return QStringLiteral("other");
}

// A close with a result is an answer rather than a dismissal and is not reported.
void SheetCloseWatch::routePopped(bool hasResult) {
    if (hasResult || _reported)
        return;
    _reported = true;
    emit closed(reason());
}

void SheetCloseWatch::componentComplete() {
    QQuickItem::componentComplete();
    findDialog();
}

void SheetCloseWatch::itemChange(ItemChange change, const ItemChangeData& value) {
    QQuickItem::itemChange(change, value);
    if (change == ItemSceneChange) {
        // Pointer events are watched where they arrive: at the window.
        if (_window)
            _window->removeEventFilter(this);
        _window = value.window;
        if (_window)
            _window->installEventFilter(this);
        findDialog();
    } else if (change == ItemParentHasChanged) {
        findDialog();
    }
}

// Runs on completion and again when the parent or scene changes, since the dialog may not be
// reachable at first. The same dialog is not connected twice, which would deliver each pop twice.
void SheetCloseWatch::findDialog() {
    AppDialog* dialog = AppDialog::enclosing(this);
    if (!dialog || dialog == _dialog)
        return;
    if (_dialog)
        disconnect(_dialog, nullptr, this, nullptr);
    _dialog = dialog;
    connect(dialog, &AppDialog::popped, this, [this](bool hasResult) { routePopped(hasResult); });
}

const QQuickItem* SheetCloseWatch::sheetItem() const {
    QObject* popup = _dialog ? _dialog->popup() : nullptr;
    auto* content = popup ? popup->property("contentItem").value<QQuickItem*>() : nullptr;
    // The parent of the content item is taken because it also covers what surrounds the content;
    // without a dialog the watch itself is the measure.
    return content && content->parentItem() ? content->parentItem() : this;
}

bool SheetCloseWatch::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::ShortcutOverride:
    case QEvent::KeyPress:
        if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
            _back = true;
        break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
        // Only as the window receives them: items see the same events again.
        if (watched == _window)
            onPointerEvent(static_cast<QPointerEvent*>(event));
        break;
    default:
        break;
    }
    // Events are observed and never consumed, so the sheet's own handling goes on unchanged.
    return false;
}

void SheetCloseWatch::onPointerEvent(QPointerEvent* event) {
    if (event->type() == QEvent::TouchCancel) {
        _pointer.reset();
        return;
    }
    for (const QEventPoint& point : event->points()) {
        const QPointF at = point.scenePosition();
        switch (point.state()) {
        case QEventPoint::Pressed: {
            _pointer = point.id();
            _topY = at.y();
            _drag = 0;
            // The whole sheet counts as inside, its title row and close
            // button too, when the watch stands in a dialog's popup.
            const QQuickItem* sheet = sheetItem();
            const QRectF box = sheet->mapRectToScene(sheet->boundingRect());
            // The box is in scene coordinates like the point; an empty box counts as outside.
            _downInside = !box.isEmpty() && box.contains(at);
            break;
        }
        case QEventPoint::Updated:
            if (_pointer == point.id()) {
                if (at.y() < _topY)
                    _topY = at.y();
                // Measured from the highest point reached, not from the press: down at 100, up to
                // 80, then down to 130 gives a drag of 50.
                _drag = at.y() - _topY;
            }
            break;
        case QEventPoint::Released:
            if (_pointer == point.id())
                releaseAfterFrame(point.id());
            break;
        default:
            break;
        }
    }
}

// Keeps the pointer for one more frame, so that a close triggered by the release itself can still
// be put down to it.
void SheetCloseWatch::releaseAfterFrame(int pointerId) {
    if (!_window) {
        _pointer.reset();
        return;
    }
    QPointer<SheetCloseWatch> self(this);
    connect(
        _window, &QQuickWindow::frameSwapped, this,
        [self, pointerId] {
            // Another pointer may have been pressed in the meantime; its state must not be
            // cleared.
            if (self && self->_pointer == pointerId)
                self->_pointer.reset();
        },
        Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
    // Requests a frame, as an idle window might not swap one and the pointer would stay
    // remembered.
    _window->update();
}

}  // namespace orvelle
