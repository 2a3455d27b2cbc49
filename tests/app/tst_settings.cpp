// The rules by which the main window restores and stores its port and sampling interval
// (SettingsKeeper, on a fake store), and the INI file that keeps them off Windows.

#include "app/settings.h"
#include "app/settingsstore.h"
#ifndef _WIN32
#include "app/settingsstore_ini.h"
#endif

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <optional>
#include <string>

using namespace k3vm5td;

// Registering ShowResult as a metatype lets it be a QTest column and be read back by QFETCH.
Q_DECLARE_METATYPE(SettingsKeeper::ShowResult)

namespace {

// A value's state in the fake store: a missing value is simply absent from the map.
constexpr const char* kForeignType = "\x01<another type>";

// An in-memory SettingsStore whose flags decide each call's outcome. Values can be read or written
// only between a successful openKey and closeKey, which lets a test check that the keeper closed
// the key again.
class FakeStore final : public SettingsStore {
public:
    // Whether the key is present; createKey sets it once creation succeeds.
    bool exists = true;
    bool canCreate = true;
    bool canOpen = true;
    // Set only by openKey, when the key exists and may be opened; closeKey clears it.
    bool open = false;
    std::map<std::string, std::string> values; // kForeignType marks a value of another type
    // Records only writes, so a test can prove that a path wrote nothing; values is updated too,
    // so a later read sees the write.
    std::map<std::string, std::string> written;
    // Counts every createKey call, failed ones included.
    int creates = 0;

    bool keyExists() override { return exists; }
    // A missing key fails to open even when canOpen is set.
    bool openKey() override {
        open = exists && canOpen;
        return open;
    }
    bool createKey() override {
        ++creates;
        if (!canCreate)
            return false;
        exists = true;
        return true;
    }
    // A missing value succeeds with an empty string, which is how a missing Spacing comes to be
    // applied as empty. A value of another type fails and leaves the output untouched.
    bool readString(const std::string& name, std::string& value) override {
        if (!open)
            return false;
        const auto it = values.find(name);
        if (it == values.end()) {
            value.clear();
            return true;
        }
        if (it->second == kForeignType)
            return false;
        value = it->second;
        return true;
    }
    // Writing needs an open key; it updates both maps.
    bool writeString(const std::string& name, const std::string& value) override {
        if (!open)
            return false;
        written[name] = value;
        values[name] = value;
        return true;
    }
    void closeKey() override { open = false; }
};

// What readAtShow passed to its two callbacks. An empty optional means that callback never ran.
struct Applied {
    std::optional<int> port;
    std::optional<std::string> spacing;
};

// Runs one readAtShow on a fresh keeper, recording what each callback received. The result is
// stored only when a pointer is given.
Applied show(SettingsStore& store, SettingsKeeper::ShowResult* result = nullptr) {
    SettingsKeeper keeper(store);
    Applied a;
    const auto r =
        keeper.readAtShow([&](int p) { a.port = p; }, [&](const std::string& s) { a.spacing = s; });
    if (result)
        *result = r;
    return a;
}

// The "none" of the data tables: a port or text that must not have been applied.
constexpr int kNoPort = INT_MIN;
// Serves two uses: in the store it means the value is absent; as an expected spacing it means none
// was applied.
const QByteArray kNothing = QByteArrayLiteral("<nothing>");

// kNoPort demands that no port was applied; on failure the message shows the port that was applied
// after all.
void checkApplied(const Applied& a, int port, const QByteArray& spacing) {
    if (port == kNoPort)
        QVERIFY2(!a.port, a.port ? QByteArray::number(*a.port).constData() : "");
    else {
        QVERIFY(a.port);
        QCOMPARE(*a.port, port);
    }
    if (spacing == kNothing)
        QVERIFY2(!a.spacing, a.spacing ? a.spacing->c_str() : "");
    else {
        QVERIFY(a.spacing);
        QCOMPARE(QByteArray::fromStdString(*a.spacing), spacing);
    }
}

#ifndef _WIN32
// An unreadable file returns a marker rather than empty bytes, so it cannot pass as an empty file.
QByteArray readAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArrayLiteral("<unreadable>");
    return f.readAll();
}

// Parent directories are made first. A failed QVERIFY here returns only from this helper, though
// the failure is still recorded for the test.
void writeFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(data), data.size());
}
#endif

} // namespace

// init gives each test function, and each data row, its own temporary directory. XDG_CONFIG_HOME
// points at its cfg subdirectory, so the platform store reads and writes only there.
class TestSettings : public QObject {
    Q_OBJECT

    QTemporaryDir* m_dir = nullptr;
    // HOME as it was at start; cleanup puts it back, since iniPathFromEnvironment changes it.
    QByteArray m_home;
    // Where the INI store is expected under the XDG_CONFIG_HOME that init sets.
    QString iniPath() const { return m_dir->filePath(QStringLiteral("cfg/k3vm5td/R2WB_6HC.ini")); }

private slots:
    void initTestCase() { m_home = qgetenv("HOME"); }
    void init() {
        m_dir = new QTemporaryDir;
        QVERIFY(m_dir->isValid());
        qputenv("XDG_CONFIG_HOME", m_dir->filePath(QStringLiteral("cfg")).toLocal8Bit());
    }
    // Deleting the QTemporaryDir removes every file a test made. XDG_CONFIG_HOME needs no
    // restoring, because init sets it afresh each time.
    void cleanup() {
        qputenv("HOME", m_home);
        delete m_dir;
        m_dir = nullptr;
    }

    // --- the show/close rules, on the fake store ---

    void showRules_data() {
        QTest::addColumn<bool>("exists");
        QTest::addColumn<bool>("canCreate");
        QTest::addColumn<bool>("canOpen");
        QTest::addColumn<QByteArray>("port"); // kNothing: no such value
        QTest::addColumn<QByteArray>("spacing");
        QTest::addColumn<SettingsKeeper::ShowResult>("result");
        QTest::addColumn<int>("appliedPort");
        QTest::addColumn<QByteArray>("appliedSpacing");

        using R = SettingsKeeper::ShowResult;
        const QByteArray foreign(kForeignType);
        // clang-format off
        QTest::newRow("first run creates the key, applies nothing") << false << true << true << kNothing << kNothing << R::Created << kNoPort << kNothing;
        QTest::newRow("key cannot be created") << false << false << true << kNothing << kNothing << R::CreateFailed << kNoPort << kNothing;
        // The key exists but cannot be opened: the result is still Read, yet the stored values are
        // ignored and nothing is applied.
        QTest::newRow("key cannot be opened") << true << true << false << QByteArray("3") << QByteArray("200") << R::Read << kNoPort << kNothing;
        QTest::newRow("Port 3, Spacing 200") << true << true << true << QByteArray("3") << QByteArray("200") << R::Read << 3 << QByteArray("200");
        // -1 passes through as the value for no port selected.
        QTest::newRow("Port -1, none selected") << true << true << true << QByteArray("-1") << QByteArray("50") << R::Read << -1 << QByteArray("50");
        // A leading plus sign is accepted: "+3" reads as 3.
        QTest::newRow("Port +3") << true << true << true << QByteArray("+3") << QByteArray("50") << R::Read << 3 << QByteArray("50");
        // No range check is made at read: 9 is applied, although the names go only up to COM8.
        QTest::newRow("Port 9 passes through") << true << true << true << QByteArray("9") << QByteArray("50") << R::Read << 9 << QByteArray("50");
        // A failed Port stops reading, so Spacing is not applied even though it is present.
        QTest::newRow("Port missing stops") << true << true << true << kNothing << QByteArray("200") << R::Read << kNoPort << kNothing;
        QTest::newRow("Port empty stops") << true << true << true << QByteArray("") << QByteArray("200") << R::Read << kNoPort << kNothing;
        // From here to the type row, any text that is not a whole int, sign included, is rejected;
        // so is a number that overflows int.
        QTest::newRow("Port not a number") << true << true << true << QByteArray("abc") << QByteArray("200") << R::Read << kNoPort << kNothing;
        QTest::newRow("Port with a tail") << true << true << true << QByteArray("3x") << QByteArray("200") << R::Read << kNoPort << kNothing;
        QTest::newRow("Port with a space") << true << true << true << QByteArray(" 3") << QByteArray("200") << R::Read << kNoPort << kNothing;
        QTest::newRow("Port +-3") << true << true << true << QByteArray("+-3") << QByteArray("200") << R::Read << kNoPort << kNothing;
        QTest::newRow("Port sign alone") << true << true << true << QByteArray("-") << QByteArray("200") << R::Read << kNoPort << kNothing;
        QTest::newRow("Port beyond int") << true << true << true << QByteArray("99999999999") << QByteArray("200") << R::Read << kNoPort << kNothing;
        QTest::newRow("Port of another type") << true << true << true << foreign << QByteArray("200") << R::Read << kNoPort << kNothing;
        // The fake store reads a missing value as empty with success, so Spacing is applied as the
        // empty string.
        QTest::newRow("Spacing missing reads empty") << true << true << true << QByteArray("2") << kNothing << R::Read << 2 << QByteArray("");
        // A Spacing of the wrong type drops only Spacing; the port read before it stays applied.
        QTest::newRow("Spacing of another type") << true << true << true << QByteArray("2") << foreign << R::Read << 2 << kNothing;
        // Spacing is passed as it stands: not trimmed and not checked as a number.
        QTest::newRow("Spacing unchecked text") << true << true << true << QByteArray("2") << QByteArray(" x 12345678 ") << R::Read << 2 << QByteArray(" x 12345678 ");
        // clang-format on
    }
    void showRules() {
        QFETCH(bool, exists);
        QFETCH(bool, canCreate);
        QFETCH(bool, canOpen);
        QFETCH(QByteArray, port);
        QFETCH(QByteArray, spacing);
        QFETCH(SettingsKeeper::ShowResult, result);
        QFETCH(int, appliedPort);
        QFETCH(QByteArray, appliedSpacing);

        FakeStore store;
        store.exists = exists;
        store.canCreate = canCreate;
        store.canOpen = canOpen;
        if (port != kNothing)
            store.values["Port"] = port.toStdString();
        if (spacing != kNothing)
            store.values["Spacing"] = spacing.toStdString();
        SettingsKeeper::ShowResult r{};
        const Applied a = show(store, &r);
        QCOMPARE(r, result);
        checkApplied(a, appliedPort, appliedSpacing);
        // createKey is called exactly once when the key is missing, and never when it exists.
        QCOMPARE(store.creates, exists ? 0 : 1);
        QVERIFY(!store.open); // the key is not left open
        // Showing only reads: nothing is written, whatever the row.
        QVERIFY(store.written.empty());
    }

    // Closing stores the port index as decimal text and the spacing text as given, but only into
    // an existing key that opens.
    void closeRules_data() {
        QTest::addColumn<bool>("exists");
        QTest::addColumn<bool>("canOpen");
        QTest::addColumn<int>("portIndex");
        QTest::addColumn<QByteArray>("spacingText");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<QByteArray>("portText");

        QTest::newRow("initial choices")
            << true << true << 0 << QByteArray("50") << true << QByteArray("0");
        QTest::newRow("COM4, 200")
            << true << true << 3 << QByteArray("200") << true << QByteArray("3");
        QTest::newRow("no selection")
            << true << true << -1 << QByteArray("50") << true << QByteArray("-1");
        // An empty box is stored as the empty string, not skipped.
        QTest::newRow("text as the box shows it")
            << true << true << 7 << QByteArray("") << true << QByteArray("7");
        // A key missing at close is not created again, so nothing is stored.
        QTest::newRow("key gone: not created at close")
            << false << true << 3 << QByteArray("200") << false << QByteArray();
        QTest::newRow("key cannot be opened")
            << true << false << 3 << QByteArray("200") << false << QByteArray();
    }
    void closeRules() {
        QFETCH(bool, exists);
        QFETCH(bool, canOpen);
        QFETCH(int, portIndex);
        QFETCH(QByteArray, spacingText);
        QFETCH(bool, stored);
        QFETCH(QByteArray, portText);

        FakeStore store;
        store.exists = exists;
        store.canOpen = canOpen;
        SettingsKeeper(store).writeAtClose(portIndex, spacingText.toStdString());
        // writeAtClose never calls createKey, whatever the row.
        QCOMPARE(store.creates, 0);
        QCOMPARE(store.exists, exists);
        QVERIFY(!store.open);
        if (!stored) {
            QVERIFY(store.written.empty());
            return;
        }
        // Exactly the two values are written: Port, then Spacing.
        QCOMPARE(store.written.size(), std::size_t(2));
        QCOMPARE(QByteArray::fromStdString(store.written["Port"]), portText);
        QCOMPARE(QByteArray::fromStdString(store.written["Spacing"]), spacingText);
    }

#ifndef _WIN32
    // --- the INI file (Windows keeps the settings in the registry instead) ---

    void iniFirstRunCreatesEmptyAndCloseFillsIt() {
        // The platform store honours XDG_CONFIG_HOME, creating the directories it needs.
        auto store = createPlatformSettingsStore();
        // The first show creates the file empty and applies nothing.
        SettingsKeeper::ShowResult r{};
        Applied a = show(*store, &r);
        QCOMPARE(r, SettingsKeeper::ShowResult::Created);
        checkApplied(a, kNoPort, kNothing);
        QVERIFY(QFileInfo(iniPath()).isFile());
        QCOMPARE(readAll(iniPath()), QByteArray());

        // A second show of the empty key fails at Port: the initial choices stay.
        a = show(*store, &r);
        // A second show reads the empty file as Read, but the missing Port stops it, so nothing is
        // applied.
        QCOMPARE(r, SettingsKeeper::ShowResult::Read);
        checkApplied(a, kNoPort, kNothing);

        // Close writes one name=value line per value, each ended by LF.
        SettingsKeeper(*store).writeAtClose(0, "50");
        QCOMPARE(readAll(iniPath()), QByteArray("Port=0\nSpacing=50\n"));

        // A fresh store from the same environment reads back what the previous one wrote.
        auto next = createPlatformSettingsStore();
        checkApplied(show(*next), 0, "50");
        SettingsKeeper(*next).writeAtClose(3, "200");
        checkApplied(show(*createPlatformSettingsStore()), 3, "200");
    }

    // An absolute XDG_CONFIG_HOME decides the path; otherwise the path falls back to
    // $HOME/.config.
    void iniPathFromEnvironment() {
        const QByteArray home = m_dir->filePath(QStringLiteral("home")).toLocal8Bit();
        qputenv("HOME", home);
        QCOMPARE(QByteArray::fromStdString(IniSettingsStore::defaultPath()),
                 m_dir->filePath(QStringLiteral("cfg/k3vm5td/R2WB_6HC.ini")).toLocal8Bit());
        // A relative XDG_CONFIG_HOME is to be ignored; so is an empty one.
        for (const char* xdg : {"relative/cfg", ""}) {
            qputenv("XDG_CONFIG_HOME", xdg);
            QCOMPARE(QByteArray::fromStdString(IniSettingsStore::defaultPath()),
                     home + "/.config/k3vm5td/R2WB_6HC.ini");
        }
    }

    // Names match case-insensitively, spaces around names and values are dropped, a BOM and a
    // missing final newline are allowed. A bad value spoils only its own entry, while an
    // unparseable file spoils the whole read, which still reports Read.
    void iniRead_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("appliedPort");
        QTest::addColumn<QByteArray>("appliedSpacing");

        // clang-format off
        QTest::newRow("Port 3, Spacing 200") << QByteArray("Port=3\nSpacing=200\n") << 3 << QByteArray("200");
        QTest::newRow("case, spaces, CR LF") << QByteArray("port = 3\r\nSPACING= 200 \r\n") << 3 << QByteArray("200");
        QTest::newRow("BOM, no final newline, Spacing missing") << QByteArray("\xEF\xBB\xBFPort=3") << 3 << QByteArray("");
        QTest::newRow("comments and other entries") << QByteArray("; kept\n# kept\n\nPort=1\nOther=x\nSpacing=7\n") << 1 << QByteArray("7");
        QTest::newRow("Port 9 passes through") << QByteArray("Port=9\nSpacing=200\n") << 9 << QByteArray("200");
        QTest::newRow("Port not a number") << QByteArray("Port=abc\nSpacing=200\n") << kNoPort << kNothing;
        // No inline comments are recognised, so "3 ; COM4" is not a number and Port is rejected.
        QTest::newRow("Port with a comment after it") << QByteArray("Port=3 ; COM4\nSpacing=200\n") << kNoPort << kNothing;
        QTest::newRow("Port missing") << QByteArray("Spacing=200\n") << kNoPort << kNothing;
        // Typed values in Qt's @Variant notation are not decoded, so Port is rejected.
        QTest::newRow("Port typed, Qt style") << QByteArray("Port=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x3)\nSpacing=200\n") << kNoPort << kNothing;
        // Port given twice, even with different case, is ambiguous and rejected.
        QTest::newRow("Port given twice") << QByteArray("Port=3\nport=4\nSpacing=200\n") << kNoPort << kNothing;
        // From here to the NUL row, a typed or wrongly escaped Spacing is dropped while Port stays
        // applied.
        QTest::newRow("Spacing typed") << QByteArray("Port=3\nSpacing=@ByteArray(200)\n") << 3 << kNothing;
        QTest::newRow("Spacing bad escape") << QByteArray("Port=3\nSpacing=2\\q\n") << 3 << kNothing;
        QTest::newRow("Spacing short hex escape") << QByteArray("Port=3\nSpacing=2\\x4\n") << 3 << kNothing;
        QTest::newRow("Spacing trailing backslash") << QByteArray("Port=3\nSpacing=2\\\n") << 3 << kNothing;
        QTest::newRow("Spacing NUL escape") << QByteArray("Port=3\nSpacing=\\x00\n") << 3 << kNothing;
        QTest::newRow("Spacing escapes") << QByteArray("Port=3\nSpacing=\\x20a\\\\b\\t\\x40\\x20\n") << 3 << QByteArray(" a\\b\t@ ");
        QTest::newRow("Spacing empty") << QByteArray("Port=3\nSpacing=\n") << 3 << QByteArray("");
        QTest::newRow("Spacing UTF-8") << QByteArray("Port=3\nSpacing=二百\n") << 3 << QByteArray("二百");
        // A section header makes the file unparseable as a whole, so even a valid Port is not
        // applied.
        QTest::newRow("unparseable: section") << QByteArray("[R2WB_6HC]\nPort=3\nSpacing=200\n") << kNoPort << kNothing;
        QTest::newRow("unparseable: no '='") << QByteArray("Port 3\nSpacing=200\n") << kNoPort << kNothing;
        QTest::newRow("unparseable: empty name") << QByteArray("=3\nPort=3\n") << kNoPort << kNothing;
        // The explicit length 20 keeps the embedded NUL: 7 bytes for the first line, 9 up to the
        // NUL, 1 for the NUL and 3 after it.
        QTest::newRow("unparseable: NUL byte") << QByteArray("Port=3\nSpacing=2\0" "00\n", 20) << kNoPort << kNothing;
        // 19 bytes of valid lines plus 70000 '#' bytes make the file too large, so none of it is
        // read.
        QTest::newRow("unparseable: too large") << (QByteArray("Port=3\nSpacing=200\n") + QByteArray(70000, '#')) << kNoPort << kNothing;
        // clang-format on
    }
    // The file is read through an IniSettingsStore opened on the path directly, so the environment
    // plays no part.
    void iniRead() {
        QFETCH(QByteArray, content);
        QFETCH(int, appliedPort);
        QFETCH(QByteArray, appliedSpacing);
        writeFile(iniPath(), content);
        IniSettingsStore store(iniPath().toStdString());
        SettingsKeeper::ShowResult r{};
        checkApplied(show(store, &r), appliedPort, appliedSpacing);
        QCOMPARE(r, SettingsKeeper::ShowResult::Read);
        QCOMPARE(readAll(iniPath()), content); // reading never writes
    }

    // Texts that must be escaped to survive a write: spaces at the ends, a leading @, backslashes,
    // control characters including newline, and =, #, ; and [.
    void iniRoundTrip_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("empty") << QByteArray("");
        QTest::newRow("number") << QByteArray("50");
        QTest::newRow("spaces at the ends") << QByteArray("  7 ");
        QTest::newRow("leading @") << QByteArray("@Variant(x)");
        QTest::newRow("backslashes") << QByteArray("a\\b\\\\x20");
        QTest::newRow("control characters") << QByteArray("t\tn\nr\r\x01\x7f");
        QTest::newRow("equals and hash") << QByteArray("=#;[x]");
        QTest::newRow("UTF-8") << QByteArray("二百毫秒");
        QTest::newRow("long") << QByteArray(5000, '9');
    }
    // createKey comes first, because writeAtClose does not create a missing key (see closeRules).
    void iniRoundTrip() {
        QFETCH(QByteArray, text);
        IniSettingsStore store(iniPath().toStdString());
        QVERIFY(store.createKey());
        SettingsKeeper(store).writeAtClose(-1, text.toStdString());
        // -1 goes into the Port value while the text goes into Spacing, and both must read back
        // exactly; escaping keeps even a text with a newline to one line.
        checkApplied(show(store), -1, text);
        // One line per value, whatever the text.
        QCOMPARE(readAll(iniPath()).count('\n'), 2);
    }

    // A write changes only the Port line in place and appends Spacing at the end, with the file's
    // CR LF ends. Comments, other entries and blank lines stay, no other file is left in the
    // directory, and the permissions are kept.
    void iniWriteKeepsEverythingElse() {
        const QString dir = QFileInfo(iniPath()).absolutePath();
        writeFile(dir + QStringLiteral("/other.txt"), "not ours\n");
        writeFile(iniPath(), "; my port\r\nPort=5\r\nColour=blue\r\n\r\n# end\r\n");
        QFile::setPermissions(iniPath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        IniSettingsStore store(iniPath().toStdString());
        SettingsKeeper(store).writeAtClose(2, "75");
        QCOMPARE(readAll(iniPath()),
                 QByteArray("; my port\r\nPort=2\r\nColour=blue\r\n\r\n# end\r\nSpacing=75\r\n"));
        QCOMPARE(readAll(dir + QStringLiteral("/other.txt")), QByteArray("not ours\n"));
        QStringList files = QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System);
        files.sort();
        QCOMPARE(files, QStringList({QStringLiteral("R2WB_6HC.ini"), QStringLiteral("other.txt")}));
        // 0x7077 masks the owner, group and other bits and leaves out the user bits, which depend
        // on who runs the test.
        QCOMPARE(QFile::permissions(iniPath()) & QFileDevice::Permissions(0x7077),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }

    // Mixed line ends: a line that ends in CR CR LF holds a value ending in CR, which
    // must not change when another value is written; nor must a last line without an end.
    void iniWriteKeepsEachLineEnd() {
        // The CR CR LF line keeps all three bytes. The unterminated last line gets an LF before
        // the appended Spacing line, which ends in LF as well.
        writeFile(iniPath(), "Port=5\nColour=blue\r\r\nName=x");
        IniSettingsStore store(iniPath().toStdString());
        SettingsKeeper(store).writeAtClose(2, "75");
        QCOMPARE(readAll(iniPath()), QByteArray("Port=2\nColour=blue\r\r\nName=x\nSpacing=75\n"));
    }

    // The write goes through the symbolic link to its target, and the link remains a link rather
    // than being replaced by a file.
    void iniSymlinkStaysALink() {
        const QString target = m_dir->filePath(QStringLiteral("dotfiles/settings.ini"));
        writeFile(target, "Port=1\n");
        QDir().mkpath(QFileInfo(iniPath()).absolutePath());
        QVERIFY(QFile::link(target, iniPath()));
        IniSettingsStore store(iniPath().toStdString());
        SettingsKeeper(store).writeAtClose(4, "60");
        QVERIFY(QFileInfo(iniPath()).isSymLink());
        QCOMPARE(readAll(target), QByteArray("Port=4\nSpacing=60\n"));
    }

    // A file with a section header cannot be parsed, so closing leaves it byte for byte as it was.
    void iniHandEditedFileIsNotOverwritten() {
        const QByteArray content("[section]\nPort=3\n");
        writeFile(iniPath(), content);
        IniSettingsStore store(iniPath().toStdString());
        SettingsKeeper(store).writeAtClose(1, "10");
        QCOMPARE(readAll(iniPath()), content);
    }

    // The file is removed after show; close must not recreate it.
    void iniKeyRemovedWhileRunning() {
        writeFile(iniPath(), "Port=3\nSpacing=200\n");
        IniSettingsStore store(iniPath().toStdString());
        checkApplied(show(store), 3, "200");
        QVERIFY(QFile::remove(iniPath()));
        SettingsKeeper(store).writeAtClose(3, "200");
        QVERIFY(!QFileInfo::exists(iniPath()));

        // Also when it goes between opening the key and writing a value.
        writeFile(iniPath(), "Port=3\n");
        QVERIFY(store.openKey());
        QVERIFY(QFile::remove(iniPath()));
        // Writing fails when the file has gone since openKey, and closeKey leaves no file behind,
        // not even a hidden temporary one.
        QVERIFY(!store.writeString("Port", "1"));
        store.closeKey();
        QVERIFY(!QFileInfo::exists(iniPath()));
        QCOMPARE(QDir(QFileInfo(iniPath()).absolutePath()).entryList(QDir::Files | QDir::Hidden),
                 QStringList());

        // The next run creates it anew.
        SettingsKeeper::ShowResult r{};
        // The file has gone, so the next show reports Created again.
        show(store, &r);
        QCOMPARE(r, SettingsKeeper::ShowResult::Created);
    }

    void iniKeyCannotBeCreated_data() {
        QTest::addColumn<QString>("blocker"); // a regular file where a directory is needed
        QTest::addColumn<QString>("xdg");
        // The tests run as root, which no permission bit stops: a file in the way does.
        QTest::newRow("config home is a file") << QStringLiteral("cfg") << QStringLiteral("cfg");
        QTest::newRow("program directory is a file")
            << QStringLiteral("cfg/k3vm5td") << QStringLiteral("cfg");
        // With no blocker, mkpath makes the INI path itself a directory, so no file can be created
        // there.
        QTest::newRow("the key's place is a directory") << QString() << QStringLiteral("cfg");
    }
    void iniKeyCannotBeCreated() {
        QFETCH(QString, blocker);
        QFETCH(QString, xdg);
        if (blocker.isEmpty())
            QVERIFY(QDir().mkpath(iniPath()));
        else
            writeFile(m_dir->filePath(blocker), "in the way\n");
        // Set after the blocker exists, so that the platform store sees the blocked path.
        qputenv("XDG_CONFIG_HOME", m_dir->filePath(xdg).toLocal8Bit());
        auto store = createPlatformSettingsStore();
        SettingsKeeper::ShowResult r{};
        checkApplied(show(*store, &r), kNoPort, kNothing);
        QCOMPARE(r, SettingsKeeper::ShowResult::CreateFailed);
        // A failed creation must leave the blocking file untouched.
        if (!blocker.isEmpty())
            QCOMPARE(readAll(m_dir->filePath(blocker)), QByteArray("in the way\n"));
        // CreateFailed at show also means nothing is written at close, and no file appears.
        SettingsKeeper(*store).writeAtClose(0, "50"); // silently nothing
        QVERIFY(!QFileInfo(iniPath()).isFile());
    }
#endif
};

// Only a QCoreApplication is created; these tests need no widgets.
QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
