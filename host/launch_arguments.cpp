/*
 * Sorts each argument into a file to open or a refusal, keeping the order given. The literal name
 * is tried first, then its reading as an address, and what is left is a folder or missing. A
 * refusal is recorded twice, as a line for the terminal and as an entry for the window; empty
 * arguments are skipped.
 */
#include "host/launch_arguments.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace orvelle {

LaunchArguments readLaunchArguments(const QStringList& arguments, const QString& workingDir) {
    const QDir base(workingDir.isEmpty() ? QDir::currentPath() : workingDir);
    LaunchArguments out;
    for (const QString& arg : arguments) {
        if (arg.isEmpty())
            continue;
        // A file of that name comes first: "lavfi:odd name.mp4" is a file
        // when the folder holds one, not an address.
        const QFileInfo named(base.absoluteFilePath(arg));
        if (named.isFile()) {
            out.files << named.absoluteFilePath();
            continue;
        }
        const QUrl url(arg, QUrl::StrictMode);
        // A one-letter scheme does not count, so "c:clip.mp4" is treated as a local name and, if
        // absent, reported as missing.
        const bool address = url.isValid() && url.scheme().size() > 1;
        QFileInfo local = named;
        if (address && url.isLocalFile())
            local = QFileInfo(url.toLocalFile());
        // After the test above, only a "file:" address can still turn out to be a file here.
        if ((!address || url.isLocalFile()) && local.isFile()) {
            out.files << local.absoluteFilePath();
        } else if (address && !url.isLocalFile()) {
            out.refusals << QStringLiteral("orvelle: cannot open \"%1\": only video files can be opened").arg(arg);
            out.refused << RefusedArgument{arg, QStringLiteral("address")};
        } else if (local.isDir()) {
            out.refusals << QStringLiteral("orvelle: cannot open \"%1\": it is a folder").arg(arg);
            out.refused << RefusedArgument{local.absoluteFilePath(), QStringLiteral("folder")};
        } else {
            out.refusals << QStringLiteral("orvelle: cannot open \"%1\": no such file").arg(arg);
            out.refused << RefusedArgument{local.absoluteFilePath(), QStringLiteral("missing")};
        }
    }
    return out;
}

}  // namespace orvelle
