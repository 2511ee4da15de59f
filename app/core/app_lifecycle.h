#pragma once
// The application's lifecycle as one stream of states: in front and active
// (resumed), shown but not active (inactive), main window minimised or not
// visible (hidden) and quitting (detached). Observers that pause, resume or
// flush work follow this one source instead of reading Qt's signals each on
// their own. Losing focus alone is not the background.
//
//   AppLifecycle lifecycle;
//   lifecycle.watch(window);            // or report(...) from a test
//   connect(&lifecycle, &AppLifecycle::changed, observer, ...);

#include <QObject>
#include <QPointer>
#include <QString>

class QWindow;

namespace orvelle {

enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };

// "resumed", "inactive", "hidden", "paused", "detached"
QString appLifecycleStateName(AppLifecycleState state);

class AppLifecycle : public QObject {
    Q_OBJECT
public:
    explicit AppLifecycle(QObject* parent = nullptr);

    AppLifecycleState state() const { return _state; }

    // Follows the application's state, `window`'s visibility and quitting.
    void watch(QWindow* window);
    // Moves to `state`; observers hear only real changes.
    void report(AppLifecycleState state);

signals:
    void changed(AppLifecycleState state);

private:
    void _recompute();

    AppLifecycleState _state = AppLifecycleState::resumed;
    QPointer<QWindow> _window;
    bool _quitting = false;
};

}  // namespace orvelle
