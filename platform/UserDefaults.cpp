/*
 * Reads typed preferences from a store that is either an INI file or a map in memory. The typed
 * readers all go through the virtual object() and then apply their own conversion rules, so both
 * stores share them. The static functions choose the store and, for files, its path in the
 * configuration folder.
 */
#include "platform/UserDefaults.hpp"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

namespace tandemvue {

namespace {

QString configFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/Tandemvue";
}

QString keyOf(const std::string& key) {
    return QString::fromStdString(key);
}

} // namespace

double UserDefaults::doubleValue(const std::string& key) const {
    const auto value = object(key);
    if (!value) {
        return 0;
    }
    if (value->typeId() == QMetaType::Bool) {
        return value->toBool() ? 1 : 0;
    }
    // Text is parsed too: "2.5" gives 2.5, while "12px" fails and gives 0.
    bool ok = false;
    const double number = value->toDouble(&ok);
    return ok ? number : 0;
}

bool UserDefaults::boolValue(const std::string& key) const {
    const auto value = object(key);
    if (!value) {
        return false;
    }
    // Text gets its own rules because QVariant's toBool takes most non-empty strings as true, "no"
    // and "0.0" included. Here " YES " and "2" are true, "no" and "0.0" false.
    if (value->typeId() == QMetaType::QString || value->typeId() == QMetaType::QByteArray) {
        const QString text = value->toString().trimmed().toLower();
        if (text == "true" || text == "yes") {
            return true;
        }
        bool ok = false;
        const double number = text.toDouble(&ok);
        return ok && number != 0;
    }
    return value->toBool();
}

// Nothing is converted: a value held as a number gives none, not its digits.
std::optional<std::string> UserDefaults::string(const std::string& key) const {
    const auto value = object(key);
    if (!value || value->typeId() != QMetaType::QString) {
        return std::nullopt;
    }
    return value->toString().toStdString();
}

std::optional<QByteArray> UserDefaults::data(const std::string& key) const {
    const auto value = object(key);
    if (!value || value->typeId() != QMetaType::QByteArray) {
        return std::nullopt;
    }
    return value->toByteArray();
}

std::shared_ptr<UserDefaults> UserDefaults::standard() {
    // Created at the first call, then shared by all callers for the rest of the process.
    static const auto store =
        std::make_shared<FileUserDefaults>(configFolder() + "/app.tandemvue.mac.conf");
    return store;
}

std::shared_ptr<UserDefaults> UserDefaults::suite(const std::string& name) {
    if (name.empty()) {
        return nullptr;
    }
    // Each call makes a new, empty store, so a caller must keep the pointer to see its values
    // again. The name never becomes a path here, hence the check before the one for slashes.
    if (name.starts_with("app.tandemvue.ephemeral.")) {
        return inMemory();
    }
    // The name becomes a file name, so "a/b" is refused, while "notes" gives notes.conf in the
    // folder.
    if (name.find('/') != std::string::npos || name == "." || name == "..") {
        return nullptr;
    }
    return std::make_shared<FileUserDefaults>(configFolder() + "/" + keyOf(name) + ".conf");
}

std::shared_ptr<UserDefaults> UserDefaults::inMemory() {
    return std::make_shared<MemoryUserDefaults>();
}

FileUserDefaults::FileUserDefaults(const QString& filePath)
    : settings_(std::make_unique<QSettings>(filePath, QSettings::IniFormat)) {}

// Defined here because the header only declares QSettings, and unique_ptr needs the complete type
// to delete it.
FileUserDefaults::~FileUserDefaults() = default;

QString FileUserDefaults::filePath() const {
    return settings_->fileName();
}

std::optional<QVariant> FileUserDefaults::object(const std::string& key) const {
    const QVariant value = settings_->value(keyOf(key));
    if (!value.isValid()) {
        return std::nullopt;
    }
    return value;
}

void FileUserDefaults::set(const std::string& key, const QVariant& value) {
    settings_->setValue(keyOf(key), value);
    // QSettings would otherwise write later, from the event loop or its destructor.
    settings_->sync();
}

void FileUserDefaults::remove(const std::string& key) {
    // QSettings also removes the keys below this one: removing "a" takes "a/b" along.
    settings_->remove(keyOf(key));
    settings_->sync();
}

void FileUserDefaults::clear() {
    settings_->clear();
    settings_->sync();
}

std::optional<QVariant> MemoryUserDefaults::object(const std::string& key) const {
    const auto it = values_.find(key);
    if (it == values_.end()) {
        return std::nullopt;
    }
    return it->second;
}

void MemoryUserDefaults::set(const std::string& key, const QVariant& value) {
    values_[key] = value;
}

void MemoryUserDefaults::remove(const std::string& key) {
    values_.erase(key);
}

} // namespace tandemvue
