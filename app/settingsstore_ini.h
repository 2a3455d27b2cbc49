#pragma once

// The settings key as a per-user INI file, for platforms without a registry:
// $XDG_CONFIG_HOME/k3vm5td/R2WB_6HC.ini (~/.config/... when XDG_CONFIG_HOME is unset).
// The file's existence stands for the key's existence.
//
// The file is UTF-8 text, one entry per line:
//
//     Port=3
//     Spacing=200
//
// - Blank lines and lines beginning with ';' or '#' are comments. Entries of other
//   names and comments are kept as they are when a value is written.
// - The name is the text before the first '=', spaces around it ignored; names match
//   without regard to case, as registry value names do.
// - The value is the rest of the line, spaces at either end ignored, with the escapes
//   \\ \n \r \t \xHH. The writer escapes backslashes, control characters, spaces at
//   either end and a leading '@', so that every text comes back unchanged.
//
// The key holds string values only, so "a value of another type" (a read failure, as a
// registry value that is not REG_SZ) is an entry that is no plain string:
// - a typed value in the form Qt's INI files use for anything but text, a value that
//   begins with an unescaped '@' (@Variant(...), @ByteArray(...), ...);
// - a value whose escapes do not decode, or that decodes to a NUL byte;
// - a name given more than once, whose value is then ambiguous.
// A file that cannot be taken as this format at all (larger than 64 KiB, holding a NUL
// byte, a line that is neither comment nor Name=Value, a [section] line) or cannot be
// read is a key that cannot be opened: reading stops there, and nothing is written into
// it at close, so a file the user edited by hand is never overwritten.
//
// A value is written by replacing the whole file atomically (a temporary file in the
// same directory, renamed over it), so a failed write leaves the old file whole and no
// other file of the directory is touched. A symbolic link at the file's place is
// followed and stays a link. Writing into a file that has gone meanwhile fails: the key
// is not created at close.

#include "app/settingsstore.h"

#include <string>
#include <vector>

namespace k3vm5td {

class IniSettingsStore final : public SettingsStore {
public:
    explicit IniSettingsStore(std::string filePath);

    // The file of this user: from XDG_CONFIG_HOME (only when absolute), else from HOME
    // or the user's home directory; empty when there is none.
    static std::string defaultPath();

    const std::string& path() const { return m_path; }

    bool keyExists() override;
    bool openKey() override;
    bool createKey() override;
    bool readString(const std::string& name, std::string& value) override;
    bool writeString(const std::string& name, const std::string& value) override;
    void closeKey() override;

private:
    std::string m_path;
    bool m_open = false;
    std::vector<std::string> m_lines; // the file as opened, for reading
};

} // namespace k3vm5td
