#pragma once
// A capture player that does what a test scripts: it records the properties
// it is given, writes a chosen number of PCM bytes to its output file, and
// reports positions, logs and completion when told to.

#include "app/extraction/completion.h"
#include "app/extraction/native_extraction_session.h"

#include <QFile>
#include <QTimer>

#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orvelle::test {

class FakeSession : public NativeExtractionSession {
public:
    std::vector<std::pair<QString, QString>> properties;
    QString opened;
    int opens = 0;
    // Run on the event loop once `open` has answered.
    std::function<void(FakeSession&)> onOpen;
    // Property names whose setting never completes.
    QStringList hangOn;
    bool hangDispose = false;
    int disposeCalls = 0;
    std::shared_ptr<Completion> disposal;

    QString property(const QString& name) const {
        for (const auto& [n, v] : properties)
            if (n == name)
                return v;
        return {};
    }

    QCoro::Task<> setProperty(QString name, QString value) override {
        properties.emplace_back(name, value);
        if (hangOn.contains(name)) {
            auto never = Completion::create();
            _held.push_back(never);
            co_await never->wait();
        }
    }

    QCoro::Task<> open(QString uri) override {
        opened = uri;
        ++opens;
        if (onOpen)
            QTimer::singleShot(0, this, [this] { onOpen(*this); });
        co_return;
    }

    QCoro::Task<> dispose() override {
        ++disposeCalls;
        // Like the real player, the disposal ends the settings still waiting.
        for (const auto& held : std::exchange(_held, {}))
            held->fail(std::make_exception_ptr(std::runtime_error("capture player disposed")));
        if (!disposal) {
            disposal = Completion::create();
            if (!hangDispose)
                disposal->complete();
        }
        auto d = disposal;
        co_await d->wait();
    }

    // Writes `bytes` bytes of PCM: little-endian samples 1, 2, 3, …
    void writePcm(qint64 bytes) {
        QFile f(property("ao-pcm-file"));
        f.open(QIODevice::WriteOnly);
        QByteArray data(bytes, 0);
        for (qint64 i = 0; i + 1 < bytes; i += 2) {
            const qint16 v = qint16(i / 2 + 1);
            data[i] = char(v & 0xff);
            data[i + 1] = char((v >> 8) & 0xff);
        }
        f.write(data);
    }
    void finish() { emit completed(true); }

private:
    std::vector<std::shared_ptr<Completion>> _held;
};

}  // namespace orvelle::test
