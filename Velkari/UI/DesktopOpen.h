#pragma once

#include <QUrl>

#include <functional>

namespace velkari {

// Opens a URL (a mailto: message, a web page) in the program the desktop chooses for it, and reports through
// `done`, on the calling thread, whether one took it. The desktop's launcher (xdg-open) tells a failure only by its
// exit status, and it may stay running for as long as the program it started: a launcher that fails reports false
// when it ends, one still running after `settleMs` has started a program. A launcher that cannot be found leaves
// the URL to Qt's own way of opening it.
using UrlOpener = std::function<void(const QUrl &url, std::function<void(bool opened)> done)>;
void openWithDesktop(const QUrl &url, std::function<void(bool opened)> done, int settleMs = 3000);

} // namespace velkari
