#pragma once
// What the command line asks the program to open. An argument that names an
// existing file is that file, whatever characters its name holds (a colon
// included); a "file:" address is its local file. Anything else (another
// kind of address, a folder, a name that does not exist) is refused with a
// line that says why.

#include <QString>
#include <QStringList>

namespace orvelle {

struct LaunchArguments {
    // Absolute paths, in the order given.
    QStringList files;
    // One line per refused argument, for the terminal.
    QStringList refusals;
};

// `workingDir` resolves relative names (the current directory when empty).
LaunchArguments readLaunchArguments(const QStringList& arguments, const QString& workingDir = {});

}  // namespace orvelle
