/*
 * A SettingsStore held in memory for tests. The key exists only once `exists` is set or createKey
 * succeeds, createFails makes creation fail, and strings live in a map.
 */
#pragma once

// A settings store in memory, with the failures a test wants.

#include "app/settingsstore.h"

#include <map>

struct MemoryStore final : k3vm5td::SettingsStore {
    bool exists = false;
    bool createFails = false;
    std::map<std::string, std::string> values;

    bool keyExists() override { return exists; }
    bool openKey() override { return exists; }
    bool createKey() override {
        if (createFails)
            return false;
        exists = true;
        return true;
    }
    bool readString(const std::string& name, std::string& value) override {
        const auto it = values.find(name);
        // A missing name reads as an empty string and still reports success.
        value = it == values.end() ? std::string() : it->second;
        return true;
    }
    bool writeString(const std::string& name, const std::string& value) override {
        values[name] = value;
        return true;
    }
    void closeKey() override {}
};
