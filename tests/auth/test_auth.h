#pragma once
// The session service and the browser sign-in against the fake service, a
// fake browser that follows the sign-in page to the loopback listener, and an
// in-memory secure store. Every test that binds the listener's fixed port
// lives in this one program, so they never run in parallel.

#include "app/auth/auth_service.h"
#include "app/auth/login_attempt.h"
#include "app/auth/login_event_props.h"
#include "app/auth/secure_store.h"
#include "ov_protocol/maintenance_watch.h"
#include "tests/auth/fake_browser.h"
#include "tests/auth/memory_secure_store.h"
#include "tests/auth/sign_in_service.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_service.h"
#include "tests/support/maintenance_replies.h"
#include "tests/support/settle.h"
#include "tests/support/test_main.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QUrlQuery>

#include <sys/resource.h>

using namespace orvelle;
using namespace orvelle::test;
using Json = nlohmann::ordered_json;

namespace auth_test {

const QString kToken = SignInService().token;
const QString kCode = SignInService().code;
const QString kEmail = SignInService().email;

inline QStringList& capturedLog() {
    static QStringList lines;
    return lines;
}
inline QtMessageHandler previousHandler = nullptr;

inline void captureMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    capturedLog() << message;
    if (previousHandler)
        previousHandler(type, context, message);
}

// The location with one query parameter replaced (or removed when `value` is null).
inline QString withParam(const QString& location, const QString& name, const QString& value) {
    QUrl url(location);
    QUrlQuery query(url);
    query.removeAllQueryItems(name);
    if (!value.isNull())
        query.addQueryItem(name, value);
    url.setQuery(query);
    return url.toString();
}

// A JSON value as text: a string's own text, anything else as JSON.
inline QString text(const Json& value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>())
                             : QString::fromStdString(value.dump());
}

}  // namespace auth_test

using namespace auth_test;

class TestAuth : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<FakeService> _service;
    std::shared_ptr<MemoryStoreState> _store;
    std::unique_ptr<FakeBrowser> _browser;
    std::unique_ptr<FakeClock> _clock;
    SignInService _signIn;
    int _focused = 0;
    QList<QPair<QString, Json>> _steps;
    QList<QPair<QString, Json>> _marks;
    std::unique_ptr<AuthService> makeAuth(bool withFakeClock = false);
    QString tokenKey() const;
    QStringList stepNames() const;
    Json stepProps(const QString& name) const;
    // Signs in through the whole browser flow and checks it worked.
    void signIn(AuthService& auth);
    static bool portFree();
private slots:
    void initTestCase();
    void init();
    void cleanup();
    // ---- the attempt's values
    void pkceMatchesTheRfcExample();
    void attemptsAreFreshAndWellFormed();
    void startUrl_data();
    void startUrl();
    void acceptCallback_data();
    void acceptCallback();
    void storageKey_data();
    void storageKey();
    // ---- browser sign-in
    void signInStoresTheTokenAndFetchesTheAccount();
    void unacceptedCallbacksKeepTheListenerWaiting_data();
    void unacceptedCallbacksKeepTheListenerWaiting();
    void unacceptedCallbacksAloneNeverComplete();
    void refusedCallbackEndsTheAttempt_data();
    void refusedCallbackEndsTheAttempt();
    void timeLimitCancelsTheWait();
    void heldPortGivesPortInUse();
    void anyBindFailureIsPortInUse();
    void browserThatDoesNotOpen_data();
    void browserThatDoesNotOpen();
    void exchangeAnswers_data();
    void exchangeAnswers();
    void exchangeTransportFailureIsNetwork();
    void refusedTokenWriteRevokesTheToken();
    void secondLoginJoinsTheRunningOne();
    void cancelLoginEndsTheWait();
    void cancelLoginDuringTheExchangeKeepsNoToken();
    void logoutWhileWaitingClosesTheListener();
    // ---- start-up and the account
    void loadWithoutTokenSendsNothing();
    void loadDoesNotWaitForTheAccount();
    void stalledAccountEndsAtItsLimit();
    void accountFailureMarksStale_data();
    void accountFailureMarksStale();
    void accountMaintenanceReplies_data();
    void accountMaintenanceReplies();
    void accountAnswer401SignsOut();
    void olderAccountAnswerIsDropped();
    void unreadableStoreStartsSignedOut();
    void slowStoreDoesNotHoldUpStartup();
    void realStoreWithoutSecretServiceStartsSignedOut_data();
    void realStoreWithoutSecretServiceStartsSignedOut();
    // ---- sign-out
    void logoutRevokesAndDeletes();
    void logoutRevokesEvenWhenTheLocalDeleteFails();
    void logoutRevocationHasALimit();
};
