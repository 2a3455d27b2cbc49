/*
 * Judges one or many serial ports for the doctor command and explains the outcome. cmdDoctor reads
 * --port/--com, --address, --no-bootloader and --trace in that order, or, when no port is named,
 * collects every mapped and every found port. It runs a PortProbe on each port in its own thread,
 * and each thread writes only into its own DoctorJob. reportDoctor then turns each job's findings
 * into a DoctorReport: ReportWriter chooses one verdict function per ProbeVerdict, and each fills
 * a summary, findings lines and a next step. The report is printed as text or as one JSON object
 * per port, and the worst outcome becomes the exit code.
 */
#include "cli/doctor.h"

#include "cli/clikit.h"
#include "firmware/controller.h"
#include "firmware/firmwareimages.h"
#include "modbus/exceptions.h"

#include "modbus/pollcycle.h"
#include "serial/portmap.h"
#include "station/portrunner.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

#include <memory>
#include <set>
#include <vector>

namespace k3vm5td::cli {

namespace {

// One port to look at, and what the look found.
struct DoctorJob {
    PortTarget target;
    // Empty for a COMn target until reportDoctor fills it from the device the driver last opened.
    QString label; // "COM2 (/dev/ttyUSB0)", or the device
    QString description;
    // Written by the probe thread of this job alone, and read only after every thread has
    // finished.
    ProbeFindings findings;
};

// Values outside the enum give "?".
QString parityLetter(TComPortParity p) {
    switch (p) {
    case ptNONE:
        return QStringLiteral("N");
    case ptODD:
        return QStringLiteral("O");
    case ptEVEN:
        return QStringLiteral("E");
    case ptMARK:
        return QStringLiteral("M");
    case ptSPACE:
        return QStringLiteral("S");
    }
    return QStringLiteral("?");
}

// Only baud and parity come from the setting; the text always says 8 data bits and 1 stop bit. For
// example, 9600 baud with ptNONE gives "9600 8N1".
QString settingText(const ProbeSetting& s) {
    return QStringLiteral("%1 8%2").arg(s.baud).arg(parityLetter(s.parity)) + QLatin1Char('1');
}

// Built once, at static initialisation, and shared by every report.
const QString kModuleSettingText = settingText(kModuleSetting);

// Four hex digits at least: 0x410 gives "0x0410".
QString hex16(std::uint16_t v) {
    return hexNumber(v, 4);
}

// One decimal place: 12.345 gives "12.3".
QString msText(double ms) {
    return QString::number(ms, 'f', 1);
}

QString canonical(const QString& device) {
    // canonicalFilePath resolves symbolic links and returns an empty string for a path that does
    // not exist. The fallback keeps such a path as it was given, so two names of one existing
    // device compare equal and a missing device still compares by its text.
    const QString c = QFileInfo(device).canonicalFilePath();
    return c.isEmpty() ? device : c;
}

// What the system says of a device, as 'ports' shows it.
QString describeDevice(const QString& device) {
    const QString wanted = canonical(device);
    // The system's list is read again on each call. The description of the first found port whose
    // canonical path matches is used, and the result is empty when none matches.
    for (const FoundPort& p : systemPortMapInputs().found)
        if (canonical(QString::fromStdString(p.device)) == wanted)
            return QString::fromStdString(p.description);
    return {};
}

// Used by silent() as one step of its checklist, so the text must read as a noun phrase in the
// middle of a sentence.
QString portAdvice(const QString& description) {
    const QString what = description.isEmpty()
                             ? QStringLiteral("the system gives no description of it")
                             : QStringLiteral("it is \"%1\"").arg(description);
    return QStringLiteral("the port (%1; 'k3vm5td-cli ports' shows what each COMn is)").arg(what);
}

} // namespace

// The machine-readable verdict for the JSON "verdict" field. An out-of-range value gives an empty
// string.
QString verdictWord(ProbeVerdict v) {
    switch (v) {
    case ProbeVerdict::Healthy:
        return QStringLiteral("healthy");
    case ProbeVerdict::Unreliable:
        return QStringLiteral("unreliable");
    case ProbeVerdict::ForeignDevice:
        return QStringLiteral("foreign_device");
    case ProbeVerdict::Refuses:
        return QStringLiteral("refuses");
    case ProbeVerdict::FailedCheck:
        return QStringLiteral("failed_check");
    case ProbeVerdict::OtherAddress:
        return QStringLiteral("other_address");
    case ProbeVerdict::OtherSettings:
        return QStringLiteral("other_settings");
    case ProbeVerdict::ProgramRestarted:
        return QStringLiteral("program_restarted");
    case ProbeVerdict::InBootloader:
        return QStringLiteral("in_bootloader");
    case ProbeVerdict::EchoOnly:
        return QStringLiteral("echo_only");
    case ProbeVerdict::NoValidFrame:
        return QStringLiteral("no_valid_frame");
    case ProbeVerdict::Silent:
        return QStringLiteral("silent");
    case ProbeVerdict::PortError:
        return QStringLiteral("port_error");
    case ProbeVerdict::PortLost:
        return QStringLiteral("port_lost");
    }
    return {};
}

// Only a healthy module gives 0, and only the two port verdicts give kExitPort; every other
// verdict, including a module stuck in its bootloader, gives kExitModule.
int verdictExitCode(ProbeVerdict v) {
    switch (v) {
    case ProbeVerdict::Healthy:
        return kExitOk;
    case ProbeVerdict::PortError:
    case ProbeVerdict::PortLost:
        return kExitPort;
    default:
        return kExitModule;
    }
}

namespace {

// A report's words, one function for each verdict, over what they all draw on.
class ReportWriter {
public:
    ReportWriter(const ProbeFindings& findings, const QString& portLabel,
                 const QString& portDescription);
    DoctorReport write();

private:
    QString pollLine() const;
    QString bootloaderLine() const;
    void lineNotes();
    void healthy();
    void unreliable();
    void foreignDevice();
    void refuses();
    void failedCheck();
    void otherAddress();
    void otherSettings();
    void programRestarted();
    void inBootloader();
    void echoOnly();
    void noValidFrame();
    void silent();
    void portError();
    void portLost();

    // f, label and description are references, so a writer must not outlive its arguments;
    // doctorReport builds it as a temporary for exactly that reason.
    const ProbeFindings& f;
    const QString& label;
    const QString& description;
    const QString device; // the device, or the label where the findings name none
    // The slave address as text, used in messages and in addressOption.
    const QString slave;
    // The options that talk to this slave again, as the user gave them.
    const QString addressOption;
    // Holds complete advice text that is pasted into the next steps of programRestarted and
    // inBootloader.
    const QString flashAdvice;
    // "unknown" when the module gave no version register.
    const QString firmware;
    // Filled by write(); each call appends to its findings, so a writer yields one report.
    DoctorReport r;
};

ReportWriter::ReportWriter(const ProbeFindings& findings, const QString& portLabel,
                           const QString& portDescription)
    : f(findings), label(portLabel), description(portDescription),
      device(f.device.empty() ? label : QString::fromStdString(f.device)),
      slave(QString::number(f.address)),
      addressOption(f.address == kSlaveAddress ? QString()
                                               : QStringLiteral(" --address %1").arg(slave)),
      // Advice runs as printed: a build with placeholder images flashes them only when
      // told to, and says what they are.
      flashAdvice(
          (firmwareImagesArePlaceholders()
               ? QStringLiteral("k3vm5td-cli flash --image 500k --allow-placeholder --port %1, or "
                                "--image 250k: the image that this module takes. This build "
                                "carries PLACEHOLDER images, not firmware, which only the "
                                "simulated module runs; a real module needs its firmware file: "
                                "'k3vm5td-cli flash FILE --port %1' ('k3vm5td-cli --version' "
                                "says which images a build carries)")
               : QStringLiteral("k3vm5td-cli flash --image 500k --port %1, or --image 250k: the "
                                "image that this module takes ('k3vm5td-cli flash --help' and "
                                "'k3vm5td-cli --version' describe both)"))
              .arg(device)),
      firmware(f.version ? firmwareText(*f.version) : QStringLiteral("unknown")) {}

QString ReportWriter::pollLine() const {
    // Counts of zero are left out. For example, 20 polls with 17 valid, 2 garbled and 1 lost give
    // "17 of 20 polls at … answered by the module, 2 garbled (CRC errors), 1 without a reply".
    QString line = QStringLiteral("%1 of %2 polls at %3 answered by the module")
                       .arg(f.valid)
                       .arg(f.polls)
                       .arg(kModuleSettingText);
    if (f.garbled > 0)
        line += QStringLiteral(", %1 garbled (CRC errors)").arg(f.garbled);
    if (f.lost > 0)
        line += QStringLiteral(", %1 without a reply").arg(f.lost);
    if (f.foreign > 0)
        line += QStringLiteral(", %1 answered by another device").arg(f.foreign);
    if (f.refused > 0)
        line += QStringLiteral(", %1 refused").arg(f.refused);
    return line;
}

// "bootloader version 3.1, product ID 0x0410", "unknown" for what it did not say.
QString ReportWriter::bootloaderLine() const {
    return QStringLiteral("bootloader version %1, product ID %2")
        .arg(f.bootloaderVersion ? bootloaderVersionText(*f.bootloaderVersion)
                                 : QStringLiteral("unknown"),
             f.productId ? hex16(*f.productId) : QStringLiteral("unknown"));
}

void ReportWriter::lineNotes() {
    // The minimum and maximum are dereferenced without their own check, so findings that carry a
    // median must carry both as well.
    if (f.replyMsMedian)
        r.findings << QStringLiteral("reply time %1 ms (%2 to %3 ms) for 100 registers")
                          .arg(msText(*f.replyMsMedian), msText(*f.replyMsMin),
                               msText(*f.replyMsMax));
    if (f.echoes)
        r.findings << QStringLiteral(
            "the line hands back each request (a 2-wire RS-485 adapter without echo "
            "suppression); the program copes with that");
    if (f.strayBytes)
        r.findings << QStringLiteral("stray bytes come with the replies (a bus turning "
                                     "round); the program copes with that");
}

DoctorReport ReportWriter::write() {
    // Exactly one verdict function runs. A value outside the enum leaves the report empty.
    switch (f.verdict) {
    case ProbeVerdict::Healthy:
        healthy();
        break;
    case ProbeVerdict::Unreliable:
        unreliable();
        break;
    case ProbeVerdict::ForeignDevice:
        foreignDevice();
        break;
    case ProbeVerdict::Refuses:
        refuses();
        break;
    case ProbeVerdict::FailedCheck:
        failedCheck();
        break;
    case ProbeVerdict::OtherAddress:
        otherAddress();
        break;
    case ProbeVerdict::OtherSettings:
        otherSettings();
        break;
    case ProbeVerdict::ProgramRestarted:
        programRestarted();
        break;
    case ProbeVerdict::InBootloader:
        inBootloader();
        break;
    case ProbeVerdict::EchoOnly:
        echoOnly();
        break;
    case ProbeVerdict::NoValidFrame:
        noValidFrame();
        break;
    case ProbeVerdict::Silent:
        silent();
        break;
    case ProbeVerdict::PortError:
        portError();
        break;
    case ProbeVerdict::PortLost:
        portLost();
        break;
    }
    return r;
}

// The module answers every poll.
void ReportWriter::healthy() {
    // Both verdict and findings show the firmware, which is "unknown" when no version came back.
    r.verdict = QStringLiteral("a K3VM-5TD answers, firmware %1").arg(firmware);
    r.findings
        << QStringLiteral("identity %1, firmware %2").arg(module::kIdentityCode).arg(firmware)
        << pollLine();
    lineNotes();
    // The next step differs for a module at another address, because the window only talks to
    // address 1.
    r.next =
        f.address == kSlaveAddress
            ? QStringLiteral("Nothing to do: the module is ready for the program on %1.").arg(label)
            : QStringLiteral("Nothing to do: the module is ready for k3vm5td-cli --address "
                             "%1 on %2. The window talks to address 1: for it, set the "
                             "module's address to 1.")
                  .arg(slave, label);
}

// The module answers, but polls fail.
void ReportWriter::unreliable() {
    // Failed polls are polls minus valid replies: 20 polls with 17 valid give "3 of 20 polls
    // failed".
    r.verdict = QStringLiteral("a K3VM-5TD answers, firmware %1, but %2 of %3 polls failed")
                    .arg(firmware)
                    .arg(f.polls - f.valid)
                    .arg(f.polls);
    r.findings << pollLine();
    lineNotes();
    r.next = QStringLiteral(
        "The program retries, but a line like this loses samples and writes. Check the "
        "cable and its plugs, its shield and ground, the termination (120 ohm at both ends "
        "of an RS-485 line), and keep it away from motor and power wiring.");
}

// Another kind of device answers as the slave asked.
void ReportWriter::foreignDevice() {
    // A refusal is reported in preference to an identity. Without either, the identity shows as 0.
    r.verdict =
        QStringLiteral("a Modbus device answers, but it is not a K3VM-5TD (%1)")
            .arg(
                f.exceptionCode
                    ? QStringLiteral("it refuses the read: %1").arg(exceptionText(*f.exceptionCode))
                    : QStringLiteral("identity %1, expected %2")
                          .arg(f.identity.value_or(0))
                          .arg(module::kIdentityCode));
    r.findings << QStringLiteral("it answered slave %1 at %2").arg(slave, kModuleSettingText);
    r.next =
        QStringLiteral("Check that the K3VM-5TD, not another device, is on this port. If another "
                       "device shares the line as slave %1, disconnect it or give it another "
                       "address; a K3VM-5TD at another address is reached with --address N.")
            .arg(slave);
}

// The slave asked refuses every read.
void ReportWriter::refuses() {
    // The code falls back to 0 when the findings carry no exception code.
    const std::uint8_t code = f.exceptionCode.value_or(0);
    r.verdict = QStringLiteral("slave %1 refuses the read: %2").arg(slave, exceptionText(code));
    r.findings << QStringLiteral("%1 of %2 polls at %3 refused, none answered with registers")
                      .arg(f.refused)
                      .arg(f.polls)
                      .arg(kModuleSettingText);
    // Only SlaveDeviceBusy and Acknowledge add the retry sentence in front of the common advice.
    const bool busy = isException(code, ModbusException::SlaveDeviceBusy) ||
                      isException(code, ModbusException::Acknowledge);
    r.next = (busy ? QStringLiteral("The device says it is busy: run the check again in a moment. ")
                   : QString()) +
             QStringLiteral("A K3VM-5TD reads registers 0..99 without refusal: if it keeps "
                            "refusing, check that the K3VM-5TD, not another device, answers as "
                            "slave %1 on this port (another address is reached with --address "
                            "N).")
                 .arg(slave);
}

// Replies arrive and fail their CRC.
void ReportWriter::failedCheck() {
    // The percentage uses whole-number division over valid plus bad-check replies. For example, 3
    // valid and 9 bad give 12 replies and "25%". With no replies it prints 0 instead of dividing.
    const int replies = f.valid + f.badCheck;
    r.verdict = QStringLiteral("replies arrive, but they fail their check (CRC)");
    r.findings << QStringLiteral("%1 of %2 replies passed their check (%3%); each began as "
                                 "the reply of slave %4 and had its length")
                      .arg(f.valid)
                      .arg(replies)
                      .arg(replies > 0 ? 100 * f.valid / replies : 0)
                      .arg(slave)
               << pollLine();
    lineNotes();
    r.next = QStringLiteral(
        "The module hears and answers, but bytes change on the way: look for noise (motor "
        "and power wiring near the cable, its shield), a missing termination (120 ohm at "
        "both ends of an RS-485 line), a ground problem between the PC and the module, or "
        "a format mismatch (data or stop bits) in the adapter's settings.");
}

// Nothing at the slave asked; a device at another address.
void ReportWriter::otherAddress() {
    const QString at = QString::number(f.answeredAddress.value_or(0));
    // It counts as a module only when the other device's identity was read and passes
    // module::isModule; otherwise a refusal is reported, else the foreign identity.
    const bool module = f.otherIdentity && module::isModule(*f.otherIdentity);
    r.verdict = QStringLiteral("a Modbus device answers at address %1; this program talks "
                               "to address %2")
                    .arg(at, slave);
    if (module)
        r.findings << QStringLiteral("identity %1, firmware %2 at address %3: a K3VM-5TD")
                          .arg(module::kIdentityCode)
                          .arg(firmwareText(f.otherVersion.value_or(0)), at);
    else if (f.otherException)
        r.findings
            << QStringLiteral("it refuses the read: %1").arg(exceptionText(*f.otherException));
    else
        r.findings << QStringLiteral("identity %1, not a K3VM-5TD (%2)")
                          .arg(f.otherIdentity.value_or(0))
                          .arg(module::kIdentityCode);
    // This finding follows the other device's line, whichever of the three was chosen.
    r.findings << QStringLiteral("nothing came back from address %1 at %2 (%3 requests)")
                      .arg(slave, kModuleSettingText)
                      .arg(f.polls);
    r.next = QStringLiteral("Talk to it at its address: k3vm5td-cli doctor --address %1 "
                            "--port %2 (read, write, write32, run and info take --address "
                            "too). The window talks to address 1: for it, set the "
                            "module's address to 1.")
                 .arg(at, device);
}

// Nothing at the module's line settings; a device at others.
void ReportWriter::otherSettings() {
    // answeredAt is dereferenced unchecked: an OtherSettings verdict has to come with the setting
    // that answered.
    const QString at = settingText(*f.answeredAt);
    const bool module = f.otherIdentity && module::isModule(*f.otherIdentity);
    if (module) {
        r.verdict = QStringLiteral("a K3VM-5TD answers at %1, but this program needs %2")
                        .arg(at, kModuleSettingText);
        r.findings << QStringLiteral("identity %1, firmware %2 at %3")
                          .arg(module::kIdentityCode)
                          .arg(firmwareText(f.otherVersion.value_or(0)), at);
        r.next = QStringLiteral("Set the module's line back to 57600 baud, 8 data bits, even "
                                "parity, 1 stop bit, or the adapter's, if it has settings "
                                "of its own.");
    } else {
        // In this text, %2 is either the refusal or the foreign identity, and %3 is the setting
        // the program needs.
        r.verdict = QStringLiteral("a Modbus device answers at %1 (%2), but this program "
                                   "needs %3 and a K3VM-5TD")
                        .arg(at,
                             f.otherException
                                 ? exceptionText(*f.otherException)
                                 : QStringLiteral("identity %1").arg(f.otherIdentity.value_or(0)),
                             kModuleSettingText);
        r.next = QStringLiteral("Check that the K3VM-5TD, not another device, is on this "
                                "port.");
    }
    r.findings << QStringLiteral("nothing valid came back at %1 (%2 requests)")
                      .arg(kModuleSettingText)
                      .arg(f.polls);
}

// Only the bootloader answered, and Go started the program again.
void ReportWriter::programRestarted() {
    r.verdict = QStringLiteral("the controller answered its bootloader; its program was "
                               "restarted; if this module was left in its bootloader by an "
                               "update, flash it");
    r.findings << QStringLiteral("no Modbus reply at any address, speed or parity, so the "
                                 "sync byte went out as the last resort");
    r.findings << bootloaderLine();
    // The start address of the flash is printed as eight hex digits.
    r.findings << QStringLiteral("the flash holds a program; Go to %1 started it again")
                      .arg(hexNumber(controller::kFlashStart, 8));
    // addressOption keeps a non-default --address in the command to run again.
    r.next = QStringLiteral("Run the check again: 'k3vm5td-cli doctor%1 --port %2'. If the "
                            "module still does not answer, check its power and the wires "
                            "(A to A, B to B); if an update was cut short, flash it: %3.")
                 .arg(addressOption, device, flashAdvice);
}

// The controller waits in its bootloader.
void ReportWriter::inBootloader() {
    r.verdict = QStringLiteral("no program runs: the controller waits in its ROM bootloader");
    r.findings << QStringLiteral("no Modbus reply at any address, speed or parity");
    // The suffix appears only when the bootloader had already been synced by someone else.
    r.findings << bootloaderLine() + (f.bootloaderWasSynced
                                          ? QStringLiteral(" (it was already talking to a flasher)")
                                          : QString());
    // The tests run in order. A flash known to hold no program comes first, then a bootloader left
    // in mid-conversation; every other case, including a flash known to hold a program, gets the
    // last text.
    if (f.programInFlash && !*f.programInFlash)
        r.findings << QStringLiteral(
            "the flash holds no program that the controller could start: an update did not "
            "finish");
    else if (f.bootloaderWasSynced)
        r.findings << QStringLiteral(
            "a flasher left it in mid-conversation: an update stopped half-way, so the "
            "program in the flash was not started");
    else
        r.findings << QStringLiteral("the flash could not be read: an update did not "
                                     "finish, or BOOT0 is held high");
    r.next = QStringLiteral("Flash the firmware to recover: %1. If the module still waits in "
                            "its bootloader after a complete update, BOOT0 is held high: "
                            "check its jumper or switch.")
                 .arg(flashAdvice);
}

// The adapter hands back each request, and nothing else comes.
void ReportWriter::echoOnly() {
    r.verdict = QStringLiteral("the adapter echoes, but no module answers");
    r.findings << QStringLiteral("each request came back as it was sent, and nothing else, "
                                 "at every address, speed and parity");
    // Tells the reader that the bootloader step was skipped, so a module stuck in it cannot be
    // ruled out.
    if (f.bootloaderSkipped)
        r.findings << QStringLiteral("the bootloader was not asked (--no-bootloader)");
    r.next = QStringLiteral(
        "The PC, the port and the adapter work: the adapter hands back what it sends. "
        "Check, in this order: the module's power, the wires from the adapter to the "
        "module (A to A, B to B), and that the module is on this line.");
}

// Bytes come back, never a frame.
void ReportWriter::noValidFrame() {
    r.verdict = QStringLiteral("bytes come back, but never a valid Modbus frame");
    // bytesBack counts the bytes; polls counts the requests made at the module's setting.
    r.findings << QStringLiteral("%1 bytes came back for %2 requests at %3; no other speed "
                                 "or parity gave a valid frame either")
                      .arg(f.bytesBack)
                      .arg(f.polls)
                      .arg(kModuleSettingText);
    r.next = QStringLiteral(
        "Swap A and B on the RS-485 line. If that does not help, look for noise (shield, "
        "ground, termination) and for a second master: another PC, a PLC or a panel "
        "that talks on the same line.");
}

// Not a byte comes back.
void ReportWriter::silent() {
    r.verdict = QStringLiteral("nothing answers");
    // The finding says whether the bootloader was skipped or asked and silent too.
    r.findings << (f.bootloaderSkipped
                       ? QStringLiteral("not a byte came back at any address, speed or "
                                        "parity; the bootloader was not asked "
                                        "(--no-bootloader)")
                       : QStringLiteral("not a byte came back at any address, speed or "
                                        "parity, nor from a bootloader"));
    r.next = QStringLiteral("Check, in this order: the module's power; the cable and its "
                            "plugs; %1; TX and RX (RS-232) or A and B (RS-485) swapped.")
                 .arg(portAdvice(description));
}

// The port does not open.
void ReportWriter::portError() {
    r.verdict =
        QStringLiteral("cannot open the port: %1").arg(openErrorText(f.openError, f.device));
    // Only a busy, missing or non-serial port gets a next step. Other errors leave r.next empty,
    // and the text output then prints no "Next:" line.
    switch (f.openError) {
    case LineError::Busy:
        r.next = QStringLiteral("Close the program that holds the port (the test program's "
                                "window, another k3vm5td-cli, a terminal program), then "
                                "run the check again.");
        break;
    case LineError::Missing:
        r.next = QStringLiteral("Plug the adapter in, or pick another port: 'k3vm5td-cli "
                                "ports' lists them.");
        break;
    case LineError::NotSerial:
        r.next = QStringLiteral("Give the path of a serial device: 'k3vm5td-cli ports' "
                                "lists them.");
        break;
    default:
        break;
    }
}

// The port went during the check.
void ReportWriter::portLost() {
    // No findings are added: the probe stopped before it could finish.
    r.verdict = QStringLiteral("the port vanished during the check");
    r.next = QStringLiteral("Check the adapter and its cable, then run the check again.");
}

} // namespace

DoctorReport doctorReport(const ProbeFindings& f, const QString& label,
                          const QString& description) {
    // The writer lives only for this call, which keeps its references to f, label and description
    // valid.
    return ReportWriter(f, label, description).write();
}

namespace {

QJsonObject jobJson(const DoctorJob& j, const DoctorReport& r) {
    // Optional findings appear in the object only when they are present, so a missing key means
    // the probe did not learn that value.
    const ProbeFindings& f = j.findings;
    QJsonObject o;
    o[QStringLiteral("port")] = j.label;
    o[QStringLiteral("device")] = QString::fromStdString(f.device);
    o[QStringLiteral("description")] = j.description;
    o[QStringLiteral("verdict")] = verdictWord(f.verdict);
    o[QStringLiteral("exit_code")] = verdictExitCode(f.verdict);
    o[QStringLiteral("summary")] = r.verdict;
    o[QStringLiteral("findings")] = QJsonArray::fromStringList(r.findings);
    o[QStringLiteral("next")] = r.next;
    // A port that did not open gives the common fields and open_error and nothing more: none of
    // the counters or timings.
    if (f.verdict == ProbeVerdict::PortError) {
        o[QStringLiteral("open_error")] = lineErrorText(f.openError);
        return o;
    }
    o[QStringLiteral("polls")] = f.polls;
    o[QStringLiteral("valid")] = f.valid;
    o[QStringLiteral("garbled")] = f.garbled;
    o[QStringLiteral("lost")] = f.lost;
    o[QStringLiteral("foreign")] = f.foreign;
    o[QStringLiteral("echoes")] = f.echoes;
    o[QStringLiteral("stray_bytes")] = f.strayBytes;
    if (f.identity)
        o[QStringLiteral("identity")] = *f.identity;
    if (f.version)
        o[QStringLiteral("firmware")] = firmwareText(*f.version);
    if (f.exceptionCode)
        o[QStringLiteral("exception")] = *f.exceptionCode;
    if (f.replyMsMedian)
        o[QStringLiteral("reply_ms")] = QJsonObject{{QStringLiteral("min"), *f.replyMsMin},
                                                    {QStringLiteral("median"), *f.replyMsMedian},
                                                    {QStringLiteral("max"), *f.replyMsMax}};
    o[QStringLiteral("address")] = f.address;
    o[QStringLiteral("scanned_every_address")] = f.scannedEveryAddress;
    if (f.refused > 0)
        o[QStringLiteral("refused")] = f.refused;
    if (f.badCheck > 0)
        o[QStringLiteral("failed_check")] = f.badCheck;
    if (f.answeredAddress)
        o[QStringLiteral("answered_address")] = *f.answeredAddress;
    // The other device's identity or refusal is shown only alongside the address or setting at
    // which it answered.
    if (f.answeredAt || f.answeredAddress) {
        if (f.answeredAt)
            o[QStringLiteral("answered_at")] = settingText(*f.answeredAt);
        if (f.otherIdentity)
            o[QStringLiteral("other_identity")] = *f.otherIdentity;
        if (f.otherException)
            o[QStringLiteral("other_exception")] = *f.otherException;
    }
    // The bootloader object appears only when a bootloader answered. Inside it, version, product
    // ID and program_in_flash are again present only when known.
    if (f.bootloader) {
        QJsonObject b;
        if (f.bootloaderVersion)
            b[QStringLiteral("version")] = bootloaderVersionText(*f.bootloaderVersion);
        if (f.productId)
            b[QStringLiteral("product_id")] = hex16(*f.productId);
        b[QStringLiteral("was_synced")] = f.bootloaderWasSynced;
        if (f.programInFlash)
            b[QStringLiteral("program_in_flash")] = *f.programInFlash;
        b[QStringLiteral("program_restarted")] = f.programRestarted;
        o[QStringLiteral("bootloader")] = b;
    }
    o[QStringLiteral("seconds")] = f.seconds;
    return o;
}

} // namespace

// Mapped entries come first, in COM order, labelled "COMn (device)". Then come found ports that no
// earlier job has claimed, under their device name and with com 0. A device is skipped when its
// canonical path is already seen. For example, COM1 and COM3 both mapped to /dev/ttyUSB0 give a
// single job, "COM1 (/dev/ttyUSB0)".
std::vector<DoctorPort> portsToProbe(const std::array<PortMapping, kPortCount>& mapped,
                                     const std::vector<FoundPort>& found) {
    std::vector<DoctorPort> ports;
    std::set<QString> seen;
    for (int i = 0; i < kPortCount; ++i) {
        const PortMapping& m = mapped[static_cast<std::size_t>(i)];
        const QString device = QString::fromStdString(m.device);
        if (device.isEmpty() || !seen.insert(canonical(device)).second)
            continue;
        ports.push_back({device, i + 1, QStringLiteral("COM%1 (%2)").arg(i + 1).arg(device),
                         QString::fromStdString(m.description)});
    }
    for (const FoundPort& p : found) {
        const QString device = QString::fromStdString(p.device);
        const QString byId = QString::fromStdString(p.byId);
        // A found port is also skipped when its by-id link resolves to a device already taken, so
        // a mapping that names the link does not lead to a second probe.
        if (device.isEmpty() || seen.count(canonical(device)) ||
            (!byId.isEmpty() && seen.count(canonical(byId))))
            continue;
        // Only the device's canonical path is recorded, not the by-id link's.
        seen.insert(canonical(device));
        ports.push_back({device, 0, device, QString::fromStdString(p.description)});
    }
    return ports;
}

namespace {

using DoctorJobs = std::vector<std::unique_ptr<DoctorJob>>;

// The ports that --port and --com name, as jobs: kExitOk, or the usage error.
int readDoctorTargets(const Context& ctx, DoctorJobs& jobs) {
    QList<PortTarget> targets;
    // manyPorts is true, so --port may appear several times; the jobs follow the order in which
    // the targets were given.
    if (const int rc = readPortTargets(ctx, true, targets); rc != kExitOk)
        return rc;
    for (const PortTarget& t : targets) {
        auto job = std::make_unique<DoctorJob>();
        job->target = t;
        // A COMn target keeps an empty label, because the device behind it is known only once the
        // driver has opened it. Its description comes from the entry COMn in the current mapping.
        if (t.device.isEmpty()) {
            const PortMapping m = mappedPorts()[static_cast<std::size_t>(t.com - 1)];
            job->description = QString::fromStdString(m.description);
        } else {
            job->label = t.device;
            job->description = describeDevice(t.device);
        }
        jobs.push_back(std::move(job));
    }
    return kExitOk;
}

// Every port's report (or its line among many), the summary, and the exit code.
int reportDoctor(const Context& ctx, DoctorJobs& jobs, bool everyPresent) {
    // healthy and opened each become true once any shown port is healthy or opened; together they
    // choose the exit code below.
    const bool json = ctx.args.has(QStringLiteral("json"));
    bool healthy = false;
    bool opened = false;
    int shown = 0;
    for (auto& j : jobs) {
        const ProbeFindings& f = j->findings;
        // Among every port present, a device that is not there is no port.
        if (everyPresent && f.verdict == ProbeVerdict::PortError &&
            f.openError == LineError::Missing)
            continue;
        ++shown;
        // For a COMn target, the label is built from the device the probe opened.
        if (j->label.isEmpty())
            j->label = j->target.label(f.device);
        healthy = healthy || f.verdict == ProbeVerdict::Healthy;
        opened = opened || verdictExitCode(f.verdict) != kExitPort;
        const DoctorReport r = doctorReport(f, j->label, j->description);
        // JSON output is one compact object per line, one per shown port. A single job gets the
        // full text report, and several jobs get one line each plus a summary.
        if (json) {
            out(QString::fromUtf8(QJsonDocument(jobJson(*j, r)).toJson(QJsonDocument::Compact)));
        } else if (jobs.size() == 1) {
            out(QStringLiteral("%1: %2").arg(j->label, r.verdict));
            for (const QString& finding : r.findings)
                out(QStringLiteral("  ") + finding);
            if (!r.next.isEmpty())
                out(QStringLiteral("Next: ") + r.next);
        } else {
            out(QStringLiteral("%1: %2").arg(j->label, r.verdict));
        }
    }
    // The summary runs over every job. Skipped missing devices are never Healthy, so they cannot
    // appear in it.
    if (!json && jobs.size() > 1) {
        QStringList where;
        for (const auto& j : jobs)
            if (j->findings.verdict == ProbeVerdict::Healthy)
                where << j->label;
        if (!where.isEmpty())
            out(QStringLiteral("A K3VM-5TD answers on %1.").arg(where.join(QStringLiteral(", "))));
        else
            out(QStringLiteral("No K3VM-5TD answers on any port. 'k3vm5td-cli doctor --port "
                               "DEVICE' tells what to do about one port."));
    }
    // With no port named and none found, the command fails as a port error rather than as a module
    // error.
    if (everyPresent && shown == 0) {
        err(QStringLiteral("no serial port found"));
        return kExitPort;
    }
    // One healthy port is enough for success. Otherwise, if any port opened the result is
    // kExitModule, and if none did it is kExitPort; for example, one busy port and one silent port
    // give 1.
    if (healthy)
        return kExitOk;
    return opened ? kExitModule : kExitPort;
}

} // namespace

int cmdDoctor(Context& ctx) {
    // More than one positional word is refused.
    if (ctx.args.positional.size() > 1)
        return usage(ctx.command, QStringLiteral("doctor takes no arguments"));
    std::vector<std::unique_ptr<DoctorJob>> jobs;
    if (const int rc = readDoctorTargets(ctx, jobs); rc != kExitOk)
        return rc;
    // The address must be read before options.address copies it below.
    if (const int rc = readAddressOption(ctx); rc != kExitOk)
        return rc;
    ProbeOptions options;
    options.address = ctx.address;
    options.bootloader = !ctx.args.has(QStringLiteral("no-bootloader"));
    // The trace must be set up before makeDriver, which traces through ctx.trace.
    if (const int rc = readTraceOption(ctx); rc != kExitOk)
        return rc;
    // No --port or --com means every port present: the mapped COM entries and the ports the system
    // finds.
    const bool everyPresent = jobs.empty();
    if (everyPresent)
        for (const DoctorPort& p : portsToProbe(mappedPorts(), systemPortMapInputs().found)) {
            auto job = std::make_unique<DoctorJob>();
            job->target = {p.device, p.com};
            job->label = p.label;
            job->description = p.description;
            jobs.push_back(std::move(job));
        }

    // A thread per port: every port's silences and time-outs pass at the same time.
    station::runSideBySide(jobs.size(), [&](std::size_t i) {
        DoctorJob* job = jobs[i].get();
        auto drv = makeDriver(ctx, job->target);
        // Each thread gets its own copy of the options, so its callback can capture this job and
        // this driver.
        ProbeOptions mine = options;
        // Said while it runs: the check of this port takes longer than usual.
        mine.onLongScan = [&](int first, int last, double seconds) {
            // For a COMn target, the callback names the port by the device the driver last opened,
            // because the label is not filled until later.
            const QString name =
                job->label.isEmpty() ? job->target.label(drv->lastDevice()) : job->label;
            err(QStringLiteral("%1: no answer at address %2; asking addresses %3 to %4 as "
                               "well, about %5 s")
                    .arg(name)
                    .arg(mine.address)
                    .arg(first)
                    .arg(last)
                    .arg(std::ceil(seconds)));
        };
        job->findings = PortProbe(*drv, mine).run();
    });

    // Reporting starts only after runSideBySide returns, once every job's findings are complete.
    return reportDoctor(ctx, jobs, everyPresent);
}

} // namespace k3vm5td::cli
