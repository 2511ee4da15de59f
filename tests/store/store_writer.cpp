// A helper process for the store fault tests: rewrites one store in a loop,
// each time with the next number, and prints every number whose save (or
// flush) has returned. The test kills it at a random moment and reads what it left.
//
//   ov_store_writer library|preferences|offline|tabs <directory>
//
// Loading the program's libraries costs far more than a round, so the
// process loads them once and forks a writer per round: "start" on stdin
// forks one, "kill" kills it with SIGKILL, reaps it and prints "ended killed"
// (or "ended otherwise <wait status>" when it had died before). End of input
// ends the process.

#include "app/core/store/library.h"
#include "app/core/store/preferences.h"
#include "app/core/tabs/tabs_model.h"
#include "app/translation/offline_captions.h"
#include "tests/store/store_versions.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cstdio>
#include <string>

using namespace orvelle;

namespace {

void say(const std::string& line) {
    // Straight to the pipe: nothing may sit in a buffer when the kill comes.
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

void announce(qint64 n) {
    say(std::to_string(n) + "\n");
}

int runWriter(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString kind = QString::fromLocal8Bit(argv[1]);
    const QString dir = QString::fromLocal8Bit(argv[2]);
    const StoreVersions versions(dir);
    qint64 n = versions.read(kind).value_or(0);
    announce(n);

    if (kind == QLatin1String("library")) {
        auto library = QCoro::waitFor(Library::load(versions.libraryPath()));
        for (;;) {
            library->touch(QStringLiteral("item"), LibraryKind::local, std::nullopt,
                           StoreVersions::text(++n));
            // A save is written by the library's writer thread; its flush
            // returns once the newest is on the disk.
            if (library->flush())
                announce(n);
        }
    }
    if (kind == QLatin1String("preferences")) {
        PreferencesStore prefs(versions.preferencesPath());
        for (;;) {
            prefs.setInt(QStringLiteral("counter"), ++n);
            if (prefs.flush())
                announce(n);
        }
    }
    if (kind == QLatin1String("offline")) {
        OfflineCaptions store(versions.offlineDirectory());
        for (;;) {
            store.save(StoreVersions::offlineKey(), 0, {Cue{0, 1, StoreVersions::text(++n), std::nullopt}});
            store.flush();
            announce(n);
        }
    }
    if (kind == QLatin1String("tabs")) {
        PreferencesStore prefs(versions.tabsPath());
        auto tabs = QCoro::waitFor(TabsModel::load(prefs));
        for (;;) {
            tabs->navigate(tabs->current(), StoreVersions::address(++n), std::nullopt);
            if (prefs.flush())
                announce(n);
        }
    }
    return 2;
}

bool readCommand(std::string& command) {
    command.clear();
    char c = 0;
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got <= 0)
            return false;
        if (c == '\n')
            return true;
        command += c;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    // No Qt object exists yet in this process, so a fork copies a single
    // thread and no held lock.
    pid_t writer = -1;
    std::string command;
    while (readCommand(command)) {
        if (command == "start" && writer < 0) {
            writer = ::fork();
            if (writer == 0) {
#ifdef __linux__
                // A writer never outlives the process that answers for it.
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
                ::_exit(runWriter(argc, argv));
            }
            if (writer < 0)
                return 3;
        } else if (command == "kill" && writer > 0) {
            ::kill(writer, SIGKILL);
            int status = 0;
            while (::waitpid(writer, &status, 0) < 0 && errno == EINTR) {
            }
            writer = -1;
            say(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL
                    ? std::string("ended killed\n")
                    : "ended otherwise " + std::to_string(status) + "\n");
        } else {
            return 2;
        }
    }
    if (writer > 0) {
        ::kill(writer, SIGKILL);
        ::waitpid(writer, nullptr, 0);
    }
    return 0;
}
