/*
 * Keeps a list of approved devices in memory and mirrors it to one JSON file, next to small
 * helpers for showing serials and device kinds. The constructor loads the file through
 * readSmallFile() and decode(); whatever cannot be read is moved aside and the list starts empty.
 * add() and remove() change the list first, then save() encodes all of it and writeAtomically()
 * swaps the new file in. Serials pass through normalize() on loading, adding and lookup, which is
 * why plain string equality is enough to match them. Without a path, load() and save() return at
 * once.
 */
#include "app/Trust/TrustStore.hpp"

#include "app/Transport/Link.hpp"

#include <QUuid>
#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace tandemvue {

namespace {

// Byte offsets of the grapheme-cluster boundaries of UTF-8 text, 0 and the end included.
std::vector<size_t> graphemeBoundaries(std::string_view text) {
    std::vector<size_t> offsets;
    UErrorCode status = U_ZERO_ERROR;
    // ICU reports positions in a UTF-8 UText as byte offsets, so the boundaries can index the
    // original text directly. ICU calls do nothing when status already holds an error, so a single
    // check after both opens covers them.
    const std::unique_ptr<UText, decltype(&utext_close)> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status),
        &utext_close);
    const std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> it(
        ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status), &ubrk_close);
    if (U_SUCCESS(status)) {
        ubrk_setUText(it.get(), utext.get(), &status);
    }
    if (U_SUCCESS(status)) {
        // Empty text yields the single boundary 0.
        for (int32_t p = ubrk_first(it.get()); p != UBRK_DONE; p = ubrk_next(it.get())) {
            offsets.push_back(static_cast<size_t>(p));
        }
    } else {
        // Without ICU's data fall back to bytes rather than fail a display helper.
        for (size_t i = 0; i <= text.size(); ++i) {
            offsets.push_back(i);
        }
    }
    return offsets;
}

} // namespace

// The header declares LinkKind without its enumerators, so the mapping has to be written here.
LinkKind LinkTransport::linkKind() const {
    return case_ == Case::usb ? LinkKind::usb : LinkKind::wifi;
}

std::string shortenedSerial(std::string_view serial) {
    const auto bounds = graphemeBoundaries(serial);
    // There is one boundary more than there are characters.
    const size_t characters = bounds.empty() ? 0 : bounds.size() - 1;
    if (characters < 13) {
        return std::string(serial);
    }
    // Cuts at character boundaries so that no UTF-8 sequence or combined character is split.
    // ABCDEFGHIJKLM has 13 characters: bounds[4] is 4 and bounds[9] is 9, which gives ABCD…JKLM.
    // With 12 characters the text comes back whole.
    std::string out(serial.substr(0, bounds[4]));
    out += "\u2026";
    out += serial.substr(bounds[characters - 4]);
    return out;
}

std::string DeviceIdentity::shortSerial() const {
    return shortenedSerial(serial);
}

std::string DeviceIdentity::kindLabel() const {
    return kind == DeviceKind::ipad ? "iPad" : "iPhone";
}

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Internal signal that the stored file cannot be used. decode() turns it into an empty optional
// and load() into setting the file aside, so it does not leave this file.
class Unreadable : public std::exception {};

// The reference points into the JSON object and is valid only as long as that object. A missing
// key and a value of another type are treated alike.
const std::string& stringField(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        throw Unreadable();
    }
    return it->get_ref<const std::string&>();
}

// Reads at most maxFileSize bytes of a regular file; throws Unreadable otherwise.
std::string readSmallFile(int fd) {
    struct stat info {};
    // The type is checked on the open descriptor rather than the path, so the answer is about the
    // very file that is read next.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        uintmax_t(info.st_size) > TrustStore::maxFileSize) {
        throw Unreadable();
    }
    std::string bytes;
    char buffer[16384];
    // The limit itself is allowed: at exactly 262144 bytes the loop runs once more, and the read
    // that returns 0 ends it normally. One byte more leaves the loop and throws.
    while (bytes.size() <= TrustStore::maxFileSize) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw Unreadable();
        }
        if (n == 0) {
            return bytes;
        }
        bytes.append(buffer, size_t(n));
    }
    throw Unreadable(); // it grew past the limit while being read
}

// The separator category covers the ordinary and no-break spaces, but tabs and line breaks are
// control characters or have categories of their own, so they are listed one by one. A zero-width
// space is in neither group and is kept.
bool isUnicodeSpace(UChar32 c) {
    return u_charType(c) == U_SPACE_SEPARATOR || c == '\t' || (c >= 0x0A && c <= 0x0D) ||
           c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Each missing folder of the path is made owner-only.
bool makeFolders(const fs::path& folder) {
    fs::path partial;
    for (const auto& part : folder) {
        partial /= part;
        // A folder that already exists is fine and keeps its mode. EEXIST is also what a plain
        // file in that place gives, hence the final check that the whole path is a folder.
        if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
    }
    struct stat info {};
    return stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

std::string TrustStore::formatDate(Date date) {
    using namespace std::chrono;
    // floor rounds towards the past even before 1970, which keeps the time of day from going
    // negative: half a second before the epoch becomes 1969-12-31T23:59:59Z.
    const auto seconds = floor<std::chrono::seconds>(date);
    const auto days = floor<std::chrono::days>(seconds);
    const year_month_day ymd(days);
    const hh_mm_ss time(seconds - days);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), int(time.hours().count()),
                  int(time.minutes().count()), int(time.seconds().count()));
    return text;
}

std::optional<Date> TrustStore::parseDate(std::string_view text) {
    // Accepts digits only, so signs and spaces are refused, and checks the length itself, so
    // reading past the end gives nothing. At most four digits are asked for, which an int holds
    // easily.
    auto number = [&](size_t at, size_t width) -> std::optional<int> {
        int value = 0;
        for (size_t i = at; i < at + width; ++i) {
            if (i >= text.size() || text[i] < '0' || text[i] > '9') {
                return std::nullopt;
            }
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    // The length test comes first because the others index the text directly. Twenty characters is
    // the shortest form, the one ending in Z.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    const auto y = number(0, 4), mo = number(5, 2), d = number(8, 2);
    const auto h = number(11, 2), mi = number(14, 2), s = number(17, 2);
    if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) {
        return std::nullopt;
    }
    int offsetMinutes = 0;
    const std::string_view zone = text.substr(19);
    if (zone != "Z") {
        const auto oh = number(20, 2), om = number(23, 2);
        // The whole zone must be six characters, so trailing text is refused, as is an offset
        // without its colon.
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !oh ||
            !om || *oh > 23 || *om > 59) {
            return std::nullopt;
        }
        offsetMinutes = (zone[0] == '-' ? -1 : 1) * (*oh * 60 + *om);
    }
    using namespace std::chrono;
    const year_month_day ymd{year(*y), month(unsigned(*mo)), day(unsigned(*d))};
    // A day the clock cannot hold would overflow into another date.
    const sys_days first = floor<days>(Date::min()) + days(1);
    const sys_days last = floor<days>(Date::max()) - days(1);
    if (!ymd.ok() || sys_days(ymd) < first || sys_days(ymd) > last) {
        return std::nullopt;
    }
    // The text gives local time, so the offset is subtracted to reach UTC:
    // 2024-05-01T01:30:00+02:00 has an offset of 120 minutes and becomes 2024-04-30T23:30:00Z.
    return sys_days(ymd) + hours(*h) + minutes(*mi) + seconds(*s) - minutes(offsetMinutes);
}

// All or nothing: one bad entry makes the whole text unreadable instead of being skipped. An empty
// array is valid and gives an empty list, which callers must tell apart from no result. Unknown
// keys are ignored.
std::optional<std::vector<TrustedDevice>> TrustStore::decode(std::string_view text) try {
    json document;
    try {
        document = json::parse(text);
    } catch (const json::exception&) {
        throw Unreadable();
    }
    if (!document.is_array()) {
        throw Unreadable();
    }
    std::vector<TrustedDevice> devices;
    for (const auto& entry : document) {
        if (!entry.is_object()) {
            throw Unreadable();
        }
        const auto kind = deviceKind(stringField(entry, "kind"));
        const auto addedAt = parseDate(stringField(entry, "addedAt"));
        if (!kind || !addedAt) {
            throw Unreadable();
        }
        devices.push_back(TrustedDevice{stringField(entry, "serial"),
                                        stringField(entry, "displayName"), *kind, *addedAt});
    }
    return devices;
} catch (const Unreadable&) {
    return std::nullopt;
}

std::string TrustStore::encode(const std::vector<TrustedDevice>& devices) {
    json document = json::array();
    for (const auto& device : devices) {
        // json objects keep their keys sorted.
        document.push_back(json{{"serial", device.serial},
                                {"displayName", device.displayName},
                                {"kind", std::string(rawValue(device.kind))},
                                {"addedAt", formatDate(device.addedAt)}});
    }
    // Text that is not UTF-8 is replaced rather than thrown on.
    return document.dump(2, ' ', false, json::error_handler_t::replace);
}

TrustStore::TrustStore(std::optional<fs::path> fileURL) : fileURL_(std::move(fileURL)) {
    load();
}

std::optional<fs::path> TrustStore::defaultURL() {
    fs::path base;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // A relative or empty variable counts as unset, so the file's place does not depend on the
    // working directory.
    if (dataHome != nullptr && fs::path(dataHome).is_absolute()) {
        base = dataHome;
    } else if (home != nullptr && fs::path(home).is_absolute()) {
        base = fs::path(home) / ".local" / "share";
    } else {
        return std::nullopt;
    }
    return base / "Tandemvue" / "trusted-devices.json";
}

std::string TrustStore::normalize(std::string_view serial) {
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(serial.data(), int32_t(serial.size())));
    int32_t start = 0;
    int32_t end = text.length();
    // Steps by code point, not by UTF-16 unit, so a surrogate pair is not cut in half. The end is
    // exclusive, so the second loop looks at the code point before it. Text made only of spaces
    // ends with start equal to end, giving an empty key.
    while (start < end && isUnicodeSpace(text.char32At(start))) {
        start = text.moveIndex32(start, 1);
    }
    while (end > start && isUnicodeSpace(text.char32At(text.moveIndex32(end, -1)))) {
        end = text.moveIndex32(end, -1);
    }
    icu::UnicodeString trimmed(text, start, end - start);
    // The root locale keeps the result the same whatever the user's language; under Turkish rules
    // i would become a dotted capital İ and stored serials would no longer match.
    trimmed.toUpper(icu::Locale::getRoot());
    std::string out;
    trimmed.toUTF8String(out);
    return out;
}

bool TrustStore::isTrusted(std::string_view serial) const {
    const std::string key = normalize(serial);
    // An empty key stands for no device and is refused here as it is in add().
    if (key.empty()) {
        return false;
    }
    return std::any_of(devices_.begin(), devices_.end(),
                       [&](const TrustedDevice& d) { return d.serial == key; });
}

bool TrustStore::add(std::string_view serial, const std::string& displayName, DeviceKind kind,
                     Date now) {
    const std::string key = normalize(serial);
    if (key.empty()) {
        return false;
    }
    const auto it = std::find_if(devices_.begin(), devices_.end(),
                                 [&](const TrustedDevice& d) { return d.serial == key; });
    // A known device keeps its place and its original addedAt; now is used only for a new one.
    if (it != devices_.end()) {
        it->displayName = displayName;
        it->kind = kind;
    } else {
        devices_.push_back(TrustedDevice{key, displayName, kind, now});
    }
    // A failed save does not undo the change: the device stays in the list for this run, the
    // result is still true, and lastWriteFailed() tells of the failure.
    save();
    return true;
}

bool TrustStore::remove(std::string_view serial) {
    const std::string key = normalize(serial);
    const size_t removed =
        std::erase_if(devices_, [&](const TrustedDevice& d) { return d.serial == key; });
    if (removed == 0) {
        return false;
    }
    save();
    return true;
}

void TrustStore::load() {
    if (!fileURL_) {
        return;
    }
    const fs::path& path = *fileURL_;
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        return; // no file yet: nothing is created until the first save
    }
    // Non-blocking, so that a FIFO in its place cannot hang the launch.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    try {
        // A file that exists but cannot be opened goes the same way as one with bad content.
        if (fd < 0) {
            throw Unreadable();
        }
        auto decoded = decode(readSmallFile(fd));
        if (!decoded) {
            throw Unreadable();
        }
        std::vector<TrustedDevice> cleaned;
        for (auto& device : *decoded) {
            // The file may hold serials in another form, since decode() returns them as stored.
            // Entries that become equal here are merged by keeping the first: with " ab1 " before
            // "AB1", the first entry stays, under AB1. Those left empty are dropped.
            device.serial = normalize(device.serial);
            const bool duplicate =
                std::any_of(cleaned.begin(), cleaned.end(),
                            [&](const TrustedDevice& d) { return d.serial == device.serial; });
            if (!device.serial.empty() && !duplicate) {
                cleaned.push_back(std::move(device));
            }
        }
        // Assigned only once the whole file has been decoded. The cleaned list reaches the disk
        // with the next save, not now.
        devices_ = std::move(cleaned);
        (void)fchmod(fd, 0600);
        close(fd);
    } catch (const Unreadable&) {
        if (fd >= 0) {
            close(fd);
        }
        // Moving the file away keeps its content for inspection and leaves the path free for the
        // next save. Only the latest such copy is kept.
        devices_.clear();
        fs::path corrupt = path;
        corrupt += ".corrupt";
        (void)unlink(corrupt.c_str());
        (void)rename(path.c_str(), corrupt.c_str());
        (void)chmod(corrupt.c_str(), 0600);
    }
}

void TrustStore::save() {
    if (!fileURL_) {
        return;
    }
    const fs::path folder = fileURL_->parent_path();
    // makeFolders() sets the mode only on folders it creates, so the last one is restricted again
    // at every save.
    if (!makeFolders(folder) || chmod(folder.c_str(), 0700) != 0) {
        lastWriteFailed_ = true;
        return;
    }
    try {
        writeAtomically(encode(devices_), *fileURL_);
        // The flag describes the latest attempt only. As each save writes the full list, one
        // success also makes up for earlier failures.
        lastWriteFailed_ = false;
    } catch (const FileWriteError&) {
        lastWriteFailed_ = true;
    }
}

void TrustStore::writeAtomically(const std::string& bytes, const fs::path& to) {
    const std::string uuid =
        QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    // The temporary file sits in the target's own folder because rename() cannot move a file
    // between file systems. The fresh name and O_EXCL keep it from reusing a file that is already
    // there.
    const fs::path temporary = to.parent_path() / (".trusted-devices." + uuid + ".tmp");
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw FileWriteError();
    }
    // Does not return: it cleans up and throws, so the code after a call can count on success.
    auto fail = [&] {
        close(fd);
        unlink(temporary.c_str());
        throw FileWriteError();
    };
    // Exactly 600, whatever the umask.
    if (fchmod(fd, 0600) != 0) {
        fail();
    }
    size_t written = 0;
    // write() may take only part of the bytes, so the loop goes on from where it stopped. A result
    // of 0 counts as failure, as it could otherwise repeat for ever.
    while (written < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail();
        }
        written += size_t(n);
    }
    // The data has to reach the disk before the rename; otherwise a crash could leave the final
    // name on an empty or partial file.
    const bool synced = fsync(fd) == 0;
    close(fd);
    if (!synced) {
        unlink(temporary.c_str());
        throw FileWriteError();
    }
    // rename() replaces the old file in one step, so a reader sees either the old list or the new
    // one. On failure the old file is untouched and only the temporary one is removed.
    if (rename(temporary.c_str(), to.c_str()) != 0) {
        unlink(temporary.c_str());
        throw FileWriteError();
    }
}

} // namespace tandemvue
