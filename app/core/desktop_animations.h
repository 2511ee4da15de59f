#pragma once
// Whether the desktop wants animations: GNOME's "enable-animations" switch
// (org.gnome.desktop.interface). Without that schema, animations are on.

namespace orvelle {

bool desktopAnimationsEnabled();

}  // namespace orvelle
