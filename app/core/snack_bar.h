#pragma once
// The snack bar of a window: one short message at a time at the bottom of the
// window, with an optional action, closing by itself after its own duration.
// The view that draws it places it in its window, and from then on any view
// of that window reaches it:
//
//     if (SnackBar* bar = SnackBar::of(item)) {
//         bar->hide();
//         bar->show(text, 8s, SnackBar::Action{label, [] { ... }});
//     }
//
// QML (the view that draws it):
//     Component.onCompleted: bar.placeIn(view)

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <functional>
#include <optional>

class QQuickItem;
class QQuickWindow;

namespace orvelle {

class SnackBar : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the view that draws it")
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(QString actionLabel READ actionLabel NOTIFY changed)
    Q_PROPERTY(int durationMs READ durationMs NOTIFY changed)

public:
    // A snack shows this long unless it says otherwise.
    static constexpr std::chrono::milliseconds kDefaultDuration{4000};

    struct Action {
        QString label;
        std::function<void()> onPressed;
    };

    explicit SnackBar(QObject* parent = nullptr);
    ~SnackBar() override;

    // The bar placed in `item`'s window; none outside a window or when no
    // view there draws one.
    static SnackBar* of(const QQuickItem* item);
    static SnackBar* of(QQuickWindow* window);

    // Replaces whatever is shown.
    void show(const QString& text, std::chrono::milliseconds duration = kDefaultDuration,
              std::optional<Action> action = std::nullopt);
    // Closes the current snack, if any.
    Q_INVOKABLE void hide();
    // The action's button: runs the action once and closes the snack.
    Q_INVOKABLE void pressAction();
    // `view` draws this bar: the bar of its window (and of any window it moves to).
    Q_INVOKABLE void placeIn(QQuickItem* view);

    QString text() const { return _text; }
    QString actionLabel() const { return _action ? _action->label : QString(); }
    int durationMs() const { return int(_duration.count()); }
    bool showing() const { return !_text.isEmpty(); }

signals:
    void changed();

private:
    void _register(QQuickWindow* window);

    QString _text;
    std::optional<Action> _action;
    std::chrono::milliseconds _duration = kDefaultDuration;
    QTimer _timer;
    QPointer<QQuickItem> _view;
    QPointer<QQuickWindow> _window;
};

}  // namespace orvelle
