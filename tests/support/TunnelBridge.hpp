#pragma once

// Joins a usbmuxd stand-in's tunnel (a Qt socket of the daemon's) to one end of a socket pair,
// whose other end a device driver runs on, as a device sits behind the daemon.

#include <QLocalSocket>
#include <QSocketNotifier>

#include <memory>

#include <unistd.h>

namespace tandemvue::test {

class TunnelBridge {
public:
    TunnelBridge(QLocalSocket* tunnel, int fd) : tunnel_(tunnel), fd_(fd) {
        notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { fromDevice(); });
        connection_ = QObject::connect(tunnel_, &QLocalSocket::readyRead, [this] { toDevice(); });
        toDevice();
    }
    ~TunnelBridge() {
        QObject::disconnect(connection_);
        notifier_.reset();
        ::close(fd_);
    }
    TunnelBridge(const TunnelBridge&) = delete;
    TunnelBridge& operator=(const TunnelBridge&) = delete;

private:
    void toDevice() {
        const QByteArray bytes = tunnel_->readAll();
        for (qsizetype at = 0; at < bytes.size();) {
            const auto n =
                ::write(fd_, bytes.constData() + at, static_cast<size_t>(bytes.size() - at));
            if (n <= 0) {
                return;
            }
            at += n;
        }
    }
    void fromDevice() {
        char buffer[65536];
        const auto n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0) {
            notifier_->setEnabled(false);
            tunnel_->disconnectFromServer();
            return;
        }
        tunnel_->write(buffer, n);
    }

    QLocalSocket* tunnel_;
    int fd_;
    std::unique_ptr<QSocketNotifier> notifier_;
    QMetaObject::Connection connection_;
};

} // namespace tandemvue::test
