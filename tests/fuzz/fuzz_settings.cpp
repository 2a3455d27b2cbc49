// The stored settings as the main window reads and writes them, with a store that answers
// each operation as the input says and holds arbitrary texts: the port is applied only
// from a text that is a whole number, the interval only after it and unchanged, and
// nothing is stored into a key that does not exist.

#include "app/settings.h"
#include "fuzzinput.h"

#include <climits>
#include <cstdlib>
#include <optional>

using namespace k3vm5td;

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

class ScriptedStore final : public SettingsStore {
public:
    bool exists = false, opens = false, creates = false, portReads = false, spacingReads = false,
         writes = false;
    std::string port, spacing;
    int opened = 0, closed = 0, written = 0;

    bool keyExists() override { return exists; }
    bool openKey() override {
        opened += opens;
        return opens;
    }
    bool createKey() override {
        exists = exists || creates;
        return creates;
    }
    bool readString(const std::string& name, std::string& value) override {
        check(opened > closed); // only from an open key
        if (name == "Port" && portReads)
            value = port;
        else if (name == "Spacing" && spacingReads)
            value = spacing;
        else
            return false;
        return true;
    }
    bool writeString(const std::string& name, const std::string& value) override {
        check(opened > closed);
        check(name == "Port" || name == "Spacing");
        (name == "Port" ? port : spacing) = value;
        ++written;
        return writes;
    }
    void closeKey() override { ++closed; }
};

// A whole number as a person writes one: an optional sign, then decimal digits only.
std::optional<int> wholeNumber(const std::string& text) {
    std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (i == text.size())
        return std::nullopt;
    long long v = 0;
    for (std::size_t k = i; k < text.size(); ++k) {
        if (text[k] < '0' || text[k] > '9')
            return std::nullopt;
        v = v * 10 + (text[k] - '0');
        if (v > static_cast<long long>(INT_MAX) + 1)
            return std::nullopt;
    }
    if (text[0] == '-')
        v = -v;
    if (v < INT_MIN || v > INT_MAX)
        return std::nullopt;
    return static_cast<int>(v);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in{data, size};
    const std::uint8_t flags = in.byte();
    ScriptedStore store;
    store.exists = flags & 0x01;
    store.opens = flags & 0x02;
    store.creates = flags & 0x04;
    store.portReads = flags & 0x08;
    store.spacingReads = flags & 0x10;
    store.writes = flags & 0x20;
    const std::vector<std::uint8_t> portBytes = in.take(in.byte());
    store.port.assign(portBytes.begin(), portBytes.end());
    const std::vector<std::uint8_t> spacingBytes = in.rest();
    store.spacing.assign(spacingBytes.begin(), spacingBytes.end());
    const bool existed = store.exists;
    const std::string storedPort = store.port;
    const std::string storedSpacing = store.spacing;

    SettingsKeeper keeper(store);
    std::optional<int> appliedPort;
    std::optional<std::string> appliedSpacing;
    const auto result = keeper.readAtShow(
        [&](int index) {
            check(!appliedPort && !appliedSpacing); // once, and before the interval
            appliedPort = index;
        },
        [&](const std::string& text) {
            check(appliedPort.has_value() && !appliedSpacing);
            appliedSpacing = text;
        });

    if (!existed) {
        check(!appliedPort && !appliedSpacing && store.opened == 0);
        check(result == (store.creates ? SettingsKeeper::ShowResult::Created
                                       : SettingsKeeper::ShowResult::CreateFailed));
    } else {
        check(store.opened == store.closed);
        const std::optional<int> expected =
            (store.opens && store.portReads) ? wholeNumber(storedPort) : std::nullopt;
        check(appliedPort == expected);
        if (appliedSpacing)
            check(*appliedSpacing == storedSpacing);
        else
            check(!expected || !store.spacingReads);
    }

    // Closing stores exactly what the window shows, and only into a key that is there.
    const int index = appliedPort.value_or(0);
    const std::string text = appliedSpacing.value_or(storedSpacing);
    const int writtenBefore = store.written;
    keeper.writeAtClose(index, text);
    if (!store.exists || !store.opens) {
        check(store.written == writtenBefore);
    } else {
        check(store.port == std::to_string(index));
        check(store.spacing == text);
    }
    check(store.opened == store.closed);
    return 0;
}
