#pragma once
// Build defaults for development. Nothing reads the fields; the container only
// holds them, and "ov-dev-config.json" is neither read nor created.

#include <QString>
#include <QStringList>
#include <qcorotask.h>

namespace orvelle {

struct DevConfig {
    bool verbose = false;
    QString origin;
    QStringList extra;
    bool skipCache = false;
    QString audioCodec = QStringLiteral("opus");
    bool forceUpload = false;
    bool showDebug = false;
    int delayMs = 0;

    QString configPath;  // where a developer file would live

    // Fails when the platform has no application-support directory.
    static QCoro::Task<DevConfig> load();
    static QCoro::Task<QString> configDir();
};

// The application-support directory (the XDG data directory of the app),
// created when missing; throws when the platform has none.
QString applicationSupportDir();

}  // namespace orvelle
