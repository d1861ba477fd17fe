/*
 * Passes a link to the platform's workspace in fully encoded form, and quietly does nothing when
 * the link or the workspace is unusable.
 */
#include "app/MenuBar/SettingsLinks.hpp"

#include "platform/Platform.hpp"

#include <QString>
#include <QUrl>

namespace tandemvue::SettingsLinks {

void open(const std::string& link) {
    const QUrl url(QString::fromStdString(link), QUrl::StrictMode);
    // Relative text such as "settings" parses as valid, hence the separate scheme test.
    if (link.empty() || !url.isValid() || url.scheme().isEmpty()) {
        return;
    }
    auto platform = platform::Platform::shared();
    if (!platform || !platform->workspace) {
        return;
    }
    (void)platform->workspace->openURL(url.toString(QUrl::FullyEncoded).toStdString());
}

} // namespace tandemvue::SettingsLinks
