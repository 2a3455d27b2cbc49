#pragma once

// One key of string values, as the program keeps its two settings: a registry key on
// Windows, an INI file elsewhere. Plain C++ so the registry backend builds without Qt.

#include <memory>
#include <string>

namespace k3vm5td {

class SettingsStore {
public:
    virtual ~SettingsStore() = default;
    virtual bool keyExists() = 0;
    virtual bool openKey() = 0;   // the existing key, never creating it
    virtual bool createKey() = 0; // an empty key
    // A value that does not exist reads as the empty text, which is no failure; a value
    // of another type, or one that cannot be read, is a failure.
    virtual bool readString(const std::string& name, std::string& value) = 0;
    virtual bool writeString(const std::string& name, const std::string& value) = 0;
    virtual void closeKey() = 0;
};

// The store of this platform: the registry key on Windows, the INI file elsewhere.
std::unique_ptr<SettingsStore> createPlatformSettingsStore();

} // namespace k3vm5td
