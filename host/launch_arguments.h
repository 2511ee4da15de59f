#pragma once
// What the command line asks the program to open. An argument that names an
// existing file is that file, whatever characters its name holds (a colon
// included); a "file:" address is its local file. Anything else (another
// kind of address, a folder, a name that does not exist) is refused with a
// line that says why.

#include <QList>
#include <QString>
#include <QStringList>

namespace orvelle {

// Why an argument was refused, as the window is told: "missing", "folder" or
// "address" (an address of another kind than "file:").
struct RefusedArgument {
    // The absolute path of a missing file or a folder; an address as given.
    QString name;
    QString reason;

    bool operator==(const RefusedArgument&) const = default;
};

struct LaunchArguments {
    // Absolute paths, in the order given.
    QStringList files;
    // One line per refused argument, for the terminal.
    QStringList refusals;
    // The same refusals, for the window.
    QList<RefusedArgument> refused;
};

// `workingDir` resolves relative names (the current directory when empty).
LaunchArguments readLaunchArguments(const QStringList& arguments, const QString& workingDir = {});

}  // namespace orvelle
