#pragma once
// The one entry that App exports and the host resolves after loading it.

class QQuickWindow;
namespace orvelle {
class ChannelEndpoint;
}

// Starts App inside `window`; App answers and calls the host through
// `channels`. Returns 0 on success, otherwise App could not start (a message
// has been printed) and the host should exit with that code.
extern "C" using OrvelleAppStartFn = int (*)(QQuickWindow* window, orvelle::ChannelEndpoint* channels);

inline constexpr const char* kAppStartSymbol = "orvelle_app_start";
