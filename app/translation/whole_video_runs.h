#pragma once
// The application's registry of whole-video runs. A run outlives the player
// screen that started it: screens attach to it by key and detach, the
// registry tells them whether it is running, removes runs nobody needs any
// more (a web-page run that lost its last screen, the oldest idle runs beyond
// eight), keeps a progress report open at the background host while any run
// loops and sends a result when a run ends while the application is in the
// background. A run's preparer is disposed exactly when the run is removed.
//
//   WholeVideoRuns runs(host);
//   runs.add(WholeVideoRun(key, WholeVideoWork::of(std::move(preparer)), web, group, material, title));
//   runs.attach(key, view, onRunning, onRemoved);
//   ... runs.detach(key, view);
//
// Everything runs on the UI thread.

#include "app/core/app_lifecycle.h"
#include "app/core/base/task_scope.h"
#include "app/core/base/whole_video_progress.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace orvelle {

class DesktopBackgroundHost;
class WholeVideoPreparer;

// What the registry drives of a run: the preparer itself in the program, a
// scripted stand-in in tests.
class WholeVideoWork {
public:
    virtual ~WholeVideoWork() = default;
    virtual WholeVideoState state() const = 0;
    virtual bool looping() const = 0;
    virtual bool pausing() const = 0;
    virtual double fraction() const = 0;
    virtual WholeVideoProgress progress() const = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual void dispose() = 0;
    // Called after every change; none stops listening.
    virtual void listen(std::function<void()> onChanged) = 0;
    // The preparer behind it, none for a stand-in.
    virtual WholeVideoPreparer* preparer() { return nullptr; }

    static std::unique_ptr<WholeVideoWork> of(std::unique_ptr<WholeVideoPreparer> preparer);
};

// "asr" or "track", media id, target, source ("" when absent), then the
// media address when given, joined with "|".
QString wholeVideoKey(const std::optional<QString>& mediaAddress, const QString& route, const QString& mediaId,
                      const std::optional<QString>& sourceLanguage, const QString& targetLanguage);

class WholeVideoRun {
public:
    using Running = std::function<void(bool running)>;
    using Removed = std::function<void()>;
    struct Attachment {
        const void* view = nullptr;
        Running running;
        Removed removed;
    };

    WholeVideoRun(QString key, std::unique_ptr<WholeVideoWork> preparer, bool web, QString routeGroup,
                  QString routeMaterial, QString title);

    QString key;
    std::unique_ptr<WholeVideoWork> preparer;
    QString title;
    bool web = false;
    QString routeGroup;
    QString routeMaterial;
    std::vector<Attachment> attachments;  // insertion order
    bool autoPaused = false;
    std::optional<WholeVideoState> lastState;
};

class WholeVideoRuns : public QObject {
    Q_OBJECT
public:
    static constexpr int kIdleLimit = 8;

    explicit WholeVideoRuns(DesktopBackgroundHost& host, QObject* parent = nullptr);
    ~WholeVideoRuns() override;

    WholeVideoRun& add(WholeVideoRun run);
    WholeVideoRun* attach(const QString& key, const void* view, WholeVideoRun::Running running,
                          WholeVideoRun::Removed removed);
    void detach(const QString& key, const void* view);
    void remove(const QString& key);
    // Removes every run, oldest first, over a copy of the keys.
    void removeAll();
    // Oldest first. Callers that remove while iterating copy the keys first.
    const std::vector<std::unique_ptr<WholeVideoRun>>& runs() const { return _runs; }
    std::vector<QString> keys() const;
    WholeVideoRun* operator[](const QString& key) const;
    void pauseAll();
    void stopConflictingRoute(const QString& routeGroup, const QString& routeMaterial);
    void didChangeAppLifecycleState(AppLifecycleState state) { lifecycle(state); }
    void lifecycle(AppLifecycleState state);
    // Follows `source` from now on.
    void observe(AppLifecycle& source);

    bool foreground() const { return _foreground; }
    bool progressShown() const { return _progressShown; }
    bool expired() const { return _expired; }
    // The progress notices on their way to the host.
    TaskScope& tasks() { return _tasks; }

signals:
    // A run was added or removed, or a run's preparer changed.
    void changed();

private:
    void _sync();
    void _prune();
    void _autoPause();
    void _onExpired();
    void _sendProgress(const QString& title, std::optional<QString> action, int percent, const QString& notice,
                       bool shownBefore);

    DesktopBackgroundHost& _host;
    std::vector<std::unique_ptr<WholeVideoRun>> _runs;
    bool _foreground = true;
    bool _progressShown = false;
    bool _expired = false;
    bool _pruneScheduled = false;
    std::optional<QString> _lastProgress;
    TaskScope _tasks{QStringLiteral("whole video runs")};
};

}  // namespace orvelle
