#pragma once
// App's end of "orvelle/file_drop": files the system asked the host to open
// (queued until App is ready, then sent as they come) and files dropped on
// the window, each turned into one call of the shell's open callback with a
// "via" of "system_open" or "drop". A file the host could not open arrives
// as "refused" with its name and the reason, for the shell to tell the user.

#include "host/platform_channel.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

namespace orvelle {

using PathAcceptance = std::function<bool(const QString& path)>;

// The first non-empty text of a list argument; nothing for any other argument.
std::optional<QString> droppedVideoPath(const QVariant& argument);
// `launchFileOf` of the text elements of a list argument; nothing for any other argument.
std::optional<QString> forwardedLaunchFile(const QVariant& argument, const PathAcceptance& accept);
// The first element that, trimmed, is neither empty nor an option ("-…") and is accepted.
std::optional<QString> launchFileOf(const QStringList& arguments, const PathAcceptance& accept);
// Whether a file exists at `path`.
bool launchFileExists(const QString& path);
// What the window says about a file the host could not open: its name and why.
QString refusedFileText(const QString& name, const QString& reason);

class DesktopFileDrop : public QObject {
    Q_OBJECT
public:
    using OpenCallback = std::function<void(const QString& path, const QString& via)>;
    // `reason` is the host's: "missing", "folder" or "address".
    using RefusedCallback = std::function<void(const QString& name, const QString& reason)>;

    // Installs the handler, then tells the host App is ready and opens the
    // first file it had queued.
    DesktopFileDrop(ChannelEndpoint* endpoint, OpenCallback open, RefusedCallback refused = {},
                    QObject* parent = nullptr);
    // Removes the handler and tells the host to queue again.
    ~DesktopFileDrop() override;

private:
    void _onCall(const QString& method, const QVariant& argument);
    void _takePending();

    ChannelEndpoint* _endpoint;
    OpenCallback _open;
    RefusedCallback _refused;
    // Shared with the handler so a call that arrives after the view is gone is ignored.
    std::shared_ptr<QPointer<DesktopFileDrop>> _alive;
};

}  // namespace orvelle
