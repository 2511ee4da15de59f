#include "app/shell/desktop_file_drop.h"

#include "app/core/desktop_window.h"

#include <QFileInfo>

namespace orvelle {

std::optional<QString> droppedVideoPath(const QVariant& argument) {
    if (argument.typeId() != QMetaType::QStringList && argument.typeId() != QMetaType::QVariantList)
        return std::nullopt;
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
        if (path.isEmpty() || path.startsWith(u'-'))
            continue;
        if (accept(path))
            return path;
    }
    return std::nullopt;
}

bool launchFileExists(const QString& path) { return QFileInfo(path).isFile(); }

DesktopFileDrop::DesktopFileDrop(ChannelEndpoint* endpoint, OpenCallback open, QObject* parent)
    : QObject(parent)
    , _endpoint(endpoint)
    , _open(std::move(open))
    , _alive(std::make_shared<QPointer<DesktopFileDrop>>(this)) {
    if (!_endpoint)
        return;
    std::shared_ptr<QPointer<DesktopFileDrop>> alive = _alive;
    _endpoint->setHandler(QString::fromLatin1(kFileDropChannel),
                          [alive](const QString& method, const QVariant& argument, ChannelResponder respond) {
                              if (*alive)
                                  (*alive)->_onCall(method, argument);
                              respond(ChannelReply::null());
                          });
    _takePending();
}

DesktopFileDrop::~DesktopFileDrop() {
    *_alive = nullptr;
    if (!_endpoint)
        return;
    _endpoint->setHandler(QString::fromLatin1(kFileDropChannel), {});
    _endpoint->invoke(QString::fromLatin1(kFileDropChannel), QStringLiteral("unready"), {}, {});
}

void DesktopFileDrop::_takePending() {
    std::shared_ptr<QPointer<DesktopFileDrop>> alive = _alive;
    _endpoint->invoke(QString::fromLatin1(kFileDropChannel), QStringLiteral("ready"), {},
                      [alive](ChannelReply reply) {
                          if (!*alive || !reply.ok())
                              return;
                          if (const std::optional<QString> path = droppedVideoPath(reply.value))
                              (*alive)->_open(*path, QStringLiteral("system_open"));
                      });
}

void DesktopFileDrop::_onCall(const QString& method, const QVariant& argument) {
    if (method == QLatin1String("launch")) {
        focusDesktopWindow();
        if (const std::optional<QString> path = forwardedLaunchFile(argument, launchFileExists))
            _open(*path, QStringLiteral("system_open"));
    } else if (method == QLatin1String("drop")) {
        if (const std::optional<QString> path = droppedVideoPath(argument))
            _open(*path, QStringLiteral("drop"));
    } else if (method == QLatin1String("open")) {
        if (const std::optional<QString> path = droppedVideoPath(argument))
            _open(*path, QStringLiteral("system_open"));
    }
}

}  // namespace orvelle
