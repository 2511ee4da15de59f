#include "app/auth/secure_store.h"

#include "app/auth/one_shot.h"

#include <qt6keychain/keychain.h>

#include <QDir>
#include <QFileInfo>

#include <memory>

namespace orvelle {

namespace {

QString errorCode(QKeychain::Error error) {
    switch (error) {
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        return QStringLiteral("no_backend");
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        return QStringLiteral("access_denied");
    case QKeychain::CouldNotDeleteEntry:
        return QStringLiteral("not_deleted");
    default:
        return QStringLiteral("other");
    }
}

struct JobResult {
    QKeychain::Error error = QKeychain::NoError;
    QString message;
    QString text;
};

// Runs a prepared job to its end. The job is owned here; its signal settles a
// shared result, so nothing of the job is touched once it has finished.
QCoro::Task<JobResult> runJob(std::unique_ptr<QKeychain::Job> job) {
    auto result = std::make_shared<OneShot<JobResult>>();
    job->setAutoDelete(false);
    // Never let the library keep a secret in a plain file when the store is missing.
    job->setInsecureFallback(false);
    QObject::connect(job.get(), &QKeychain::Job::finished, job.get(), [result](QKeychain::Job* finished) {
        JobResult r;
        r.error = finished->error();
        r.message = finished->errorString();
        if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(finished))
            r.text = read->textData();
        result->settle(std::move(r));
    });
    job->start();
    JobResult out = co_await OneShot<JobResult>::wait(result);
    co_return out;
}

// The Secret Service lives on the user's session bus. Without one (no address
// and no bus socket in the runtime directory) the store is simply not there:
// the D-Bus library would otherwise start a private bus of its own on an X
// display, and with it a keyring daemon that holds none of the user's secrets
// and outlives the program.
void requireSessionBus() {
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo::exists(QDir(runtime).filePath(QStringLiteral("bus"))))
        return;
    throw SecureStoreError(QStringLiteral("no_backend"), QStringLiteral("secure store: no session bus"));
}

}  // namespace

KeychainSecureStore::KeychainSecureStore(QString service) : _service(std::move(service)) {}

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key) {
    requireSessionBus();
    auto job = std::make_unique<QKeychain::ReadPasswordJob>(_service);
    job->setKey(key);
    JobResult r = co_await runJob(std::move(job));
    if (r.error == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (r.error != QKeychain::NoError)
        throw SecureStoreError(errorCode(r.error), QStringLiteral("secure store read: ") + r.message);
    std::optional<QString> value = r.text;
    co_return value;
}

QCoro::Task<> KeychainSecureStore::write(QString key, QString value) {
    requireSessionBus();
    auto job = std::make_unique<QKeychain::WritePasswordJob>(_service);
    job->setKey(key);
    job->setTextData(value);
    JobResult r = co_await runJob(std::move(job));
    if (r.error != QKeychain::NoError)
        throw SecureStoreError(errorCode(r.error), QStringLiteral("secure store write: ") + r.message);
}

QCoro::Task<> KeychainSecureStore::remove(QString key) {
    requireSessionBus();
    auto job = std::make_unique<QKeychain::DeletePasswordJob>(_service);
    job->setKey(key);
    JobResult r = co_await runJob(std::move(job));
    if (r.error != QKeychain::NoError && r.error != QKeychain::EntryNotFound)
        throw SecureStoreError(errorCode(r.error), QStringLiteral("secure store delete: ") + r.message);
}

}  // namespace orvelle
