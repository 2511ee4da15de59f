/*
 * Runs an AudioExtractor with its clock, session factory and media opener replaced, so a capture
 * needs neither libmpv nor a real source. A test sets the script, setup and policy, then settles
 * the task that extract() returns; the session factory turns each request into a FakeSession,
 * which runs the script on the event loop after its open. Callbacks write what happens into the
 * rig's lists, and the free functions below turn a settled task's exception into something to
 * compare.
 */
#pragma once
// An extractor over scripted capture players and a fake clock, recording its
// events, released addresses and failure reports; and small helpers to look
// at how an extraction ended.

#include "app/extraction/audio_extractor.h"
#include "app/extraction/remote_audio_planner.h"
#include "tests/extraction/fake_session.h"
#include "tests/support/fake_clock.h"
#include "tests/support/settle.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace orvelle::test {

// Says a log line the way the libmpv session does: the log, then the error
// stream for the lines that end a capture.
inline void say(FakeSession& s, const QString& prefix, const QString& level, const QString& text) {
    emit s.log(prefix, level, text);
    if (isExtractionFatalLog(prefix, level, text))
        emit s.error(text);
}

// The callbacks hold this rig's address, so it must stay where it was built and outlive its
// running tasks.
struct Rig {
    QTemporaryDir scratch;
    QTemporaryDir media;
    test::FakeClock clock;
    std::vector<std::pair<QString, nlohmann::ordered_json>> events;
    QStringList released;
    int mediaClosed = 0;
    std::vector<std::shared_ptr<FakeSession>> sessions;
    // Filled together with sessions: the same index means the same player.
    std::vector<NativeSessionOptions> sessionOptions;
    // Copied into each player as it is made, so a change reaches only later players. Left empty, a
    // player opens and then reports nothing by itself.
    std::function<void(FakeSession&)> script;
    // Runs on each new player before it is used.
    std::function<void(FakeSession&)> setup;
    // The planner's route events, when the rig plans remote media.
    QList<QVariantMap> routes;
    // Declared before the extractor, which gets a raw pointer to it: members are destroyed in
    // reverse order, so the extractor goes first.
    std::unique_ptr<RemoteAudioPlanner> planner;
    std::unique_ptr<AudioExtractor> extractor;
    RuntimePolicy policy;

    explicit Rig(bool planned = false) {
        if (planned)
            planner = std::make_unique<RemoteAudioPlanner>(
                scratch.path(), [this](const QString&, const QVariantMap& props) { routes << props; },
                [] { return true; });
        extractor = std::make_unique<AudioExtractor>(
            scratch.path(),
            [this](const QString& name, const nlohmann::ordered_json& props) { events.emplace_back(name, props); },
            [this](const QString& url) { released << url; }, planner.get());
        extractor->setClock(clock);
        extractor->setSessionFactory([this](const NativeSessionOptions& options) {
            auto s = std::make_shared<FakeSession>();
            s->onOpen = script;
            // Comes after the script is assigned, so setup can replace onOpen for one player, and
            // before that player is in sessions.
            if (setup)
                setup(*s);
            // The shared pointer lets a test read disposeCalls or properties after the extractor
            // has let the player go.
            sessions.push_back(s);
            sessionOptions.push_back(options);
            return s;
        });
        extractor->setMediaOpener([this](QString source) -> QCoro::Task<ExtractMedia> {
            co_return ExtractMedia{source, [this] { ++mediaClosed; }};
        });
    }

    // A real file outside the scratch directory: a user's file.
    QString userFile() {
        const QString path = media.filePath("movie.mp4");
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write("not really a movie");
        return path;
    }

    QStringList eventNames() const {
        QStringList out;
        for (const auto& [name, props] : events)
            out << name;
        return out;
    }
    // The first event of that name; later ones with the same name show only in events.
    std::optional<nlohmann::ordered_json> event(const QString& name) const {
        for (const auto& [n, props] : events)
            if (n == name)
                return props;
        return std::nullopt;
    }
    QStringList pcmFiles() const { return QDir(scratch.path()).entryList({"ov-pcm-*"}, QDir::Files); }

    QCoro::Task<AudioExtractor::Samples> extract(QString url, AudioSpan span,
                                                 std::function<bool()> cancelled = {},
                                                 std::shared_ptr<ExtractProgress> progress = nullptr,
                                                 std::optional<QString> track = std::nullopt) {
        return extractor->extract(
            url, span, track, cancelled, [this](const ExtractDiagnostic& d) { failures.push_back(d); },
            policy, progress);
    }
    // Grows over all extract() calls of the rig and is not cleared between them.
    std::vector<ExtractDiagnostic> failures;
};


template <typename T>
std::exception_ptr failureOf(QCoro::Task<T>& task) {
    return settle(task).error;
}

inline QString messageOf(const std::exception_ptr& e) {
    if (!e)
        return {};
    try {
        std::rethrow_exception(e);
    } catch (const AudioExtractionException& x) {
        return x.message();
    } catch (const std::exception& x) {
        return QString::fromUtf8(x.what());
    }
    return {};
}

// A derived exception matches its base too: a std::runtime_error gives true for
// is<std::exception>. A null pointer, meaning no failure, gives false.
template <typename E>
bool is(const std::exception_ptr& e) {
    if (!e)
        return false;
    try {
        std::rethrow_exception(e);
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace orvelle::test
