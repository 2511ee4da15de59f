#pragma once
// Where the session token is kept: the desktop's secret store (a Secret
// Service such as the login keyring), reached through QtKeychain. There is no
// plain-file fallback: a store that cannot be reached fails its calls and the
// caller decides what that means.

#include <QString>

#include <qcorotask.h>

#include <optional>
#include <stdexcept>

namespace orvelle {

// A secure-store call failed. `code` is a short snake-case kind for
// diagnostics ("no_backend", "access_denied", "not_deleted", "other"); the
// message never carries the stored value.
class SecureStoreError : public std::runtime_error {
public:
    SecureStoreError(QString code, const QString& message)
        : std::runtime_error(message.toStdString()), _code(std::move(code)) {}
    QString code() const { return _code; }

private:
    QString _code;
};

class SecureStore {
public:
    virtual ~SecureStore() = default;
    // The value under `key`, or none when there is no such entry. Throws
    // SecureStoreError when the store cannot be read.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    // Throws SecureStoreError.
    virtual QCoro::Task<> write(QString key, QString value) = 0;
    // A missing entry is not an error. Throws SecureStoreError.
    virtual QCoro::Task<> remove(QString key) = 0;
};

// The system's secret store under the service name "Orvelle". Entries stay on
// this computer and are readable while the user's keyring is unlocked. Without
// a session bus every call fails with "no_backend".
class KeychainSecureStore : public SecureStore {
public:
    explicit KeychainSecureStore(QString service = QStringLiteral("Orvelle"));

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

private:
    QString _service;
};

}  // namespace orvelle
