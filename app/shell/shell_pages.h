#pragma once
// The pages the application opens by name over its home, and what opens
// each. The root's navigator resolves names here; the menus ask for their
// pages by these names.

#include <QString>

#include <functional>

class QQuickItem;

namespace orvelle {

class ScreenServices;
class TaskScope;

inline constexpr auto kAboutPage = "/about";
inline constexpr auto kSettingsPage = "/settings";
inline constexpr auto kAccountPage = "/account";
inline constexpr auto kShortcutsPage = "/shortcuts";

// Opens a page over the window of `context`.
using PageOpener = std::function<void(QQuickItem* context)>;

// What opens the page `name`; empty for a name the application does not
// define. The page's showing is `owner`'s work, which must outlive the opener.
PageOpener shellPage(ScreenServices& services, const QString& name, TaskScope& owner);

}  // namespace orvelle
