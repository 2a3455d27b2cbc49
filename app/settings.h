#pragma once

// The rules by which the main window restores its port and sampling interval when it is
// shown and stores them when it is closed.

#include "app/settingsstore.h"

#include <functional>
#include <string>

namespace k3vm5td {

class SettingsKeeper {
public:
    explicit SettingsKeeper(SettingsStore& store) : m_store(store) {}

    enum class ShowResult {
        Read,         // the key existed; what could be read was applied
        Created,      // first run: the key was created empty
        CreateFailed, // the key could not be created: the window warns the user
    };

    // FormShow's reading: applies "Port" through applyPort, then "Spacing" through
    // applySpacing, stopping silently at the first step that fails.
    ShowResult readAtShow(const std::function<void(int)>& applyPort,
                          const std::function<void(const std::string&)>& applySpacing);

    // FormClose's writing: only into a key that exists, never creating it.
    void writeAtClose(int portIndex, const std::string& spacingText);

private:
    SettingsStore& m_store;
};

} // namespace k3vm5td
