#pragma once
// The library page: a sidebar (open button, the library and tasks sections,
// the account and settings entries) and one of two sections: the recently
// watched local files as cards under a drop banner (an empty drop zone when
// there are none), or the whole-video runs of local files. The page's state
// and every decision live here; DesktopLibraryView.qml draws it.

#include "app/auth/login_types.h"
#include "app/core/base/task_scope.h"
#include "app/core/base/whole_video_progress.h"
#include "app/core/store/library.h"
#include "app/shell/open_dialog.h"

#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>
#include <qcorotask.h>

#include <functional>
#include <optional>

class QQuickItem;

namespace orvelle {

class ScreenServices;
class WholeVideoRuns;
class AppSettings;

// A snack bar on screen that its owner may close.
struct SnackOffer {
    std::function<void()> close;
};

// The offer to put a shortcut on the desktop. This desktop has nothing to
// offer: it completes at once with none.
QCoro::Task<std::optional<SnackOffer>> offerDesktopShortcut(AppSettings& settings, double sidebarWidth);

// The account entry's and the menu's way to the account: sign-in when nobody
// is signed in, else the account page; dialogs open over `context`.
// Completes with the sign-in's outcome, or nothing when the account page opened.
QCoro::Task<std::optional<LoginOutcome>> openDesktopAccount(QQuickItem* context, ScreenServices& services);

// One whole-video run of a local file as the tasks section lists it.
struct LibraryTaskRun {
    QString title;
    WholeVideoProgress progress;
    std::function<void()> pause;
    std::function<void()> resume;
};
// The local runs of the run list, in its order.
using LibraryTaskRuns = std::function<QList<LibraryTaskRun>()>;
// The runs of local files in `registry`, read afresh at each call.
LibraryTaskRuns localTaskRuns(WholeVideoRuns& registry);

// The cards of the library section: the first 24 local items, newest first.
class LibraryCardsModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int kMaxCards = 24;
    enum Role { KeyRole = Qt::UserRole + 1, TitleRole, DetailRole, ProgressRole, ShowProgressRole };

    using QAbstractListModel::QAbstractListModel;

    void setItems(QList<LibraryItem> items);
    const QList<LibraryItem>& items() const { return _items; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The card's second line: the folder's name and, with a known duration,
    // "position / duration", the parts that are not empty joined with " · ".
    static QString detailLine(const LibraryItem& item);

private:
    QList<LibraryItem> _items;
};

// The runs of the tasks section.
class LibraryTasksModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { TitleRole = Qt::UserRole + 1, ProgressRole, StatusRole, ActionRole };

    using QAbstractListModel::QAbstractListModel;

    void setRuns(QList<LibraryTaskRun> runs);
    const QList<LibraryTaskRun>& runs() const { return _runs; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Prepared windows over the media's window count; 0 without windows.
    static double share(const WholeVideoProgress& progress);
    static QString statusLine(const WholeVideoProgress& progress);
    // "pause" for a running run whose pause is not pending, "resume" for a
    // paused run, else the empty text.
    static QString action(const WholeVideoProgress& progress);

private:
    QList<LibraryTaskRun> _runs;
};

class DesktopLibrary : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the desktop shell")

    // Inputs from the view: the page's size and the title-bar inset.
    Q_PROPERTY(double availableWidth READ availableWidth WRITE setAvailableWidth NOTIFY layoutChanged)
    Q_PROPERTY(double sectionHeight READ sectionHeight WRITE setSectionHeight NOTIFY layoutChanged)
    Q_PROPERTY(double topInset READ topInset WRITE setTopInset NOTIFY layoutChanged)
    // Layout.
    Q_PROPERTY(bool compact READ compact NOTIFY layoutChanged)
    Q_PROPERTY(double sidebarWidth READ sidebarWidth NOTIFY layoutChanged)
    Q_PROPERTY(double sidebarTop READ sidebarTop NOTIFY layoutChanged)
    Q_PROPERTY(double margin READ margin NOTIFY layoutChanged)
    Q_PROPERTY(double dropZoneMinHeight READ dropZoneMinHeight NOTIFY layoutChanged)
    // Sections.
    Q_PROPERTY(QString section READ section NOTIFY sectionChanged)
    Q_PROPERTY(QAbstractItemModel* cards READ cards CONSTANT)
    Q_PROPERTY(bool empty READ empty NOTIFY cardsChanged)
    Q_PROPERTY(QAbstractItemModel* tasks READ tasks CONSTANT)
    Q_PROPERTY(int runningCount READ runningCount NOTIFY rebuilt)
    Q_PROPERTY(bool picking READ picking NOTIFY pickingChanged)
    // The account entry: "signIn", "cancelSignIn" or "account", and its label.
    Q_PROPERTY(QString accountState READ accountState NOTIFY accountChanged)
    Q_PROPERTY(QString accountLabel READ accountLabel NOTIFY accountChanged)
    Q_PROPERTY(bool settingsMarked READ settingsMarked NOTIFY settingsChanged)

public:
    using OpenCallback = std::function<void(const QString& path, const QString& via)>;

    static constexpr double kCompactBelow = 760;

    // `snack` shows a snack bar through the shell's host.
    DesktopLibrary(ScreenServices& services, OpenCallback onOpen, FilePicker picker,
                   std::function<void(const QString&)> snack, QObject* parent = nullptr);
    ~DesktopLibrary() override;

    double availableWidth() const { return _width; }
    void setAvailableWidth(double width);
    double sectionHeight() const { return _sectionHeight; }
    void setSectionHeight(double height);
    double topInset() const { return _topInset; }
    void setTopInset(double inset);

    bool compact() const { return _width < kCompactBelow; }
    double sidebarWidth() const;
    double sidebarTop() const { return _topInset + (compact() ? 12 : 18); }
    double margin() const { return compact() ? 16 : 28; }
    double dropZoneMinHeight() const;

    QString section() const { return _section; }
    Q_INVOKABLE void showSection(const QString& section);

    LibraryCardsModel* cards() { return &_cards; }
    bool empty() const { return _cards.rowCount() == 0; }
    LibraryTasksModel* tasks() { return &_tasks; }
    int runningCount() const;
    // How often the page has been rebuilt by its refresh.
    int rebuilds() const { return _rebuilds; }
    QTimer& refreshTimer() { return _refresh; }
    void setTaskRuns(LibraryTaskRuns runs);

    bool picking() const { return _picking; }
    // The page's pick action: one Open dialog at a time.
    Q_INVOKABLE void pick();

    Q_INVOKABLE void openItem(const QString& key);
    Q_INVOKABLE void removeItem(const QString& key);
    Q_INVOKABLE void pauseRun(int row);
    Q_INVOKABLE void resumeRun(int row);

    QString accountState() const;
    QString accountLabel() const;
    // Signed out: sign in; a sign-in under way: cancel it; signed in: the account page.
    Q_INVOKABLE void accountAction(QQuickItem* context = nullptr);
    // An optional update is available: the settings entry carries a dot.
    bool settingsMarked() const;
    // Opens the settings page over `context`.
    Q_INVOKABLE void openSettings(QQuickItem* context);

signals:
    void layoutChanged();
    void sectionChanged();
    void cardsChanged();
    void rebuilt();
    void pickingChanged();
    void accountChanged();
    void settingsChanged();

private:
    void _reloadCards();
    void _rebuild();
    void _onRefreshTick();
    void _setPicking(bool picking);
    QCoro::Task<> _pick();
    QCoro::Task<> _offerShortcut();

    ScreenServices& _services;
    OpenCallback _onOpen;
    FilePicker _picker;
    std::function<void(const QString&)> _snack;
    LibraryTaskRuns _runs;
    LibraryCardsModel _cards;
    LibraryTasksModel _tasks;
    QString _section = QStringLiteral("library");
    bool _picking = false;
    double _width = 0;
    double _sectionHeight = 0;
    double _topInset = 28;
    int _rebuilds = 0;
    QTimer _refresh;
    std::optional<SnackOffer> _shortcutOffer;
    // Last, so its work is cancelled before anything it uses goes.
    TaskScope _work{QStringLiteral("library")};
};

}  // namespace orvelle
