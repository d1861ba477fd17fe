#pragma once

#include <QAbstractNativeEventFilter>
#include <QColor>
#include <QObject>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tandemvue {

// The colour an X system tray asks its icons to draw in: the first of the four colours (normal,
// error, warning, success) that a panel may publish on its tray manager window as
// _NET_SYSTEM_TRAY_COLORS, twelve 16-bit channels. Watches that window and the coming of a new
// manager, so a panel that changes its theme, or another panel, is followed. Nothing is found off
// X11 or when the panel publishes no colours.
class TrayColours : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT

public:
    explicit TrayColours(QObject* parent = nullptr);
    ~TrayColours() override;

    // Read afresh from the tray manager of the moment.
    std::optional<QColor> foreground();

    // The normal colour of the property's values, none unless all twelve are there.
    static std::optional<QColor> parse(const uint32_t* values, size_t count);

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

signals:
    // The published colours changed, or a tray manager came or went.
    void changed();

private:
    uint32_t manager_ = 0;         // the window watched, 0 when none
    uint32_t managerAnnounce_ = 0; // the atom of a new manager's announcement
};

} // namespace tandemvue
