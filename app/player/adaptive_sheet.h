#pragma once
// Sheets and pages over the current view, both shown as app dialogs (so both
// are on the window's RouteStack while open):
//
//  - showAdaptiveSheet: the app's pickers, option lists and questions, as a
//    centred dialog 480 wide with rounded corners, a title row (the title,
//    empty when none, and a close button) and the content below it, which
//    scrolls once the sheet reaches its height limit. The task ends with the
//    value the content closes the dialog with (AppDialog::close), or none
//    when the user closes it (close button, a press on the barrier, Escape).
//  - showDesktopPage: a larger dialog for a whole page (the settings page),
//    sized from the window height; the task ends when it closes.
//  - CloseOnKey (closeOnKey): wraps a sheet's content so that the T key
//    closes the topmost route, and takes the focus when shown.
//  - frictionSettings / frictionLanguages: the caption settings and languages
//    in force, as the UI-friction report records them.
//
// As with every app dialog, the sheet belongs to the view it was shown over;
// if that view goes away the task ends with no value, so the caller checks
// its own guard after the co_await.

#include "app/core/app_dialog.h"
#include "app/core/store/caption_preset.h"

#include <qcorotask.h>

#include <QKeyEvent>
#include <QObject>
#include <QQuickItem>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QQmlEngine;

namespace orvelle {

class AppSettings;

// The tallest a sheet may be in a window `windowHeight` tall.
double sheetHeightLimit(double windowHeight);
// The height of a desktop page in a window `windowHeight` tall.
double desktopPageHeight(double windowHeight);

inline constexpr double kSheetWidth = 480;
inline constexpr double kDesktopPageWidth = 600;
inline constexpr double kDesktopPageInset = 32;
inline constexpr double kSheetRadius = 16;

// Makes the content of a sheet or page in `engine`, for `dialog` (which the
// content closes with its result). The dialog takes the item over.
using SheetContentBuilder = std::function<QQuickItem*(AppDialog& dialog, QQmlEngine& engine)>;

// Sheet content from the QML file `url` (a "qrc:" address), made with the
// initial `properties` in `engine`; `logic`, the C++ object behind it,
// becomes the item's child. nullptr (with `logic` deleted and the error
// logged) when it cannot be made.
QQuickItem* qmlSheetContent(QQmlEngine& engine, const QString& url, const QVariantMap& properties, QObject* logic);

// The builder of a dialog whose popup is the QML file `qml` (qrc URL) made
// with the properties `title`, `body` (the content, which the popup takes
// over) and `appDialog`.
AppDialogBuilder sheetFrameBuilder(const char* qml, SheetContentBuilder content, const QString& title);

// Shows a sheet over `context`; nullptr when it cannot be shown.
AppDialog* openAdaptiveSheet(QQuickItem* context, SheetContentBuilder content, const QString& title = {});
QCoro::Task<std::optional<QVariant>> showAdaptiveSheet(QQuickItem* context, SheetContentBuilder content,
                                                       QString title = {});

// Shows a page over `context`; nullptr when it cannot be shown.
AppDialog* openDesktopPage(QQuickItem* context, SheetContentBuilder page);
QCoro::Task<> showDesktopPage(QQuickItem* context, SheetContentBuilder page);

// The frame of a sheet or page (AdaptiveSheet.qml, DesktopPage.qml): its
// size from the window height and the texts of its title row.
class SheetFrame : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(double windowHeight READ windowHeight WRITE setWindowHeight NOTIFY changed)
    Q_PROPERTY(double sheetWidth READ sheetWidth CONSTANT)
    Q_PROPERTY(double heightLimit READ heightLimit NOTIFY changed)
    Q_PROPERTY(double pageWidth READ pageWidth CONSTANT)
    Q_PROPERTY(double pageHeight READ pageHeight NOTIFY changed)
    Q_PROPERTY(double pageInset READ pageInset CONSTANT)
    Q_PROPERTY(double radius READ radius CONSTANT)
    Q_PROPERTY(double titleSize READ titleSize CONSTANT)
    // The close button's tooltip.
    Q_PROPERTY(QString closeText READ closeText CONSTANT)

public:
    explicit SheetFrame(QObject* parent = nullptr) : QObject(parent) {}

    double windowHeight() const { return _windowHeight; }
    void setWindowHeight(double value);
    double sheetWidth() const { return kSheetWidth; }
    double heightLimit() const { return sheetHeightLimit(_windowHeight); }
    double pageWidth() const { return kDesktopPageWidth; }
    double pageHeight() const { return desktopPageHeight(_windowHeight); }
    double pageInset() const { return kDesktopPageInset; }
    double radius() const { return kSheetRadius; }
    double titleSize() const;
    QString closeText() const;

    // The close button `button` of the title row was pressed: closes the
    // dialog it stands in without a result (a close watch in it hears
    // "button").
    Q_INVOKABLE void closeByButton(QQuickItem* button);

signals:
    void changed();

private:
    double _windowHeight = 0;
};

// Wraps content so that a plain T (no Control, Shift, Alt or Meta; repeats
// too) closes the topmost route of the window, and takes the keyboard focus
// as soon as it is shown. Keys the content handles itself (typing in a text
// field) never reach it.
//
//     CloseOnKey { implicitWidth: list.implicitWidth; implicitHeight: list.implicitHeight; ListView { id: list } }
class CloseOnKey : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit CloseOnKey(QQuickItem* parent = nullptr);

    // Whether `event` is the close key.
    static bool isCloseKey(const QKeyEvent& event);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    void componentComplete() override;

private:
    void takeFocusWhenShown();
};

// `content` wrapped in a CloseOnKey (which takes it over), sized by it.
QQuickItem* closeOnKey(QQuickItem* content);

// The caption settings in force for the media with language key
// `languageKey`, in this order: the snapshot options (their choice, else
// their level, else null), "display_mode_change" (the display mode's name),
// then "target" and "source" as frictionLanguages gives them.
using FrictionEntries = std::vector<std::pair<QString, QVariant>>;
FrictionEntries frictionSettings(const AppSettings& settings, const CaptionPresetMap& presets,
                                 const QString& languageKey);
// "target" (the target language) and "source" (the source language
// remembered for the media, "" when none).
FrictionEntries frictionLanguages(const AppSettings& settings, const QString& languageKey);

}  // namespace orvelle
