/*
 * Reads the two stored settings when the window is shown and writes them back when it closes, all
 * through a SettingsStore. A key that opens but holds no usable "Port" applies nothing, and
 * "Spacing" is read only after a valid port. Writing never creates the key.
 */
#include "app/settings.h"

#include <charconv>

namespace k3vm5td {

namespace {
// A whole number, optionally signed, nothing else around it.
bool parseWholeNumber(const std::string& text, int& out) {
    if (text.empty())
        return false;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars takes a '-' but no '+'; after a '+' only digits may follow ("+-3" is
    // no number).
    if (*first == '+') {
        // Skipping the '+' leaves the sign check to the next test: "+7" parses as 7, while "+",
        // "+-3" and "+ 7" fail.
        ++first;
        if (first == last || *first < '0' || *first > '9')
            return false;
    }
    // Both the error and the end pointer are checked: "7x" stops early and fails, a value beyond
    // int range returns result_out_of_range and fails, and a leading space is rejected because
    // from_chars does not skip it.
    const auto [ptr, ec] = std::from_chars(first, last, out);
    return ec == std::errc() && ptr == last;
}
} // namespace

SettingsKeeper::ShowResult
SettingsKeeper::readAtShow(const std::function<void(int)>& applyPort,
                           const std::function<void(const std::string&)>& applySpacing) {
    // A first run applies nothing: neither callback is called when the key has to be created.
    if (!m_store.keyExists())
        return m_store.createKey() ? ShowResult::Created : ShowResult::CreateFailed;
    if (!m_store.openKey())
        return ShowResult::Read;
    std::string port;
    int index = 0;
    // A "Port" that is missing (empty text), unreadable or not a whole number also skips
    // "Spacing", so the two are applied together or not at all.
    if (m_store.readString("Port", port) && parseWholeNumber(port, index)) {
        applyPort(index);
        std::string spacing;
        if (m_store.readString("Spacing", spacing))
            applySpacing(spacing);
    }
    m_store.closeKey();
    return ShowResult::Read;
}

void SettingsKeeper::writeAtClose(int portIndex, const std::string& spacingText) {
    // When the key is missing or cannot be opened, nothing is written. This keeps writeAtClose
    // from creating the key or touching a file that fails to parse.
    if (!m_store.keyExists() || !m_store.openKey())
        return;
    m_store.writeString("Port", std::to_string(portIndex));
    m_store.writeString("Spacing", spacingText);
    m_store.closeKey();
}

} // namespace k3vm5td
