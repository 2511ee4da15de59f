#pragma once
// The player screen's side of whole-video preparation: the run of the open
// media in the application's registry (WholeVideoRuns), which the screen
// attaches to by key, starts or resumes from the playhead's window, pauses
// through the run menu and detaches from when it goes. The registry owns the
// run; the screen only listens to it and asks it to stop when its key no
// longer matches what the screen translates.
//
// Every answer of a sheet is checked against what it was asked about: a
// confirmation counts only while the start generation, the media id, the
// language pair and the sign-in are unchanged; a menu action only while the
// same run still offers it.

#include "app/core/base/whole_video_progress.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <qcorotask.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QQuickItem;

namespace orvelle {

class AppDialog;
class PlayerScreen;
class WholeVideoPreparer;
class WholeVideoRun;
class WholeVideoRuns;
class WholeVideoWork;

// ---------------------------------------------------------------- rules

enum class WholeVideoMenuAction { pause, resume };
// "WholeVideoMenuAction.pause", "WholeVideoMenuAction.resume"
QString wholeVideoMenuActionName(WholeVideoMenuAction action);
// What the run menu offers: a running run can be paused unless a pause is
// already under way; a paused or stopped one resumed; a done one nothing.
std::vector<WholeVideoMenuAction> wholeVideoMenuActions(WholeVideoState state, bool pausing);
std::vector<WholeVideoMenuAction> wholeVideoMenuActions(const WholeVideoWork& run);

// The key of the screen's run: the route ("track" when a subtitle track is
// translated, else "asr"), the media id, the target and source languages and,
// for a page source only, the media's address.
QString playerWholeVideoKey(bool track, const QString& mediaId, const QString& targetLanguage,
                            const std::optional<QString>& sourceLanguage,
                            const std::optional<QString>& pageLocation);

// A duration a run can be made for: a number above 0 and at most 10^15 s.
bool wholeVideoDurationUsable(double seconds);
// The window a run starts from: the one holding the play position.
std::int64_t wholeVideoStartWindow(double position, double duration);
// The run menu's lead line for `leadSeconds` of ready material, rounded to
// the nearest second.
QString wholeVideoLeadText(double leadSeconds);
// A run's windows still to retry after it finished; 0 for a stand-in.
int wholeVideoRetryableGaps(WholeVideoWork& run);

// ---------------------------------------------------------------- sheets

// The confirmation before a run: the hint, the desktop line and two buttons.
class WholeVideoConfirmSheet : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by showWholeVideoConfirm")
    Q_PROPERTY(QString hint READ hint CONSTANT)
    Q_PROPERTY(QString desktopLine READ desktopLine CONSTANT)
    Q_PROPERTY(QString cancelLabel READ cancelLabel CONSTANT)
    Q_PROPERTY(QString startLabel READ startLabel CONSTANT)

public:
    explicit WholeVideoConfirmSheet(AppDialog* dialog, QObject* parent = nullptr);
    QString hint() const;
    QString desktopLine() const;
    // The platform's own Cancel text in the UI language.
    QString cancelLabel() const;
    QString startLabel() const;
    Q_INVOKABLE void cancel();
    Q_INVOKABLE void start();

private:
    QPointer<AppDialog> _dialog;
};

// The run menu: the run's row text and lead, then one row per action it
// offers now; rebuilt whenever the run changes.
class WholeVideoMenuSheet : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by showWholeVideoMenu")
    Q_PROPERTY(QString text READ text NOTIFY changed)
    // Maps with "label" and "icon" ("pause" or "play").
    Q_PROPERTY(QVariantList actions READ actionsValue NOTIFY changed)

public:
    // `run` is read while it lives; `subscribe` hands over the notification.
    WholeVideoMenuSheet(std::function<WholeVideoWork*()> run, QString leadText, AppDialog* dialog,
                        QObject* parent = nullptr);
    QString text() const;
    std::vector<WholeVideoMenuAction> actions() const;
    QVariantList actionsValue() const;
    // The row `index` closes the sheet with its action.
    Q_INVOKABLE void choose(int index);

signals:
    void changed();

private:
    std::function<WholeVideoWork*()> _run;
    QString _leadText;
    QPointer<AppDialog> _dialog;
};

// Shows the confirmation; true for "start", false for anything else.
QCoro::Task<bool> showWholeVideoConfirm(QQuickItem* context);
// Shows the run menu; the chosen action, or none. `notifier` (a preparer,
// none for a stand-in) rebuilds it on every change.
QCoro::Task<std::optional<WholeVideoMenuAction>> showWholeVideoMenu(QQuickItem* context,
                                                                    std::function<WholeVideoWork*()> run,
                                                                    QObject* notifier, QString leadText);
// Asks whether to leave a page video whose run is working: true leaves.
QCoro::Task<bool> confirmLeaveWholeVideo(QQuickItem* context, int percent);

// ---------------------------------------------------------------- the screen's run

class PlayerWholeVideo : public QObject {
    Q_OBJECT

public:
    // `onRunning` is the shell's callback for whether the attached run is
    // running (it marks the tab); none: nobody is told.
    PlayerWholeVideo(PlayerScreen& screen, std::function<void(bool running)> onRunning, QObject* parent = nullptr);
    ~PlayerWholeVideo() override;

    // The key the screen's run has now; none before the media id is known.
    std::optional<QString> currentKey() const;
    // The attached run, its preparer (none for a stand-in) and key.
    WholeVideoWork* run() const;
    WholeVideoPreparer* preparer() const;
    const std::optional<QString>& key() const { return _key; }

    // Attaches to the registry's run of the current key; a run of another key
    // is stopped and removed first.
    void attach();
    // Detaches and removes the attached run (which stops it).
    void drop();
    // The registry removed the run: the screen is detached.
    void onRemoved();
    // The screen goes: stops listening and detaches; the run goes on.
    void detach();
    // A user seek: the attached run takes the windows from there next.
    void refocus(double target);

    // The start generation: every translation start or stop and every new
    // confirmation advances it and so voids a pending answer.
    int startGeneration() const { return _startGeneration ? _startGeneration() : _ownGeneration; }
    void advanceStartGeneration();
    // Hands the generation over to the screen's own counter.
    void useStartGeneration(std::function<int()> read, std::function<void()> advance);

    QCoro::Task<> confirm();
    QCoro::Task<> runWholeVideo();
    QCoro::Task<> openMenu();

    // The status line's lead: whole seconds of ready material from the
    // playhead. `ready` asks the screen.
    double lead(double position) const;

signals:
    // The attachment or the attached run changed: the screen redraws what
    // follows the run.
    void changed();

private:
    void _listen(WholeVideoRun* run);
    bool _mounted() const;
    WholeVideoRuns* _runs() const;

    PlayerScreen& _screen;
    std::function<void(bool)> _onRunning;
    std::optional<QString> _key;
    QPointer<WholeVideoPreparer> _preparer;
    QMetaObject::Connection _listener;
    int _ownGeneration = 0;
    std::function<int()> _startGeneration;
    std::function<void()> _advanceGeneration;
};

}  // namespace orvelle
