// The INI file that holds the settings where there is no registry, as whatever a user or
// a broken disk left in it: reading must have a defined outcome, and a value written into
// a file that could be opened must read back unchanged, with the other value untouched.
//
// Input: the length of the text to write, that text, then the file's contents.

#include "app/settingsstore_ini.h"
#include "fuzzinput.h"

#include <QTemporaryDir>
#include <cstdlib>
#include <fstream>

using namespace k3vm5td;

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

struct Read {
    bool ok = false;
    std::string value;
    bool operator==(const Read&) const = default;
};

Read readValue(const std::string& path, const std::string& name) {
    IniSettingsStore store(path);
    Read r;
    if (store.openKey())
        r.ok = store.readString(name, r.value);
    store.closeKey();
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static QTemporaryDir dir;
    const std::string path = dir.filePath("R2WB_6HC.ini").toStdString();

    FuzzInput in{data, size};
    const std::vector<std::uint8_t> textBytes = in.take(in.byte());
    const std::string text(textBytes.begin(), textBytes.end());
    const std::vector<std::uint8_t> file = in.rest();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()),
                  static_cast<std::streamsize>(file.size()));
    }

    IniSettingsStore store(path);
    check(store.keyExists());
    if (!store.openKey())
        return 0; // a file that is no such key is left alone
    std::string port, spacing;
    const bool portOk = store.readString("Port", port);
    store.readString("Spacing", spacing);
    if (!portOk)
        port.clear();

    if (store.writeString("Spacing", text)) {
        store.closeKey();
        if (text.find('\0') == std::string::npos)
            check(readValue(path, "Spacing") == (Read{true, text}));
        check(readValue(path, "Port") == (Read{portOk, port}));
    }
    store.closeKey();
    return 0;
}
