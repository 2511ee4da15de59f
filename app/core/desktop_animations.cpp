/*
 * Reads the GNOME animation switch through GIO and answers true whenever GIO or the value is
 * missing.
 */
#include "app/core/desktop_animations.h"

#include "app/core/gsettings_view.h"

namespace orvelle {

bool desktopAnimationsEnabled() {
    const Gio* gio = Gio::get();
    if (!gio)
        return true;
    GSettingsView interface(*gio, "org.gnome.desktop.interface");
    return interface.boolean("enable-animations").value_or(true);
}

}  // namespace orvelle
