/*
 * Keeps the settings key as a per-user INI file. openKey checks the whole file and keeps a
 * snapshot of its lines. readString answers from that snapshot, while writeString reloads the
 * current file, replaces or appends one entry and swaps the result in atomically before refreshing
 * the snapshot. closeKey drops the snapshot, and read and write both fail until openKey has
 * succeeded. A file that fails the format check cannot be opened, and then nothing is ever written
 * into it.
 */
#include "app/settingsstore_ini.h"

#include "serial/configdir.h"
#include "serial/hextext.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace k3vm5td {

namespace {

constexpr const char* kFileName = "R2WB_6HC.ini";
constexpr std::size_t kMaxFileBytes = 64 * 1024;

// lines and ends run in parallel: ends[i] belongs to lines[i].
struct ParsedFile {
    std::vector<std::string> lines; // without line ends and without a leading BOM
    // Each line's own end, kept as it was: a file with mixed ends may hold a line whose
    // text ends in CR, which would read differently under another end. Empty for a last
    // line without one; such a line and new lines get the first line's kind of end.
    std::vector<std::string> ends;
    bool crlf = false; // the file's first line ends in CR LF
};

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string trim(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b]))
        ++b;
    while (e > b && isBlank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

// Only ASCII letters are folded, so "PORT" matches "port", but bytes of 0x80 and above must be
// equal.
bool sameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// A line of only spaces and tabs counts as blank and so as a comment.
bool isComment(const std::string& line) {
    const std::string t = trim(line);
    return t.empty() || t[0] == ';' || t[0] == '#';
}

// Splits an entry line; false for a line that is no Name=Value.
bool splitEntry(const std::string& line, std::string& name, std::string& rawValue) {
    // The first '=' splits the line, so a value may hold further '=': "a=b=c" gives name "a" and
    // raw value "b=c".
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos)
        return false;
    name = trim(line.substr(0, eq));
    rawValue = trim(line.substr(eq + 1));
    // An empty name ("=5") or a name starting with '[' ("[x]=1") is no entry, so loadFile rejects
    // a file holding such a line.
    return !name.empty() && name[0] != '[';
}

// The text of a raw value; false when it is no plain string (see the header).
bool decodeValue(const std::string& raw, std::string& out) {
    out.clear();
    if (!raw.empty() && raw[0] == '@')
        return false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash as the last character has nothing to escape and fails.
        if (++i >= raw.size())
            return false;
        switch (raw[i]) {
        case '\\':
            out += '\\';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'x': {
            // Two characters must follow the 'x'. For raw "\x4" the size is 3 and i is 1, so i + 2
            // equals 3 and the value fails.
            if (i + 2 >= raw.size())
                return false;
            const int hi = hexDigit(static_cast<unsigned char>(raw[i + 1]));
            const int lo = hexDigit(static_cast<unsigned char>(raw[i + 2]));
            // An escape for byte zero fails, so a decoded value can never hold a NUL.
            if (hi < 0 || lo < 0 || (hi == 0 && lo == 0))
                return false;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

std::string encodeValue(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // A space at either end would be lost to trim when read back, so it is written as an
        // escape; inner spaces stay literal.
        const bool edge = i == 0 || i + 1 == text.size();
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F || (edge && c == ' ') || (i == 0 && c == '@')) {
            out += "\\x";
            out += hexDigits(c, 2);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Reads and checks the whole file; false when it cannot be read or is not this format.
bool loadFile(const std::string& path, ParsedFile& parsed) {
    parsed = {};
    // O_NONBLOCK keeps the open from hanging on a FIFO placed at the path; fstat then rejects
    // anything that is not a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) > kMaxFileBytes) {
        ::close(fd);
        return false;
    }
    std::string data;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<std::size_t>(n));
        // The size is checked again while reading because the file may grow after fstat.
        if (data.size() > kMaxFileBytes) { // grew while being read
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    if (data.find('\0') != std::string::npos)
        return false;
    // A leading UTF-8 BOM is dropped, and render does not restore it, so a rewritten file has
    // none.
    if (data.compare(0, 3, "\xEF\xBB\xBF") == 0)
        data.erase(0, 3);
    std::size_t pos = 0;
    while (pos < data.size()) {
        std::size_t end = data.find('\n', pos);
        const bool terminated = end != std::string::npos;
        if (!terminated)
            end = data.size();
        std::string line = data.substr(pos, end - pos);
        std::string lineEnd = terminated ? "\n" : "";
        // Only a CR directly before the LF, or at the very end of an unterminated last line, is
        // taken as part of the line end. Only the first line decides crlf. For an unterminated
        // "a\r" the CR is stripped and its end stays empty, so render gives it the file's usual
        // end.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
            if (terminated)
                lineEnd = "\r\n";
            if (parsed.lines.empty())
                parsed.crlf = true;
        }
        std::string name, raw;
        // One line that is neither comment nor entry makes the whole file unreadable, so it is
        // never rewritten.
        if (!isComment(line) && !splitEntry(line, name, raw))
            return false;
        parsed.lines.push_back(std::move(line));
        parsed.ends.push_back(std::move(lineEnd));
        // For an unterminated last line, end equals the size, so this steps past the data and ends
        // the loop.
        pos = end + 1;
    }
    return true;
}

// The file's text as it would be written.
std::string render(const ParsedFile& parsed) {
    // Every line gets an end when rendered, so a rewritten file always ends with a line end.
    const char* const newEnd = parsed.crlf ? "\r\n" : "\n";
    std::string out;
    for (std::size_t i = 0; i < parsed.lines.size(); ++i) {
        out += parsed.lines[i];
        const bool own = i < parsed.ends.size() && !parsed.ends[i].empty();
        out += own ? parsed.ends[i] : newEnd;
    }
    return out;
}

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as failure so the loop cannot spin forever.
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// "name" gives ".", "/x" gives "/" and "/a/b" gives "/a".
std::string dirOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Replaces the file at target (a real path, no link) with data, atomically.
bool replaceFile(const std::string& target, const std::string& data) {
    struct stat old {};
    if (::stat(target.c_str(), &old) != 0 || !S_ISREG(old.st_mode))
        return false; // gone meanwhile: the key is not created anew
    // The temporary file sits in the target's directory so the rename stays on one filesystem.
    std::string tmp = dirOf(target) + "/." + kFileName + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0)
        return false;
    // The old file's permission bits are copied, and the data is synced before the rename. A
    // failing close also counts as failure.
    bool ok = ::fchmod(fd, old.st_mode & 07777) == 0 && writeAll(fd, data) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok)
        ok = ::rename(tmp.c_str(), target.c_str()) == 0;
    // On any failure the temporary file is removed and the target is left as it was.
    if (!ok)
        ::unlink(tmp.c_str());
    return ok;
}

// Creates every missing directory of path, private to the user as the XDG rules ask.
bool makeDirs(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    const std::string parent = dirOf(path);
    if (parent != path && !makeDirs(parent))
        return false;
    // EEXIST is accepted when another process creates the directory between the stat and the
    // mkdir.
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

} // namespace

IniSettingsStore::IniSettingsStore(std::string filePath) : m_path(std::move(filePath)) {}

std::string IniSettingsStore::defaultPath() {
    const std::string dir = configDirectory();
    return dir.empty() ? std::string() : dir + "/" + kFileName;
}

bool IniSettingsStore::keyExists() {
    struct stat st {};
    return !m_path.empty() && ::stat(m_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IniSettingsStore::openKey() {
    // Closing first means a failed open leaves the key closed, not holding an older snapshot.
    closeKey();
    ParsedFile parsed;
    if (m_path.empty() || !loadFile(m_path, parsed))
        return false;
    m_lines = std::move(parsed.lines);
    m_open = true;
    return true;
}

bool IniSettingsStore::createKey() {
    if (m_path.empty() || !makeDirs(dirOf(m_path)))
        return false;
    // O_EXCL never truncates an existing file. If a regular file already appeared there, that
    // counts as success.
    const int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0)
        return errno == EEXIST && keyExists();
    return ::close(fd) == 0;
}

bool IniSettingsStore::readString(const std::string& name, std::string& value) {
    if (!m_open)
        return false;
    const std::string* found = nullptr;
    std::string entryName, raw, rawFound;
    for (const std::string& line : m_lines) {
        // The scan goes on after the first match so that a name given twice can be caught.
        if (isComment(line) || !splitEntry(line, entryName, raw) || !sameName(entryName, name))
            continue;
        if (found)
            return false; // given twice
        found = &line;
        rawFound = raw;
    }
    if (!found) {
        value.clear(); // a missing value reads as the empty text
        return true;
    }
    std::string text;
    if (!decodeValue(rawFound, text) || text.find('\0') != std::string::npos)
        return false;
    value = std::move(text);
    return true;
}

bool IniSettingsStore::writeString(const std::string& name, const std::string& value) {
    // The name must not contain '=', CR or LF and must have no blanks at its ends, so the written
    // line splits back into the same name.
    if (!m_open || name.empty() || name.find_first_of("=\r\n") != std::string::npos ||
        trim(name) != name)
        return false;
    // Work on the file as it is now, not as it was opened: entries someone added
    // meanwhile are kept.
    char resolved[PATH_MAX];
    // realpath follows a link to its target, so the target is replaced and the link stays. It also
    // fails when the file has gone, so writing never recreates it.
    if (!::realpath(m_path.c_str(), resolved))
        return false;
    ParsedFile parsed;
    if (!loadFile(resolved, parsed))
        return false;
    const std::string line = name + "=" + encodeValue(value);
    bool replaced = false;
    std::vector<std::string> lines, ends;
    std::string entryName, raw;
    for (std::size_t i = 0; i < parsed.lines.size(); ++i) {
        std::string& l = parsed.lines[i];
        // The first matching entry is replaced in place and keeps its line end. Later entries of
        // the same name are dropped, so writing also removes a duplicate.
        if (!isComment(l) && splitEntry(l, entryName, raw) && sameName(entryName, name)) {
            if (!replaced) {
                lines.push_back(line);
                ends.push_back(parsed.ends[i]);
            }
            replaced = true;
            continue;
        }
        lines.push_back(std::move(l));
        ends.push_back(std::move(parsed.ends[i]));
    }
    if (!replaced) {
        lines.push_back(line);
        // An appended entry has an empty end, so render gives it the file's usual line end.
        ends.emplace_back();
    }
    parsed.lines = std::move(lines);
    parsed.ends = std::move(ends);
    if (!replaceFile(resolved, render(parsed)))
        return false;
    // The snapshot becomes the file as just written, so later reads see this value and any entries
    // added meanwhile.
    m_lines = std::move(parsed.lines);
    return true;
}

void IniSettingsStore::closeKey() {
    m_open = false;
    m_lines.clear();
}

std::unique_ptr<SettingsStore> createPlatformSettingsStore() {
    return std::make_unique<IniSettingsStore>(IniSettingsStore::defaultPath());
}

} // namespace k3vm5td
