// The address the browser brings back to the loopback sign-in listener: the
// listener's path and the query as they arrive.

#include "app/auth/login_attempt.h"
#include "fuzz/fuzz_support.h"

using namespace orvelle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const LoginAttempt attempt = LoginAttempt::fromBytes(
        QByteArray(16, '\x11'), QByteArray(32, '\x22'), QByteArray(6, '\x33'), QStringLiteral("http://localhost:47823/auth"));
    const QByteArray query = fuzz::bytesOf(data, size);
    const QString onListener = QStringLiteral("http://localhost:47823/auth?") + QString::fromLatin1(query);
    // The listener asks first whether the request belongs to this attempt,
    // then takes the code from it.
    (void)attempt.ownsCallback(onListener);
    (void)attempt.acceptCallback(onListener);
    (void)attempt.ownsCallback(QString::fromUtf8(query));
    (void)attempt.acceptCallback(QString::fromUtf8(query));
    return 0;
}
