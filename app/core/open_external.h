#pragma once
// Opening an address in the desktop's default handler (the browser, the mail
// program). The desktop's opener, xdg-open found on PATH, gets the address as
// its one argument, never through a shell. Only web pages and mail links are
// handed on: an address from the service's configuration must not reach a
// handler of files or of other schemes.
//
//     openExternal(url);                              // fire and forget
//     const auto outcome = co_await tryOpenExternal(mail);
//     if (outcome) ... *outcome is "rejected" or "exception"

#include <qcorotask.h>

#include <QString>

#include <chrono>
#include <optional>

namespace orvelle {

// An opener still running after this long has handed the address on.
inline constexpr std::chrono::milliseconds kOpenerPatience{3000};

// The schemes handed to the opener: "http", "https" and "mailto".
bool openableScheme(const QString& scheme);

// Opens `url` without waiting; the outcome is ignored.
void openExternal(const QString& url);

// Asks the desktop to open `url`. None: the opener took it (it exited with 0,
// or was still running after `patience`). "rejected": the opener declined
// (another exit code) or the scheme is not opened. "exception": the text is
// not a URL, there is no opener, or it could not be started. Never fails.
QCoro::Task<std::optional<QString>> tryOpenExternal(QString url,
                                                    std::chrono::milliseconds patience = kOpenerPatience);

}  // namespace orvelle
