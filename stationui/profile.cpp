/*
 * Loads the station's INI profile, lays the command line over it, and remembers the last profile
 * in the user's settings. loadProfile resets the profile to defaultPlan, then reads [test] through
 * readTest, [flash] through readFlash, then [station] and [slots]; the first bad value stops it
 * with a message naming the file and key. applyOptions then replaces slots, report folder, store
 * and name from the options and checks the result: each port through slotTarget, no port twice by
 * portIdentity, and a report folder that exists or can be made. Each key left out keeps its
 * default.
 */
#include "stationui/profile.h"

#include "firmware/firmwareimages.h"
#include "firmware/imagefile.h"
#include "modbus/modulemap.h"
#include "stationui/stationoptions.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

#include <algorithm>

namespace k3vm5td::stationui {

using namespace k3vm5td::station;

namespace {

// Where the station remembers its last profile: one key in the user's own settings.
constexpr char kSettingsOrganisation[] = "k3vm5td";
constexpr char kSettingsApplication[] = "k3vm5td-station";
constexpr char kLastProfileKey[] = "profile";

// A value as the file holds it: Qt's INI reader turns "1,2,5" into a list.
QString iniText(const QSettings& ini, const QString& key) {
    // A key that is absent gives an invalid QVariant, whose toString is empty, so callers see an
    // empty string.
    const QVariant v = ini.value(key);
    if (v.typeId() == QMetaType::QStringList)
        return v.toStringList().join(QLatin1Char(','));
    return v.toString();
}

// Only plain digits or a 0x prefix pass, after trimming: no sign, no spaces inside. Nine decimal
// or eight hex digits always fit in qint64, so "0x1F" gives 31 and "-3" or "1e3" give nothing.
std::optional<qint64> wholeNumber(const QString& text) {
    static const QRegularExpression decimal(QStringLiteral("^[0-9]{1,9}$"));
    static const QRegularExpression hex(QStringLiteral("^0[xX][0-9a-fA-F]{1,8}$"));
    const QString t = text.trimmed();
    if (decimal.match(t).hasMatch())
        return t.toLongLong();
    if (hex.match(t).hasMatch())
        return t.mid(2).toLongLong(nullptr, 16);
    return std::nullopt;
}

// One number of the profile within min..max; true when absent (target keeps its default).
bool takeNumber(const QSettings& ini, const char* key, qint64 min, qint64 max, qint64& target,
                QString& error) {
    // Returning true here leaves target as the caller set it, so each parameter keeps its plan
    // default.
    if (!ini.contains(QLatin1String(key)))
        return true;
    const QString text = iniText(ini, QLatin1String(key));
    const std::optional<qint64> n = wholeNumber(text);
    // The message quotes the text as written, so "pulses=abc" is reported as "pulses takes 1 to
    // 10000000, not 'abc'".
    if (!n || *n < min || *n > max) {
        error = QStringLiteral("%1 takes %2 to %3, not '%4'")
                    .arg(QLatin1String(key))
                    .arg(min)
                    .arg(max)
                    .arg(text);
        return false;
    }
    target = *n;
    return true;
}

std::optional<bool> yesNo(const QString& text) {
    // Matching is case-insensitive after trimming, so "Yes" and " TRUE " count; anything else,
    // including an empty value, gives nothing.
    const QString t = text.trimmed().toLower();
    if (t == QLatin1String("true") || t == QLatin1String("yes") || t == QLatin1String("1"))
        return true;
    if (t == QLatin1String("false") || t == QLatin1String("no") || t == QLatin1String("0"))
        return false;
    return std::nullopt;
}

// "1-8", "1,2,5", "Y00,Y03": 0-based channels in the order given.
bool readChannels(const QString& text, std::vector<int>& channels, QString& error) {
    // Cleared first, so given channels replace the default list rather than add to it.
    channels.clear();
    const auto add = [&](int c) {
        // Duplicates are refused across all parts: "1-3,Y01" gives 0, 1, 2 from the range, then
        // Y01 is 1 again and fails with "channels names Y01 twice".
        if (std::find(channels.begin(), channels.end(), c) != channels.end()) {
            error = QStringLiteral("channels names Y%1 twice").arg(c, 2, 10, QLatin1Char('0'));
            return false;
        }
        channels.push_back(c);
        return true;
    };
    // The two spellings count differently: "Y03" is taken as 3 directly, while "3" is 1-based and
    // becomes 2. An empty part, as from "" or a trailing comma, matches neither and is refused.
    static const QRegularExpression one(QStringLiteral("^(?:[yY]0([0-7])|([1-8]))$"));
    static const QRegularExpression range(QStringLiteral("^([1-8])-([1-8])$"));
    for (const QString& raw : text.split(QLatin1Char(','))) {
        const QString part = raw.trimmed();
        if (const auto m = range.match(part); m.hasMatch()) {
            const int from = m.captured(1).toInt(), to = m.captured(2).toInt();
            if (from > to) {
                error = QStringLiteral("channels: '%1' runs backwards").arg(part);
                return false;
            }
            // A range expands one by one, so "5-5" adds only channel 4 and each member goes
            // through the duplicate check.
            for (int c = from; c <= to; ++c)
                if (!add(c - 1))
                    return false;
            continue;
        }
        const auto m = one.match(part);
        if (!m.hasMatch()) {
            error = QStringLiteral("channels takes 1..8 or Y00..Y07 separated by commas, not "
                                   "'%1'")
                        .arg(part);
            return false;
        }
        if (!add(m.captured(1).isEmpty() ? m.captured(2).toInt() - 1 : m.captured(1).toInt()))
            return false;
    }
    return true;
}

bool readTest(QSettings& ini, TestPlan& plan, QString& error) {
    ini.beginGroup(QStringLiteral("test"));
    // Every failure closes the group, so each return leaves ini at its top level.
    const auto fail = [&](const QString& why) {
        error = QStringLiteral("[test] ") + why;
        ini.endGroup();
        return false;
    };
    if (ini.contains(QStringLiteral("channels")) &&
        !readChannels(iniText(ini, QStringLiteral("channels")), plan.channels, error))
        return fail(error);
    ChannelParameters& p = plan.parameters;
    // Read into qint64 first so the range is checked before narrowing. The upper bounds
    // (10,000,000 and 200,000 for int32, 65535 for uint16) fit the fields, so the casts below keep
    // the value.
    qint64 pulses = p.pulses, frequency = p.frequency, start = p.startFrequency,
           accel = p.acceleration;
    // The chain stops at the first bad key, so error names that key alone.
    if (!takeNumber(ini, "pulses", 1, 10'000'000, pulses, error) ||
        !takeNumber(ini, "frequency", 1, 200'000, frequency, error) ||
        !takeNumber(ini, "start_frequency", 0, 65535, start, error) ||
        !takeNumber(ini, "acceleration", 0, 65535, accel, error))
        return fail(error);
    p.pulses = static_cast<std::int32_t>(pulses);
    p.frequency = static_cast<std::int32_t>(frequency);
    p.startFrequency = static_cast<std::uint16_t>(start);
    p.acceleration = static_cast<std::uint16_t>(accel);
    if (ini.contains(QStringLiteral("tolerance"))) {
        // Up to three digits with up to three decimals, then 0.1..50: "2" is stored as 0.02, "2.5"
        // as 0.025, "0.05" passes the pattern but is too small, and ".5" fails the pattern.
        static const QRegularExpression decimal(QStringLiteral("^[0-9]{1,3}(\\.[0-9]{1,3})?$"));
        const QString t = iniText(ini, QStringLiteral("tolerance")).trimmed();
        const double percent = t.toDouble();
        if (!decimal.match(t).hasMatch() || percent < 0.1 || percent > 50)
            return fail(QStringLiteral("tolerance takes 0.1 to 50 (per cent), not '%1'").arg(t));
        plan.tolerance = percent / 100.0;
    }
    if (ini.contains(QStringLiteral("together"))) {
        const std::optional<bool> b = yesNo(iniText(ini, QStringLiteral("together")));
        if (!b)
            return fail(QStringLiteral("together takes true or false"));
        plan.together = *b;
    }
    if (ini.contains(QStringLiteral("expect_firmware"))) {
        const QString v = iniText(ini, QStringLiteral("expect_firmware")).trimmed();
        // Exactly two digits after the point: "1.50" becomes 1*100+50 = 150, while "1.5" is
        // refused.
        static const QRegularExpression form(QStringLiteral("^(\\d{1,3})\\.(\\d\\d)$"));
        const auto m = form.match(v);
        if (!m.hasMatch())
            return fail(QStringLiteral("expect_firmware takes a version as X.YY, e.g. 1.50"));
        plan.expectFirmware =
            static_cast<std::uint16_t>(m.captured(1).toInt() * 100 + m.captured(2).toInt());
    }
    // Set only when given, so a profile without the key leaves expectInputs as the plan had it;
    // "0x00" and "0" both give 0.
    if (ini.contains(QStringLiteral("expect_inputs"))) {
        qint64 mask = 0;
        if (!takeNumber(ini, "expect_inputs", 0, 255, mask, error))
            return fail(error);
        plan.expectInputs = static_cast<std::uint8_t>(mask);
    }
    // Checked after all parameters are read, since the run time depends on pulses, frequencies and
    // acceleration together. No estimate at all is refused too and printed as 0.
    if (const std::optional<double> t = expectedRunSeconds(p); !t || *t < kShortestRun)
        return fail(QStringLiteral("a run of %1 pulses at these frequencies takes %2 s; the test "
                                   "needs at least %3 s to measure it: give more pulses")
                        .arg(p.pulses)
                        .arg(t.value_or(0), 0, 'f', 3)
                        .arg(kShortestRun));
    // Needed before readFlash opens [flash], which would otherwise be read as a group inside
    // [test].
    ini.endGroup();
    return true;
}

// The image to flash first: an embedded one by its key, or a file beside the profile or
// anywhere. The file is read and judged now, before any module is touched.
bool readFlash(QSettings& ini, const QString& profileDir, std::optional<FlashFirst>& flash,
               QString& error) {
    ini.beginGroup(QStringLiteral("flash"));
    const QString image = iniText(ini, QStringLiteral("image")).trimmed();
    // An absent verify reads as "true", so flashing verifies unless the profile says otherwise.
    const QString verifyText =
        ini.value(QStringLiteral("verify"), QStringLiteral("true")).toString();
    ini.endGroup();
    // No image means no flash; loadProfile reset flash to nothing, so it stays unset.
    if (image.isEmpty())
        return true;
    const std::optional<bool> verify = yesNo(verifyText);
    if (!verify) {
        error = QStringLiteral("[flash] verify takes true or false");
        return false;
    }
    FlashFirst f;
    f.image = image;
    f.request.verify = *verify;
    QByteArray bytes;
    // Looked up in lower case, so "500K" finds the same embedded image as "500k"; a name with no
    // embedded entry is taken as a file.
    if (const std::optional<int> index = firmwareImageIndex(image.toLower().toStdString())) {
        f.request.selector = *index;
        // A missing embedded image leaves bytes empty, which is refused below.
        bytes = embeddedFirmwareImage(*index).value_or(QByteArray());
        f.imageName = QString::fromLatin1(
            kFirmwareImages[static_cast<std::size_t>(*index)].selector.data(),
            static_cast<qsizetype>(
                kFirmwareImages[static_cast<std::size_t>(*index)].selector.size()));
    } else {
        // A relative name is resolved against the profile's folder; an absolute path stays as it
        // is.
        const QString path = QDir(profileDir).absoluteFilePath(image);
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            error = QStringLiteral("[flash] image '%1' cannot be read").arg(path);
            return false;
        }
        // One byte past the limit is read, so a longer file reaches readImageFile longer than the
        // limit rather than cut to fit it.
        const QByteArray raw = file.read(static_cast<qint64>(image::kMaxImageFileBytes) + 1);
        const image::ImageFile read =
            image::readImageFile({reinterpret_cast<const std::uint8_t*>(raw.constData()),
                                  static_cast<std::size_t>(raw.size())},
                                 path.endsWith(QLatin1String(".hex"), Qt::CaseInsensitive));
        if (read.problem != image::FileProblem::None) {
            error = QStringLiteral("[flash] image '%1' is no usable firmware image").arg(path);
            return false;
        }
        bytes = QByteArray(reinterpret_cast<const char*>(read.image.data()),
                           static_cast<qsizetype>(read.image.size()));
        // fileImage is set only for files, and judgeImage is told through it whether the bytes
        // came from a file.
        f.request.fileImage = bytes;
        f.imageName = QFileInfo(path).fileName();
    }
    const image::ImageVerdict verdict =
        image::judgeImage({reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                           static_cast<std::size_t>(bytes.size())},
                          f.request.fileImage.has_value());
    if (bytes.isEmpty() || verdict.refused(false)) {
        error = QStringLiteral("[flash] image '%1' is no firmware for the module").arg(image);
        return false;
    }
    // Size and hash are of the bytes that are flashed, which for a .hex file are the decoded image
    // and not the file's text.
    f.request.imageSize = bytes.size();
    f.sha256 = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
    flash = f;
    return true;
}

// Two spellings of one port: the same path after links, or on Windows the same COMn.
QString portIdentity(const station::PortTarget& t) {
    // A target given by port number compares as "COM" plus that number.
    if (t.device.isEmpty())
        return QStringLiteral("COM%1").arg(t.com);
#ifdef _WIN32
    QString name = t.device.toUpper();
    if (name.startsWith(QLatin1String("\\\\.\\")))
        name = name.mid(4);
    return name;
#else
    const QString canonical = QFileInfo(t.device).canonicalFilePath();
    // canonicalFilePath resolves links but is empty for a path that does not exist, so the written
    // path is compared instead.
    return canonical.isEmpty() ? t.device : canonical;
#endif
}

} // namespace

TestPlan defaultPlan() {
    TestPlan plan;
    // Channels 0 to kChannels-1 in ascending order.
    for (int c = 0; c < module::kChannels; ++c)
        plan.channels.push_back(c);
    plan.parameters.pulses = kTestPulses;
    plan.parameters.frequency = kTestFrequency;
    plan.parameters.startFrequency = kTestStartFrequency;
    plan.parameters.acceleration = kTestAcceleration;
    plan.tolerance = kTestTolerancePercent / 100.0;
    return plan;
}

bool loadProfile(const QString& path, StationProfile& profile, QString& error) {
    // Reset before anything is read, so nothing of an earlier profile is left, even on failure.
    profile = {};
    profile.plan = defaultPlan();
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable()) {
        error = QStringLiteral("the profile '%1' is no file that can be read").arg(path);
        return false;
    }
    // Kept absolute, so rememberProfile stores a path that still works from another working
    // folder.
    profile.path = info.absoluteFilePath();
    QSettings ini(profile.path, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError) {
        error = QStringLiteral("the profile '%1' is no INI file").arg(path);
        return false;
    }
    const auto fail = [&](const QString& why) {
        error = QStringLiteral("the profile '%1': %2").arg(path, why);
        return false;
    };
    QString why;
    // [test] is read before [flash], so with two bad sections the message is about the test.
    if (!readTest(ini, profile.plan, why) ||
        !readFlash(ini, info.absolutePath(), profile.flash, why))
        return fail(why);
    ini.beginGroup(QStringLiteral("station"));
    profile.station = iniText(ini, QStringLiteral("name")).trimmed();
    // A relative report folder is taken from the profile's folder; the folder is made or refused
    // later by applyOptions.
    if (const QString dir = iniText(ini, QStringLiteral("report_dir")); !dir.isEmpty())
        profile.reportDir = QDir(info.absolutePath()).absoluteFilePath(dir);
    // Set only when the key is present, so an empty "db=" still counts as given, unlike a missing
    // key.
    if (ini.contains(QStringLiteral("db")))
        profile.db = iniText(ini, QStringLiteral("db"));
    ini.endGroup();
    ini.beginGroup(QStringLiteral("slots"));
    // Slots are read in number order and empty ones skipped, so "1=COM3" and "3=COM5" give two
    // ports with no gap between.
    for (int slot = 1; slot <= kMaxSlots; ++slot)
        if (const QString port = iniText(ini, QString::number(slot)).trimmed(); !port.isEmpty())
            profile.ports << port;
    // Any other key is refused, such as "9", "0" or "a".
    for (const QString& key : ini.childKeys()) {
        const std::optional<qint64> n = wholeNumber(key);
        if (!n || *n < 1 || *n > kMaxSlots)
            return fail(
                QStringLiteral("[slots] takes slots 1 to %1, not '%2'").arg(kMaxSlots).arg(key));
    }
    ini.endGroup();
    return true;
}

bool applyOptions(const StationOptions& options, StationProfile& profile, QString& error) {
    // Each option replaces the profile's value whole: --port drops every slot of the profile.
    if (!options.ports.isEmpty())
        profile.ports = options.ports;
    if (!options.reportDir.isEmpty())
        profile.reportDir = options.reportDir;
    if (options.db)
        profile.db = options.db;
    if (options.station)
        profile.station = options.station->trimmed();
    QStringList seen;
    // The first port that slotTarget refuses stops the check with slotTarget's message.
    for (const QString& port : profile.ports) {
        const std::optional<PortTarget> t = slotTarget(port, error);
        if (!t)
            return false;
        // Two slots on one module would fight over it.
        const QString identity = portIdentity(*t);
        if (seen.contains(identity)) {
            error = QStringLiteral("the port %1 is given to two slots").arg(port);
            return false;
        }
        seen << identity;
    }
    // mkpath also succeeds for a folder that already exists; the isDir check catches a path that
    // names a file.
    if (!profile.reportDir.isEmpty() &&
        (!QDir().mkpath(profile.reportDir) || !QFileInfo(profile.reportDir).isDir())) {
        error = QStringLiteral("the report folder '%1' is no folder and cannot be made")
                    .arg(profile.reportDir);
        return false;
    }
    return true;
}

std::optional<PortTarget> slotTarget(const QString& port, QString& error) {
    // COM1 to COM999 in any case, with no leading zero: "COM0" or "COM03" do not match and go on
    // as a device name.
    static const QRegularExpression com(QStringLiteral("^[cC][oO][mM]([1-9][0-9]{0,2})$"));
    if (port.trimmed().isEmpty()) {
        error = QStringLiteral("a slot's port is empty");
        return std::nullopt;
    }
    if (const auto m = com.match(port); m.hasMatch()) {
#ifdef _WIN32
        // On Windows the name goes on as the device, upper-cased, with no port number.
        return PortTarget{port.toUpper(), 0};
#else
        // On Linux COM1..COM8 are the port map's names (K3VM5TD_COMn, ports.conf).
        const int n = m.captured(1).toInt();
        if (n > 8) {
            error = QStringLiteral("%1: on this system COM1 to COM8 are the port map's names; "
                                   "give the device instead")
                        .arg(port);
            return std::nullopt;
        }
        // On Linux the port number is kept and the device left empty, for the port map to resolve.
        return PortTarget{QString(), n};
#endif
    }
#ifndef _WIN32
    // A name without a folder is a USB adapter's physical port, as udev names it.
    if (!port.contains(QLatin1Char('/')))
        return PortTarget{QStringLiteral("/dev/serial/by-path/") + port, 0};
#endif
    // On Windows every name that is not COMn, and on Linux every path with a slash, is taken as
    // the device as written.
    return PortTarget{port, 0};
}

// Empty when no profile has been remembered yet, which readContext takes as none.
QString lastProfilePath() {
    const QSettings s(QSettings::UserScope, QLatin1String(kSettingsOrganisation),
                      QLatin1String(kSettingsApplication));
    return s.value(QLatin1String(kLastProfileKey)).toString();
}

void rememberProfile(const QString& path) {
    QSettings s(QSettings::UserScope, QLatin1String(kSettingsOrganisation),
                QLatin1String(kSettingsApplication));
    // Stores the path as given; loadProfile has made it absolute.
    s.setValue(QLatin1String(kLastProfileKey), path);
}

} // namespace k3vm5td::stationui
