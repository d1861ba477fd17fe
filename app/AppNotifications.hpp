#pragma once

#include <QObject>

namespace tandemvue {

// The application's own notifications, on the main thread.
class AppNotifications : public QObject {
    Q_OBJECT

public:
    static constexpr const char* reopenMainWindowName = "app.tandemvue.reopenMainWindow";

    static AppNotifications& shared();

    // Safe from any thread; observers run on the main thread.
    void postReopenMainWindow();

signals:
    // The window "main" should be opened (it is made when it does not exist).
    void reopenMainWindow();
};

} // namespace tandemvue
