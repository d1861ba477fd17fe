#pragma once

#include <QByteArray>
#include <QVariant>

#include <map>
#include <memory>
#include <optional>
#include <string>

class QSettings;

namespace tandemvue {

// A store of user preferences: values of a few types under string keys. Readings follow the
// usual preference rules: a number or a numeric string reads as a double, "true"/"1" style values
// as true, anything absent as 0, false or none.
class UserDefaults {
public:
    virtual ~UserDefaults() = default;

    virtual std::optional<QVariant> object(const std::string& key) const = 0;
    virtual void set(const std::string& key, const QVariant& value) = 0;
    virtual void remove(const std::string& key) = 0;
    // Empties the whole store (the persistent domain of a suite).
    virtual void clear() = 0;

    double doubleValue(const std::string& key) const;
    bool boolValue(const std::string& key) const;
    std::optional<std::string> string(const std::string& key) const;
    std::optional<QByteArray> data(const std::string& key) const;

    // The user's own store, in the user's configuration folder.
    static std::shared_ptr<UserDefaults> standard();
    // A named suite beside it; suites named "app.tandemvue.ephemeral." + UUID are throw-away
    // and live in memory. None for an empty name.
    static std::shared_ptr<UserDefaults> suite(const std::string& name);
    static std::shared_ptr<UserDefaults> inMemory();
};

// Preferences kept in one file, written through at every change.
class FileUserDefaults : public UserDefaults {
public:
    explicit FileUserDefaults(const QString& filePath);
    ~FileUserDefaults() override;

    std::optional<QVariant> object(const std::string& key) const override;
    void set(const std::string& key, const QVariant& value) override;
    void remove(const std::string& key) override;
    void clear() override;

    QString filePath() const;

private:
    std::unique_ptr<QSettings> settings_;
};

class MemoryUserDefaults : public UserDefaults {
public:
    std::optional<QVariant> object(const std::string& key) const override;
    void set(const std::string& key, const QVariant& value) override;
    void remove(const std::string& key) override;
    void clear() override { values_.clear(); }

private:
    std::map<std::string, QVariant> values_;
};

} // namespace tandemvue
