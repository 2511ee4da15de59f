#pragma once
// The settings page: a navigation column (General, Subtitles, Account, and
// About, which opens the About dialog over the page) and the rows of the
// shown section. Every change goes to the settings store at once; the page
// keeps no copy of a setting and follows every change of the store and of the
// sign-in. SettingsPageView.qml draws it.

#include "app/core/base/task_scope.h"
#include "app/player/adaptive_sheet.h"

#include <qcorotask.h>

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace orvelle {

class ScreenServices;

class SettingsPage : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by settingsPage")
    Q_PROPERTY(bool inDialog READ inDialog CONSTANT)
    // 0 General, 1 Subtitles, 2 Account.
    Q_PROPERTY(int section READ section NOTIFY sectionChanged)
    Q_PROPERTY(QString uiLanguageLine READ uiLanguageLine NOTIFY changed)
    Q_PROPERTY(QString appearanceLine READ appearanceLine NOTIFY changed)
    Q_PROPERTY(QString subtitleLanguageLine READ subtitleLanguageLine NOTIFY changed)
    // "bilingual", "translated" or "source".
    Q_PROPERTY(QString subtitleMode READ subtitleMode NOTIFY changed)
    Q_PROPERTY(bool autoTranslate READ autoTranslate NOTIFY changed)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
    Q_PROPERTY(bool signingIn READ signingIn NOTIFY changed)
    Q_PROPERTY(QString accountInitial READ accountInitial NOTIFY changed)
    Q_PROPERTY(QString accountTitle READ accountTitle NOTIFY changed)
    // The view the page stands in: the context of its sheets and dialogs.
    Q_PROPERTY(QQuickItem* view READ view WRITE setView NOTIFY viewChanged)

public:
    using Snack = std::function<void(const QString& text)>;

    SettingsPage(ScreenServices& services, bool inDialog, QObject* parent = nullptr);

    bool inDialog() const { return _inDialog; }
    int section() const { return _section; }
    Q_INVOKABLE void selectSection(int section);

    QString uiLanguageLine() const;
    QString appearanceLine() const;
    QString subtitleLanguageLine() const;
    QString subtitleMode() const;
    bool autoTranslate() const;
    bool signedIn() const;
    bool signingIn() const;
    QString accountInitial() const;
    QString accountTitle() const;

    QQuickItem* view() const { return _view; }
    void setView(QQuickItem* view);
    // How the page shows a snack bar; by default its window's.
    void setSnack(Snack snack) { _snack = std::move(snack); }

    // The row texts, from the stored values.
    static QString uiLanguageLineOf(const QString& setting, const QString& locale);
    static QString appearanceLineOf(const QString& appearance);
    // The first grapheme of `email` in upper case, or "?".
    static QString initialOf(const QString& email);
    // The sheets' rows: value, label and whether it is checked.
    static QVariantList uiLanguageRows(const QString& stored);
    static QVariantList appearanceRows(const QString& stored);

    // Closes the dialog the page stands in.
    Q_INVOKABLE void close();
    Q_INVOKABLE void openAbout();
    Q_INVOKABLE void pickUiLanguage();
    Q_INVOKABLE void pickAppearance();
    Q_INVOKABLE void pickSubtitleLanguage();
    QCoro::Task<> pickSubtitleLanguageTask();
    Q_INVOKABLE void chooseSubtitleMode(const QString& mode);
    Q_INVOKABLE void setAutoTranslate(bool value);
    Q_INVOKABLE void signIn();
    Q_INVOKABLE void openAccount();

signals:
    void changed();
    void sectionChanged();
    void viewChanged();

private:
    QCoro::Task<> _choose(QVariantList rows, QString title, std::function<void(const QString&)> store);
    QCoro::Task<> _signIn();

    ScreenServices& _services;
    bool _inDialog;
    int _section = 0;
    QPointer<QQuickItem> _view;
    Snack _snack;
    // Last, so its work is cancelled before anything it uses goes.
    TaskScope _tasks{QStringLiteral("settings page")};
};

// The page's content for showDesktopPage.
SheetContentBuilder settingsPage(ScreenServices& services, bool inDialog = true);
// Opens the settings page over `context`; ends when it closes.
QCoro::Task<> showDesktopSettings(QQuickItem* context, ScreenServices& services);

}  // namespace orvelle
