/*
 * Turns a port's mapping, its access check and the map file's warnings into the UTF-8 words of the
 * port selector. portHint builds the hint for one COMn. shownMapping hides a system COMn that the
 * system does not list, and portMapWarningsHint lists the ignored map file lines.
 */
#include "app/porthint.h"

#include "serial/comname.h"

namespace k3vm5td {

std::string portHint(int index, const PortMapping& m, const DeviceAccess& access) {
    // index counts from 0: index 0 gives COM1.
    const std::string name = "COM" + std::to_string(index + 1);
    // With no device, the hint is this single line, without source, description or access.
    if (m.device.empty())
        return name + "：未找到串口设备";
    std::string hint = name + " → " + m.device + "\n来源：";
    // Known sources get their own wording; any other source string is shown as it stands.
    if (m.source == kSourceEnvironment)
        hint += "环境变量 K3VM5TD_" + name;
    else if (m.source == kSourceMapFile)
        hint += "端口映射文件 " + portMapFilePath();
    else if (m.source == kSourceDetected)
        hint += "自动检测";
    else if (m.source == kSourceSystem)
        hint += "系统串口";
    else
        hint += m.source;
    if (!m.description.empty())
        hint += "\n描述：" + m.description;
    if (!m.serial.empty())
        hint += "\n序列号：" + m.serial;
    if (access.denied && !access.group.empty())
        hint += "\n无权打开：只有 " + access.group +
                " 组的成员可以打开此设备。\n加入该组：sudo usermod -aG " + access.group +
                " $USER，然后重新登录";
    else if (access.denied)
        hint += "\n无权打开此设备：请向管理员申请访问权限";
    return hint;
}

PortMapping shownMapping(const PortMapping& m, const std::vector<SystemComPort>& system) {
    if (m.source != kSourceSystem)
        return m;
    // A number of 0 or less never matches a listed port, so such a system mapping is hidden too.
    const int number = comNumber(m.device);
    for (const SystemComPort& p : system)
        if (number > 0 && p.number == number)
            return m;
    // The hidden form has an empty device, which portHint shows as no port found.
    return {{}, std::string(kSourceNone), {}, {}};
}

namespace {

// One warning about the map file, as the hint's last paragraph lists it.
std::string portMapWarningLine(const PortMapWarning& w) {
    using Kind = PortMapWarning::Kind;
    const std::string where = w.path + " 第 " + std::to_string(w.line) + " 行：";
    const std::string port = "COM" + std::to_string(w.port + 1);
    const std::string earlier = std::to_string(w.earlierLine);
    switch (w.kind) {
    case Kind::TooLong:
        // A TooLong warning names the file and the read limit but no line.
        return w.path + "：只读取前 " + std::to_string(kMapFileLimit) + " 字节";
    case Kind::Malformed:
        // Malformed leaves the switch for the shared format line below.
        break;
    case Kind::PortRepeated:
        return where + port + " 已在第 " + earlier + " 行指定";
    case Kind::DeviceRepeated:
        return where + w.device + " 已是 " + port + "（第 " + earlier + " 行）";
    }
    return where + "格式应为 COM1..COM8=设备";
}

} // namespace

std::string portMapWarningsHint(const std::vector<PortMapWarning>& warnings) {
    std::string hint = "端口映射文件中被忽略的行：";
    for (const PortMapWarning& w : warnings) {
        hint += '\n';
        hint += portMapWarningLine(w);
    }
    return hint;
}

} // namespace k3vm5td
