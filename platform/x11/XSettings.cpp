/*
 * Finds one integer setting in a block of XSETTINGS data. settingsInteger walks the settings from
 * front to back through a Reader, whose position moves past what it has read, so the calls must
 * follow the layout of the data. The byte order has to be set before any number wider than one
 * byte is read. A read that does not fit ends the walk with an empty result.
 */
#include "platform/x11/XSettings.hpp"

namespace tandemvue::platform::x11 {

namespace {

// Reads fields in the data's own byte order and never past its end.
class Reader {
public:
    explicit Reader(ByteView data) : data_(data) {}

    void setBigEndian(bool big) { big_ = big; }
    // at_ never passes the size, so this subtraction cannot wrap, whereas at_ + n could for a huge
    // n taken from the data.
    bool has(size_t n) const { return n <= data_.size() - at_; }
    bool skip(size_t n) {
        if (!has(n)) {
            return false;
        }
        at_ += n;
        return true;
    }
    std::optional<uint32_t> number(int width) {
        if (!has(size_t(width))) {
            return std::nullopt;
        }
        uint32_t value = 0;
        for (int i = 0; i < width; ++i) {
            // Picks the most significant byte first in either order: with least significant first,
            // the bytes 34 12 are taken from index 1, then 0, and give 0x1234.
            const int byte = big_ ? i : width - 1 - i;
            value = (value << 8) | data_[at_ + size_t(byte)];
        }
        at_ += size_t(width);
        return value;
    }
    std::optional<std::string_view> text(size_t length) {
        if (!has(length)) {
            return std::nullopt;
        }
        std::string_view t(reinterpret_cast<const char*>(data_.data()) + at_, length);
        at_ += length;
        return t;
    }

private:
    ByteView data_;
    size_t at_ = 0;
    bool big_ = false;
};

// Rounds up to a multiple of four: 5 gives 8, and 8 stays 8.
size_t padded(size_t length) {
    return (length + 3) & ~size_t(3);
}

enum Type : uint32_t { integer = 0, string = 1, colour = 2 };

} // namespace

std::optional<int32_t> settingsInteger(ByteView data, std::string_view name) {
    Reader in(data);
    // The byte order byte: 0 for least significant first, 1 for most; then 3 unused bytes.
    const auto order = in.number(1);
    if (!order || *order > 1 || !in.skip(3)) {
        return std::nullopt;
    }
    in.setBigEndian(*order == 1);
    // The serial of the last change, then the number of settings.
    const auto count = in.skip(4) ? in.number(4) : std::nullopt;
    if (!count) {
        return std::nullopt;
    }
    std::optional<int32_t> found;
    for (uint32_t i = 0; i < *count; ++i) {
        const auto type = in.number(1);
        const auto nameLength = (type && in.skip(1)) ? in.number(2) : std::nullopt;
        if (!nameLength) {
            return std::nullopt;
        }
        const auto entryName = in.text(*nameLength);
        // The name's padding, then the four-byte serial of this setting's last change.
        if (!entryName || !in.skip(padded(*nameLength) - *nameLength) || !in.skip(4)) {
            return std::nullopt;
        }
        switch (*type) {
        case integer: {
            const auto value = in.number(4);
            if (!value) {
                return std::nullopt;
            }
            // No early return here: the remaining settings must still parse for the result to
            // count. If a name occurs twice, the last integer wins.
            if (*entryName == name) {
                found = int32_t(*value);
            }
            break;
        }
        case string: {
            const auto length = in.number(4);
            if (!length || !in.skip(padded(*length))) {
                return std::nullopt;
            }
            break;
        }
        case colour: // red, blue, green and alpha, 16 bits each
            if (!in.skip(8)) {
                return std::nullopt;
            }
            break;
        default:
            return std::nullopt;
        }
    }
    return found;
}

} // namespace tandemvue::platform::x11
