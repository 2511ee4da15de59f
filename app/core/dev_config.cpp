/*
 * Locates the per-user data directory, creates it on demand and builds the development defaults on
 * top of it; a failure throws, and through the coroutines it surfaces where the task is awaited.
 */
#include "app/core/dev_config.h"

#include "app/core/service_origin.h"

#include <QDir>
#include <QStandardPaths>

#include <stdexcept>

namespace orvelle {

QString applicationSupportDir() {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (dir.isEmpty())
        throw std::runtime_error("no application-support directory");
    dir += QStringLiteral("/Orvelle");
    // mkpath also creates missing parents and succeeds when the directory already exists.
    if (!QDir().mkpath(dir))
        throw std::runtime_error(("cannot create " + dir).toStdString());
    return dir;
}

QCoro::Task<QString> DevConfig::configDir() { co_return applicationSupportDir(); }

QCoro::Task<DevConfig> DevConfig::load() {
    DevConfig config;
    config.configPath = QDir(co_await configDir()).filePath(QStringLiteral("ov-dev-config.json"));
    config.origin = serviceOrigin();
    co_return config;
}

}  // namespace orvelle
