/*
 * Translates calls on the file drop channel into the shell's open and refused callbacks. The
 * constructor installs the handler before it sends "ready", so a call sent in answer finds someone
 * listening; the reply itself may carry a file that was waiting. The destructor undoes both steps
 * with an empty handler and "unready". Handler and reply reach the object only through a shared
 * guard that the destructor clears, so late ones do nothing to it.
 */
#include "app/shell/desktop_file_drop.h"

#include "app/core/desktop_window.h"
#include "app/core/i18n/ui_locale.h"

#include <QFileInfo>

namespace orvelle {

std::optional<QString> droppedVideoPath(const QVariant& argument) {
    if (argument.typeId() != QMetaType::QStringList && argument.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    // toList turns a string list into string variants, so one loop serves both accepted types. The
    // list ["", 5, "/v/a.mp4"] yields "/v/a.mp4".
    for (const QVariant& element : argument.toList()) {
        if (element.typeId() == QMetaType::QString && !element.toString().isEmpty())
            return element.toString();
    }
    return std::nullopt;
}

std::optional<QString> forwardedLaunchFile(const QVariant& argument, const PathAcceptance& accept) {
    if (argument.typeId() != QMetaType::QStringList && argument.typeId() != QMetaType::QVariantList)
        return std::nullopt;
    QStringList texts;
    for (const QVariant& element : argument.toList()) {
        if (element.typeId() == QMetaType::QString)
            texts << element.toString();
    }
    return launchFileOf(texts, accept);
}

std::optional<QString> launchFileOf(const QStringList& arguments, const PathAcceptance& accept) {
    for (const QString& argument : arguments) {
        const QString path = argument.trimmed();
        // With ["--quiet", " ", " /v/a.mp4 "] the first two are skipped and "/v/a.mp4" is offered
        // to `accept` and returned without its spaces. A file whose name starts with a dash needs
        // a path in front of it to get through.
        if (path.isEmpty() || path.startsWith(u'-'))
            continue;
        if (accept(path))
            return path;
    }
    return std::nullopt;
}

// isFile is false for a folder and follows symbolic links, so a link to a file counts as one.
bool launchFileExists(const QString& path) { return QFileInfo(path).isFile(); }

QString refusedFileText(const QString& name, const QString& reason) {
    if (reason == QLatin1String("folder"))
        return tr(QStringLiteral("无法打开“{0}”：这是一个文件夹，请选择视频文件"), {name});
    if (reason == QLatin1String("address"))
        return tr(QStringLiteral("无法打开“{0}”：只能打开本机上的视频文件"), {name});
    // Any other reason ends up here, "missing" included.
    return tr(QStringLiteral("无法打开“{0}”：文件不存在"), {name});
}

DesktopFileDrop::DesktopFileDrop(ChannelEndpoint* endpoint, OpenCallback open, RefusedCallback refused,
                                 QObject* parent)
    : QObject(parent)
    , _endpoint(endpoint)
    , _open(std::move(open))
    , _refused(std::move(refused))
    , _alive(std::make_shared<QPointer<DesktopFileDrop>>(this)) {
    if (!_endpoint)
        return;
    // The lambda captures this copy instead of `this`, so the guard outlives the object for as
    // long as the handler is held.
    std::shared_ptr<QPointer<DesktopFileDrop>> alive = _alive;
    _endpoint->setHandler(QString::fromLatin1(kFileDropChannel),
                          [alive](const QString& method, const QVariant& argument, ChannelResponder respond) {
                              if (*alive)
                                  (*alive)->_onCall(method, argument);
                              // The reply is sent whether or not the object still exists, so the
                              // caller is not left waiting.
                              respond(ChannelReply::null());
                          });
    _takePending();
}

DesktopFileDrop::~DesktopFileDrop() {
    *_alive = nullptr;
    if (!_endpoint)
        return;
    // The endpoint is a raw pointer used here, so it must outlive this object.
    _endpoint->setHandler(QString::fromLatin1(kFileDropChannel), {});
    _endpoint->invoke(QString::fromLatin1(kFileDropChannel), QStringLiteral("unready"), {}, {});
}

void DesktopFileDrop::_takePending() {
    std::shared_ptr<QPointer<DesktopFileDrop>> alive = _alive;
    _endpoint->invoke(QString::fromLatin1(kFileDropChannel), QStringLiteral("ready"), {},
                      [alive](ChannelReply reply) {
                          // A failed "ready" is treated like an empty queue: nothing opens and
                          // nothing is reported.
                          if (!*alive || !reply.ok())
                              return;
                          if (const std::optional<QString> path = droppedVideoPath(reply.value))
                              (*alive)->_open(*path, QStringLiteral("system_open"));
                      });
}

void DesktopFileDrop::_onCall(const QString& method, const QVariant& argument) {
    if (method == QLatin1String("launch")) {
        focusDesktopWindow();
        // A launch carries an argument list, so options and paths that are not existing files are
        // filtered out. "drop" and "open" below take the first non-empty text without looking at
        // the disk.
        if (const std::optional<QString> path = forwardedLaunchFile(argument, launchFileExists))
            _open(*path, QStringLiteral("system_open"));
    } else if (method == QLatin1String("drop")) {
        if (const std::optional<QString> path = droppedVideoPath(argument))
            _open(*path, QStringLiteral("drop"));
    } else if (method == QLatin1String("open")) {
        if (const std::optional<QString> path = droppedVideoPath(argument))
            _open(*path, QStringLiteral("system_open"));
    } else if (method == QLatin1String("refused")) {
        // The name and the reason, both texts; anything else is not the host's.
        if (argument.typeId() != QMetaType::QStringList && argument.typeId() != QMetaType::QVariantList)
            return;
        const QVariantList pair = argument.toList();
        if (_refused && pair.size() == 2 && pair[0].typeId() == QMetaType::QString &&
            pair[1].typeId() == QMetaType::QString && !pair[0].toString().isEmpty())
            _refused(pair[0].toString(), pair[1].toString());
    }
}

}  // namespace orvelle
