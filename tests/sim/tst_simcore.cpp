// The module model fed directly with bytes and times: Modbus slave, channels, bootloader,
// the line timing and the fault options. No pty, no wall clock.

#include "sim/crc.h"
#include "sim/module.h"
#include "sim/options.h"

#include <QtTest>

#include <random>

using namespace k3vm5td::sim;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Registers Bytes as a metatype so QTest data columns and QFETCH can carry it.
Q_DECLARE_METATYPE(Bytes)

namespace {

Bytes hex(const char* text) {
    // parseHex returns an empty optional on malformed text, which becomes an empty Bytes here.
    auto b = parseHex(text);
    return b ? *b : Bytes{};
}

// Appends the CRC the way the module frames it, low byte first.
Bytes withCrc(Bytes frame) {
    const std::uint16_t crc = modbusCrc(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

// Concatenation, used to build expected bursts such as the echo, then garbage, then the answer.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Joins the bytes of every answer in order and drops their times, for checks on content only.
Bytes all(const std::vector<Answer>& answers) {
    Bytes out;
    for (const Answer& a : answers)
        out.insert(out.end(), a.bytes.begin(), a.bytes.end());
    return out;
}

// Drives a module: bytes go in at the current time, then time moves on.
struct Line {
    SimModule sim;
    // The fake clock. Every receive() and advance() in send() uses it, and tests move it by hand
    // for silences.
    Nanos now{10s};
    explicit Line(ModuleConfig c = unpaced()) : sim(std::move(c)) {}
    // The default for most tests. Without pacing, answers come out at the request's time with no
    // character time. With fast flash, erase and write take no time.
    static ModuleConfig unpaced() {
        ModuleConfig c;
        c.pacing = false;
        c.fastFlash = true;
        return c;
    }
    // Feeds the bytes at now, then moves the clock on by after (10 ms by default), a silence that
    // ends the frame, then collects what came out. The framing test depends on that silence.
    Bytes send(const Bytes& bytes, Nanos after = 10ms) {
        sim.receive(bytes, now);
        now += after;
        sim.advance(now);
        return all(sim.takeAnswers());
    }
    // Reads through the register map at now, since the counts of running channels depend on the
    // time.
    std::uint16_t reg(int r) { return sim.registers().read(r, now); }
    void enterBootloader() {
        // A 200 ms silence comes first because 0x7F syncs only after a silence: bootloaderSync
        // shows that 150 ms is enough and 20 ms is not.
        now += 200ms;
        QCOMPARE(send({0x7F}), Bytes{0x79});
        QCOMPARE(sim.mode(), Mode::Bootloader);
    }
};

// A Modbus answer without its CRC, after checking the CRC.
Bytes stripCrc(Bytes answer) {
    // Anything under 4 bytes is returned unchanged, which also keeps the CRC offsets from going
    // below 0.
    if (answer.size() < 4)
        return answer;
    const std::uint16_t crc = modbusCrc(std::span(answer.data(), answer.size() - 2));
    if (answer[answer.size() - 2] != (crc & 0xFF) || answer.back() != (crc >> 8))
        return {0xBA, 0xDC}; // shows up as a mismatch
    answer.resize(answer.size() - 2);
    return answer;
}

// The simulator's arguments, as its main() hands them to parseOptions().
std::vector<std::string> commandLine(const QStringList& args) {
    std::vector<std::string> v;
    for (const QString& a : args)
        v.push_back(a.toStdString());
    return v;
}

// A register map with the channel faults of a simulator command line, presets applied and
// started as the simulator starts, then driven through a timeline at fake times. Each step
// is "MS OP OP ...", MS after the start; an op is REG=VALUE (the register reads VALUE),
// REG:32=VALUE (a 32-bit pair, low word first) or !REG=VALUE (a write through the line,
// which is taken). After every step no channel's remaining count is below 0.
void runChannels(const QStringList& args, const QStringList& presets, const QStringList& steps) {
    std::string error;
    // A refused command line fails the test with the parser's message.
    const auto o = parseOptions(commandLine(args), error);
    QVERIFY2(o, error.c_str());
    RegisterMap r;
    // The faults for channels 1..8 sit at indices 0..7 and go to a bare RegisterMap, with no
    // SimModule around it.
    for (int c = 0; c < kChannelCount; ++c)
        r.setFault(c, o->module.channelFaults[static_cast<std::size_t>(c)]);
    for (const QString& p : presets) {
        const QStringList rv = p.split('=');
        QCOMPARE(rv.size(), 2);
        // Presets use the same REG=VALUE form and are applied before any channel starts.
        r.preset(rv[0].toInt(), static_cast<std::uint16_t>(rv[1].toUInt()));
    }
    // Every step time counts from t0 = 7 s.
    const Nanos t0{7s};
    // Starts whatever the presets and faults ask to run at t0, as the simulator does at its start.
    // Channels named by --running begin here.
    r.startPresetChannels(t0);
    for (const QString& step : steps) {
        QStringList ops = step.split(' ', Qt::SkipEmptyParts);
        // The first token is the step's time in ms after t0, and the tokens left are its
        // operations.
        const Nanos at = t0 + std::chrono::milliseconds(ops.takeFirst().toInt());
        for (const QString& op : ops) {
            const QStringList rv = op.split('=');
            QCOMPARE(rv.size(), 2);
            QString reg = rv[0];
            if (reg.startsWith('!')) {
                // A write must be accepted, and the whole step string is the failure message.
                QVERIFY2(r.write(reg.mid(1).toInt(), static_cast<std::uint16_t>(rv[1].toUInt()),
                                 at) == WriteResult::Ok,
                         qPrintable(step));
                continue;
            }
            const bool wide = reg.endsWith(":32");
            // For "REG:32", chopped(3) drops ":32", and the value is REG as the low word | REG + 1
            // << 16. For example, 18:32=999970 reads registers 18 and 19.
            const int n = wide ? reg.chopped(3).toInt() : reg.toInt();
            std::uint32_t got = r.read(n, at);
            if (wide)
                got |= std::uint32_t{r.read(n + 1, at)} << 16;
            QVERIFY2(got == rv[1].toUInt(),
                     qPrintable(QString("at %1: register %2 reads %3").arg(step, reg).arg(got)));
        }
        for (int c = 0; c < kChannelCount; ++c) {
            // Each channel's remaining count is the 32-bit pair at c * kChannelBlock +
            // kOffRemaining (8, 18, ... 78 in these tests). Reading it as signed turns a count
            // that went below 0 into a negative number.
            const int reg = c * kChannelBlock + kOffRemaining;
            const auto left = static_cast<std::int32_t>(std::uint32_t{r.read(reg, at)} |
                                                        std::uint32_t{r.read(reg + 1, at)} << 16);
            QVERIFY2(left >= 0, qPrintable(QString("at %1: channel %2 below 0").arg(step).arg(c)));
        }
    }
}

} // namespace

class TestSimCore : public QObject {
    Q_OBJECT
private slots:
    // Known CRCs for frames also used in the pty tests: 44 21 ends kReadAll, and A8 0B ends the
    // start of channel 0.
    void crc_data() {
        QTest::addColumn<Bytes>("frame");
        QTest::addColumn<Bytes>("expected");
        QTest::newRow("read 0..99") << hex("01 03 00 00 00 64") << hex("44 21");
        QTest::newRow("start channel 0") << hex("01 06 00 06 00 01") << hex("A8 0B");
        QTest::newRow("stop channel 0") << hex("01 06 00 06 00 00") << hex("69 CB");
        QTest::newRow("low word of 1e9") << hex("01 06 00 0A CA 00") << hex("FF 68");
    }
    void crc() {
        QFETCH(Bytes, frame);
        QFETCH(Bytes, expected);
        const Bytes full = withCrc(frame);
        // Only the two appended bytes are compared, low byte first.
        QCOMPARE(Bytes(full.end() - 2, full.end()), expected);
    }

    void modbusRequests_data() {
        QTest::addColumn<Bytes>("request"); // without CRC
        QTest::addColumn<Bytes>("answer");  // without CRC; empty: no answer
        // Registers 98 and 99 (0x62, 0x63) hold 0x46A0 = 18080 and 0x0096 = 150.
        QTest::newRow("identity and version")
            << hex("01 03 00 62 00 02") << hex("01 03 04 46 A0 00 96");
        // Register 127 is the last one in the map. Reads or writes from 128 on get exception 02.
        QTest::newRow("last register") << hex("01 03 00 7F 00 01") << hex("01 03 02 00 00");
        QTest::newRow("write echo") << hex("01 06 00 0E 10 E1") << hex("01 06 00 0E 10 E1");
        QTest::newRow("write unused 7") << hex("01 06 00 07 12 34") << hex("01 06 00 07 12 34");
        QTest::newRow("write 127") << hex("01 06 00 7F FF FF") << hex("01 06 00 7F FF FF");
        // A count of 0 and a count of 126 are both refused with exception 03.
        QTest::newRow("read count 0") << hex("01 03 00 00 00 00") << hex("01 83 03");
        QTest::newRow("read count 126") << hex("01 03 00 00 00 7E") << hex("01 83 03");
        // Two registers from 127 would pass the end of the map, so the answer is exception 02.
        QTest::newRow("read past 127") << hex("01 03 00 7F 00 02") << hex("01 83 02");
        QTest::newRow("read from 128") << hex("01 03 00 80 00 01") << hex("01 83 02");
        // Writes to read-only registers get exception 02: the identity and version, run state 90,
        // inputs 91, encoder 80, register 89, and the remaining counts from 8 to 79 (0x4F).
        QTest::newRow("write 128") << hex("01 06 00 80 00 01") << hex("01 86 02");
        QTest::newRow("write identity") << hex("01 06 00 62 00 05") << hex("01 86 02");
        QTest::newRow("write version") << hex("01 06 00 63 00 05") << hex("01 86 02");
        QTest::newRow("write run state") << hex("01 06 00 5A 00 01") << hex("01 86 02");
        QTest::newRow("write inputs") << hex("01 06 00 5B 00 01") << hex("01 86 02");
        QTest::newRow("write encoder") << hex("01 06 00 50 00 01") << hex("01 86 02");
        QTest::newRow("write 89") << hex("01 06 00 59 00 01") << hex("01 86 02");
        QTest::newRow("write remaining ch0") << hex("01 06 00 08 00 01") << hex("01 86 02");
        QTest::newRow("write remaining ch7 high") << hex("01 06 00 4F 00 01") << hex("01 86 02");
        // Only 0 and 1 are shown as accepted run commands. A 2 is refused with exception 03.
        QTest::newRow("run command 2") << hex("01 06 00 06 00 02") << hex("01 86 03");
        // Functions 4 and 16 are not served and get exception 01.
        QTest::newRow("function 4") << hex("01 04 00 00 00 01") << hex("01 84 01");
        QTest::newRow("function 16") << hex("01 10 00 00 00 01 02 00 05") << hex("01 90 01");
        // A request for another slave and a broadcast read get no answer at all.
        QTest::newRow("other slave") << hex("02 03 00 62 00 02") << Bytes{};
        QTest::newRow("broadcast read") << hex("00 03 00 62 00 02") << Bytes{};
    }
    void modbusRequests() {
        QFETCH(Bytes, request);
        QFETCH(Bytes, answer);
        Line line;
        const Bytes got = line.send(withCrc(request));
        // Answers are compared without their CRC, after stripCrc has checked it.
        QCOMPARE(got.empty() ? got : stripCrc(got), answer);
    }

    void badCrcAndBroadcast() {
        Line line;
        // One flipped bit in the CRC makes the frame be dropped silently, and register 14 stays
        // unchanged.
        Bytes bad = withCrc(hex("01 06 00 0E 00 07"));
        bad.back() ^= 0x01;
        QVERIFY(line.send(bad).empty());
        QCOMPARE(line.reg(14), std::uint16_t{0});
        QVERIFY(line.send(withCrc(hex("00 06 00 0E 00 07"))).empty()); // carried out, silent
        // Register 14 reading 7 shows the broadcast write took effect.
        QCOMPARE(line.reg(14), std::uint16_t{7});
    }

    void framing() {
        Line line;
        const Bytes request = withCrc(hex("01 03 00 62 00 01"));
        // A broken frame is dropped at the silence after it; the next one is read.
        QVERIFY(line.send(Bytes(request.begin(), request.begin() + 5)).empty());
        // After the broken frame, the full request is answered: 46 A0 is register 98 read alone.
        QCOMPARE(stripCrc(line.send(request)), hex("01 03 02 46 A0"));
        // Two requests in one burst: both answered, in order.
        Bytes two = request;
        const Bytes write = withCrc(hex("01 06 00 01 00 02"));
        // Both frames come in one burst, with no gap between them.
        two.insert(two.end(), write.begin(), write.end());
        Bytes expected = withCrc(hex("01 03 02 46 A0"));
        // The write's answer is its echo, so the expected burst is the read's answer followed by
        // the write frame itself.
        expected.insert(expected.end(), write.begin(), write.end());
        QCOMPARE(line.send(two), expected);
        // A flood of noise longer than any frame, then silence, then a request.
        QVERIFY(line.send(Bytes(1000, 0x55)).empty());
        QCOMPARE(stripCrc(line.send(request)), hex("01 03 02 46 A0"));
        // The start of a request, then the rest too late: the halves are two broken frames.
        line.sim.receive(Bytes(request.begin(), request.begin() + 4), line.now);
        line.now += 5ms;
        // The 5 ms gap alone splits the request into two broken frames, and neither half is
        // answered.
        QVERIFY(line.send(Bytes(request.begin() + 4, request.end())).empty());
    }

    void lineTiming() {
        // Paced at 57600: the request takes 8 characters on the line, the answer starts
        // 2 ms after it and each of its 205 bytes takes 11 bits.
        ModuleConfig c;
        // The default ModuleConfig is paced, unlike Line's default.
        Line line(c);
        const Nanos t0 = line.now;
        line.sim.receive(hex("01 03 00 00 00 64 44 21"), t0);
        // The next request, sent before the first answer is out, waits for the line.
        line.sim.receive(hex("01 03 00 62 00 01 25 D4"), t0 + 5ms);
        line.sim.advance(t0 + 200ms);
        const auto answers = line.sim.takeAnswers();
        QCOMPARE(answers.size(), std::size_t{2});
        // 11 bits per character at 57600 baud: 11 / 57600 s = 190972 ns, rounded down.
        const Nanos charTime{190972};
        QCOMPARE(answers[0].charTime, charTime);
        // The answer starts after the 8 request characters and a 2 ms turnaround: t0 + 1527776 ns
        // + 2 ms.
        QCOMPARE(answers[0].start, t0 + 8 * charTime + 2ms);
        QCOMPARE(answers[0].bytes.size(), std::size_t{205});
        // The second request came in at t0 + 5 ms, before the first answer was out. Its answer
        // waits until all 205 characters of the first have been sent.
        QCOMPARE(answers[1].start, answers[0].start + 205 * charTime);

        // At 115200 the character is half as long; without pacing everything is at once.
        line.sim.setBaud(115200);
        // 11 / 115200 s = 95486 ns.
        QCOMPARE(line.sim.charTime(), Nanos{95486});
        Line fast;
        fast.sim.receive(hex("01 03 00 00 00 64 44 21"), fast.now);
        // Without pacing the answer is ready without advancing the clock, and it carries a
        // charTime of 0.
        const auto at = fast.sim.takeAnswers();
        QCOMPARE(at.size(), std::size_t{1});
        QCOMPARE(at[0].start, fast.now);
        QCOMPARE(at[0].charTime, Nanos{0});
    }

    void channels() {
        RegisterMap r;
        Nanos t{1s};
        // Channel 0: 1000 pulses at a constant 1000 Hz.
        QCOMPARE(r.write(0, 1000, t), WriteResult::Ok);
        QCOMPARE(r.write(2, 1000, t), WriteResult::Ok);
        // A start frequency (register 4) equal to the frequency in register 2 means the run starts
        // at its full rate. Register 6 is the run command.
        QCOMPARE(r.write(4, 1000, t), WriteResult::Ok);
        QCOMPARE(r.write(6, 1, t), WriteResult::Ok);
        // Bit 0 of register 90 is channel 0's running bit, and register 8 is its remaining count.
        QCOMPARE(r.read(90, t), std::uint16_t{1});
        QCOMPARE(r.read(8, t), std::uint16_t{1000});
        t += 500ms;
        // After 500 ms at 1000 Hz, 500 pulses are left.
        QCOMPARE(r.read(8, t), std::uint16_t{500});
        QCOMPARE(r.read(80, t), std::uint16_t{500}); // encoder 1 follows channel 0
        QCOMPARE(r.read(6, t), std::uint16_t{1});
        t += 600ms;
        // By 1.1 s all 1000 pulses are out: the count is 0, the run command and the running bit
        // clear themselves, and encoder register 80 holds 1000.
        QCOMPARE(r.read(8, t), std::uint16_t{0});
        QCOMPARE(r.read(6, t), std::uint16_t{0}); // run command back to 0
        QCOMPARE(r.read(90, t), std::uint16_t{0});
        QCOMPARE(r.read(80, t), std::uint16_t{1000});

        // Channel 1: 100000 pulses (32-bit, low word first), ramp 100 -> 1100 Hz in 1 s.
        const int b = 10;
        // Register b + 4 is the start frequency and b + 5 the ramp time in ms.
        r.write(b + 0, 100000 & 0xFFFF, t);
        r.write(b + 1, 100000 >> 16, t);
        r.write(b + 2, 1100, t);
        r.write(b + 4, 100, t);
        r.write(b + 5, 1000, t);
        r.write(b + 6, 1, t);
        const auto remaining = [&](Nanos at) {
            return std::uint32_t{r.read(b + 8, at)} | (std::uint32_t{r.read(b + 9, at)} << 16);
        };
        QCOMPARE(remaining(t), 100000u);
        QCOMPARE(remaining(t + 1s), 100000u - 600);        // 100 s^-1 * 1 s + 1000 * 1 / 2
        QCOMPARE(remaining(t + 2s), 100000u - 600 - 1100); // then at the target
        // Register 90 bit 1 (value 2) belongs to channel 1, whose registers are 10..19.
        QCOMPARE(r.read(90, t + 2s), std::uint16_t{2});
        QCOMPARE(r.read(80, t + 2s), std::uint16_t{1000}); // not channel 0: encoder stays
        // Stopped by a 0: the count stays where it was.
        QCOMPARE(r.write(b + 6, 0, t + 3s), WriteResult::Ok);
        // The channel is stopped at t + 3 s after 600, 1100 and 1100 pulses in its three seconds,
        // so later reads stay at 100000 - 2800.
        QCOMPARE(remaining(t + 10s), 100000u - 600 - 2200);
        QCOMPARE(r.read(90, t + 10s), std::uint16_t{0});

        // A channel with nothing to give stops at once; a preset run command starts one.
        QCOMPARE(r.write(26, 1, t), WriteResult::Ok);
        // Register 26, the run command at index 2, falls back to 0 at once because no pulses were
        // set.
        QCOMPARE(r.read(26, t), std::uint16_t{0});
        RegisterMap p;
        // Index 3 (registers 30..39) gets 10 pulses at 10 Hz and a preset run command. Its running
        // bit reads 8, and after 2 s the run has ended.
        p.preset(30, 10);
        p.preset(32, 10);
        p.preset(36, 1);
        p.startPresetChannels(t);
        QCOMPARE(p.read(90, t), std::uint16_t{8});
        QCOMPARE(p.read(38, t + 2s), std::uint16_t{0});
        QCOMPARE(p.read(90, t + 2s), std::uint16_t{0});
    }

    // The demo keeps the module at work whenever a client looks: channels that ran out run
    // again, at different rates; X00 blinks; a channel stopped by a write stays stopped.
    void demo() {
        RegisterMap r;
        r.presetDemo();
        const Nanos t{1s};
        r.startPresetChannels(t);
        // 0x7F is bits 0..6, the first seven channels running.
        QCOMPARE(r.read(kRegRunState, t), std::uint16_t{0x7F}); // channel 8 set up, stopped
        const auto remaining = [&](int channel, Nanos at) {
            const int reg = channel * kChannelBlock + kOffRemaining;
            return std::uint32_t{r.read(reg, at)} | (std::uint32_t{r.read(reg + 1, at)} << 16);
        };
        // Two rates: after a second the channels have given different counts.
        QVERIFY(remaining(0, t + 1s) != remaining(1, t + 1s));
        // Taking 20000 and 6000 as the counts the demo sets on channels 0 and 1, the pulses given
        // in the first second also differ.
        QVERIFY(20000 - remaining(0, t + 1s) != 6000 - remaining(1, t + 1s));
        // Stops channel 6 through its run command. The run state then lacks bit 6 (0x3F instead of
        // 0x7F) and keeps it off.
        QCOMPARE(r.write(6 * kChannelBlock + kOffRunCommand, 0, t + 1s), WriteResult::Ok);
        // Long after every channel would have run out once, they are still running.
        for (const Nanos later : {Nanos{80s}, Nanos{200s}, Nanos{201s}}) {
            QCOMPARE(r.read(kRegRunState, t + later), std::uint16_t{0x3F});
            for (int c = 0; c < 6; ++c)
                QVERIFY(remaining(c, t + later) > 0);
        }
        // Bit 0 of the inputs (X00) is on at 1.25 s, off at 1.75 s and on again at 2.25 s, while
        // bit 2 stays on.
        QCOMPARE(r.read(kRegInputs, t + 1250ms) & 0xFF, 0x05);
        QCOMPARE(r.read(kRegInputs, t + 1750ms) & 0xFF, 0x04);
        QCOMPARE(r.read(kRegInputs, t + 2250ms) & 0xFF, 0x05);
        // Without the demo a channel that ran out stays off.
        RegisterMap plain;
        plain.preset(2, 10);
        plain.preset(0, 10);
        plain.preset(6, 1);
        plain.startPresetChannels(t);
        // 10 pulses at 10 Hz end within a second, and without the demo nothing starts them again.
        QCOMPARE(plain.read(kRegRunState, t + 5s), std::uint16_t{0});
    }

    // The channel faults that a module test must find, each against the same run without
    // it. Channel 1 (Y00, registers 0..9) gives 1000 pulses at 1000 Hz from 0 ms; register
    // 90 holds the running bits, 80 counts the pulses that really came out of channel 1.
    void channelFaultTimelines_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("presets");
        QTest::addColumn<QStringList>("steps");
        const QStringList plain = {"0=1000", "2=1000"};
        const QStringList ramp = {"0=1000", "2=1000", "4=100", "5=1000"};
        // go writes 1 to run command 6 at 0 ms. Channel 1 then shows its 1000 pulses and running
        // bit 0.
        const QString go = "0 !6=1 8=1000 90=1";
        // At 1000 Hz, 899 ms leaves 101 pulses. By 1001 ms all 1000 are out and the run command is
        // back to 0.
        QTest::newRow("no fault") << QStringList{} << plain
                                  << QStringList{go, "500 8=500 80=500", "899 8=101 90=1",
                                                 "1001 8=0 90=0 6=0 80=1000", "5000 8=0 90=0"};
        // The count drops to 0 once 100 remain, at 900 ms, and the run stops. Register 80 shows
        // that only 900 pulses came out.
        QTest::newRow("count jumps to 0 with 100 left")
            << QStringList{"--count-jump", "1:100"} << plain
            << QStringList{go, "500 8=500 90=1", "899 8=101 90=1", "901 8=0 90=0 6=0 80=900",
                           "5000 8=0 90=0 80=900"};
        // A jump of 1000 pulses is as large as the whole run and changes nothing: the run goes as
        // it does without the fault.
        QTest::newRow("count jump larger than the run")
            << QStringList{"--count-jump", "1:1000"} << plain
            << QStringList{go, "899 8=101 90=1", "1001 8=0 90=0 80=1000"};
        // The fault is on channel 2, so channel 1 counts down normally, with 99 left at 901 ms.
        QTest::newRow("count jump on another channel")
            << QStringList{"--count-jump", "2:100"} << plain
            << QStringList{go, "901 8=99 90=1", "1001 8=0 80=1000"};
        // Ramp 100 -> 1000 Hz over 1000 ms. After 0.5 s, 100 * 0.5 + 900 * 0.5^2 / 2 = 162 pulses
        // are out (838 left). After 1 s, 550 are out (450 left). At 1000 Hz the run then ends at
        // 1.45 s.
        QTest::newRow("ramp") << QStringList{} << ramp
                              << QStringList{go, "500 8=838", "1000 8=450 90=1", "1500 8=0 90=0"};
        // --no-ramp 1 ignores the ramp registers, giving a constant 1000 Hz as in the plain run.
        QTest::newRow("no ramp") << QStringList{"--no-ramp", "1"} << ramp
                                 << QStringList{go, "500 8=500", "1001 8=0 90=0"};
        // The ramp still applies on channel 1 when --no-ramp names channel 3.
        QTest::newRow("no ramp on another channel")
            << QStringList{"--no-ramp", "3"} << ramp << QStringList{go, "500 8=838"};
        // The run ends at 1000 ms and restarts 500 ms later with the full 1000 pulses. It has 500
        // left at 2000 ms and ends at 2500 with 2000 pulses on the encoder. It restarts at 3000
        // and has 750 left at 3250.
        QTest::newRow("restart 500 ms after the end")
            << QStringList{"--restart-after-end", "1:500"} << plain
            << QStringList{
                   go,           "1001 8=0 90=0 6=0",     "1499 8=0 90=0",  "1500 8=1000 90=1 6=1",
                   "2000 8=500", "2501 8=0 90=0 80=2000", "3250 8=750 90=1"};
        // A 0 written after the end, before the restart is due at 1500 ms, cancels the restart.
        QTest::newRow("restart cancelled by a 0 after the end")
            << QStringList{"--restart-after-end", "1:500"} << plain
            << QStringList{go, "1200 !6=0 90=0", "1600 90=0 8=0", "5000 90=0 80=1000"};
        // A run stopped by a 0 keeps its count of 500 and is not restarted.
        QTest::newRow("no restart after a run stopped by a 0")
            << QStringList{"--restart-after-end", "1:500"} << plain
            << QStringList{go, "500 !6=0 8=500 90=0", "5000 8=500 90=0"};
        // --lose-count 1:300 stops channel 1 after 300 pulses, leaving 700, and a run ended that
        // way is not restarted.
        QTest::newRow("no restart after a lost count")
            << QStringList{"--restart-after-end", "1:500", "--lose-count", "1:300"} << plain
            << QStringList{go, "400 8=700 90=0", "5000 8=700 90=0"};
        // Channel 2 (registers 10..19) set to 500 pulses, never started.
        const QStringList creep = plain + QStringList{"10=500", "12=2000"};
        // Starting channel 1 also sets channel 2's running bit, so register 90 reads 3.
        const QString crept = "0 !6=1 8=1000 90=3";
        // Channel 2's count loads 500 when channel 1 starts and creeps at 100 pulses per second,
        // 30 by 300 ms. It stops at 400 when channel 1 ends at 1000 ms.
        QTest::newRow("creep while another channel runs")
            << QStringList{"--creep", "2"} << creep
            << QStringList{"0 18=0 90=0", "0 !6=1 90=3 18=500", "300 18=470 90=3",
                           "1001 18=400 90=0 8=0 80=1000", "5000 18=400 90=0"};
        // The next start of channel 1 loads channel 2 again from its 500 set pulses.
        QTest::newRow("creep, again from the set pulses at the next run")
            << QStringList{"--creep", "2"} << creep
            << QStringList{crept, "2000 18=400 90=0", "2000 !6=1 18=500 90=3", "2100 18=490"};
        // With no pulses set, the creeping count starts from 1000000. It reads 999970 after 300 ms
        // and 999900 when channel 1 ends.
        QTest::newRow("creep from a long count with none set")
            << QStringList{"--creep", "2"} << plain
            << QStringList{crept, "300 18:32=999970 90=3", "1001 18:32=999900 90=0"};
        // A 0 to channel 2's run command (register 16) stops the creep at 470 while channel 1
        // keeps running.
        QTest::newRow("creep stopped by a 0")
            << QStringList{"--creep", "2"} << creep
            << QStringList{crept, "300 !16=0 90=1 18=470", "800 90=1 18=470", "1001 90=0"};
        // Its own run command starts channel 2 at its 2000 Hz from 500 pulses. It has 300 left at
        // 400 ms and ends at 600 ms.
        QTest::newRow("creep channel started by its run command")
            << QStringList{"--creep", "2"} << creep
            << QStringList{crept, "300 !16=1 18=500 90=3", "400 18=300", "600 18=0 90=1",
                           "1001 90=0 8=0"};
        // Without --creep, channel 2 stays at 0 while channel 1 runs.
        QTest::newRow("no creep on a channel without the fault")
            << QStringList{} << creep << QStringList{go, "300 18=0 90=1", "1001 90=0"};
        // Channel 3 (registers 20..29).
        QTest::newRow("left running with nothing set")
            << QStringList{"--running", "3"} << QStringList{}
            << QStringList{"0 90=4 26=1 20:32=1000000 22:32=1000 28:32=1000000",
                           "2500 28:32=997500 90=4"};
        // A channel left running uses its presets: 3000 pulses at 2000 Hz, 1000 left after 1 s,
        // done by 1.5 s.
        QTest::newRow("left running with its presets")
            << QStringList{"--running", "3"} << QStringList{"20=3000", "22=2000"}
            << QStringList{"0 90=4 28=3000", "1000 28=1000 90=4", "1501 28=0 90=0"};
        // A 0 at 500 ms stops it with 2000 left, and nothing moves afterwards.
        QTest::newRow("left running, stopped by a 0")
            << QStringList{"--running", "3"} << QStringList{"20=3000", "22=2000"}
            << QStringList{"500 !26=0 90=0 28=2000", "5000 90=0 28=2000"};
        // Running bits 2 and 7 give 4 + 128 = 132. Channel 8 creeps from 1000000 at 100 per second
        // from the start.
        QTest::newRow("left running and creep from the start")
            << QStringList{"--running", "3", "--creep", "8"} << QStringList{}
            << QStringList{"0 90=132", "1000 90=132 78:32=999900"};
        // A run of one pulse at 2 GHz that starts again at once: hours of such runs since
        // the last request are still one bounded step.
        QTest::newRow("restart at once after nanosecond runs")
            << QStringList{"--restart-after-end", "1:0"} << QStringList{"0=1", "2=37888", "3=30517"}
            << QStringList{"0 !6=1", "3600000 0=1", "7200000 !6=0 90=0", "7300000 90=0"};
        // Presets alone start nothing.
        QTest::newRow("not running without the fault")
            << QStringList{} << QStringList{"20=3000", "22=2000"}
            << QStringList{"0 90=0 28=0", "1000 90=0"};
    }
    void channelFaultTimelines() {
        QFETCH(QStringList, args);
        QFETCH(QStringList, presets);
        QFETCH(QStringList, steps);
        runChannels(args, presets, steps);
    }

    // A run command of 0 stops whatever a fault set going (a test restores every channel it
    // started): after it nothing runs and no count moves, also past a restart that was due.
    // Channel 1 runs 3000 pulses, channel 2 100 pulses (ended at 100 ms, with a restart due
    // at 600 ms with its fault); at 300 ms every channel gets a 0.
    void runCommandZeroStopsEveryFault_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("counts"); // registers 8, 18, 28, ..., 78 after the stop
        // Channel 1 ran for 300 ms at 1000 Hz before the stop, so 2700 is left in every row.
        QTest::newRow("count jump") << QStringList{"--count-jump", "1:100"} << "2700 0 0 0 0 0 0 0";
        QTest::newRow("no ramp") << QStringList{"--no-ramp", "1"} << "2700 0 0 0 0 0 0 0";
        QTest::newRow("restart after the end")
            << QStringList{"--restart-after-end", "2:500"} << "2700 0 0 0 0 0 0 0";
        // A creeping channel 3 stops at 470, after 30 crept in 300 ms.
        QTest::newRow("creep") << QStringList{"--creep", "3"} << "2700 0 470 0 0 0 0 0";
        // The channel left running on index 3 (registers 30, 32) stops at 700, after 300 of its
        // 1000 pulses at 1000 Hz.
        QTest::newRow("left running") << QStringList{"--running", "4"} << "2700 0 0 700 0 0 0 0";
        // --stall 5:0 holds channel 5 at its full 100 pulses, which would otherwise end by 100 ms.
        QTest::newRow("all at once")
            << QStringList{"--count-jump",        "1:100", "--no-ramp", "1",
                           "--restart-after-end", "2:500", "--creep",   "3",
                           "--running",           "4",     "--stall",   "5:0"}
            << "2700 0 470 700 100 0 0 0";
    }
    void runCommandZeroStopsEveryFault() {
        QFETCH(QStringList, args);
        QFETCH(QString, counts);
        // Channel 1 gets 3000 pulses and channel 2 100, both at 1000 Hz. Channel 3 gets 500 pulses
        // with no frequency. Channels 4 and 5 get 1000 and 100 pulses at 1000 Hz.
        const QStringList presets = {"0=3000",  "2=1000",  "10=100", "12=1000", "20=500",
                                     "30=1000", "32=1000", "40=100", "42=1000"};
        QString stop = "300";
        QString after;
        const QStringList left = counts.split(' ');
        for (int c = 0; c < kChannelCount; ++c) {
            // The stop step writes 0 to every channel's run command at 300 ms. The after string
            // expects each channel's remaining count taken from counts.
            stop += QString(" !%1=0").arg(c * kChannelBlock + kOffRunCommand);
            after += QString(" %1=%2").arg(c * kChannelBlock + kOffRemaining).arg(left[c]);
        }
        // Starts channels 1, 2 and 5 through run commands 6, 16 and 46 at 0 ms.
        QStringList steps = {"0 !6=1 !16=1 !46=1", stop + " 90=0"};
        // Checks well past the stop, and past the restart due at 600 ms, that nothing runs and no
        // count has moved.
        for (const int ms : {301, 700, 1500, 5000, 60000})
            steps << QString::number(ms) + " 90=0" + after;
        runChannels(args, presets, steps);
    }

    // The module restarts on the N-th request as after a power cut: registers back to their
    // values at the start (presets included), channels stopped and their counts as at the
    // start; the request itself is carried out on the restarted module and answered.
    void restartAtRequest_data() {
        QTest::addColumn<int>("restartAt");
        QTest::addColumn<Bytes>("third");  // the answer to the third request, without CRC
        QTest::addColumn<Bytes>("fourth"); // registers 6..9 and 90 after it
        // Without a restart, register 14 reads the 5 written. Registers 6..9 show run command 1
        // and 790 (0x0316) left: the channel started at 10 ms and was read at 220 ms, 210 pulses
        // later.
        QTest::newRow("no restart") << 0 << hex("01 03 02 00 05") << hex("00 01 00 00 03 16 00 00");
        // A restart at the third request brings back the preset 77 (0x4D) and stops the channel.
        QTest::newRow("restart at the third")
            << 3 << hex("01 03 02 00 4D") << hex("00 00 00 00 00 00 00 00");
        QTest::newRow("restart at the fourth") // the read that finds it restarted
            << 4 << hex("01 03 02 00 05") << hex("00 00 00 00 00 00 00 00");
    }
    void restartAtRequest() {
        QFETCH(int, restartAt);
        QFETCH(Bytes, third);
        QFETCH(Bytes, fourth);
        ModuleConfig c = Line::unpaced();
        c.restartAtRequest = restartAt;
        Line line(c);
        auto& r = line.sim.registers();
        r.preset(0, 1000); // channel 1: 1000 pulses at 1000 Hz
        r.preset(2, 1000);
        r.preset(14, 77);
        // Nothing starts here, since no run command is preset.
        r.startPresetChannels(line.now);
        QCOMPARE(line.send(withCrc(hex("01 06 00 0E 00 05"))), withCrc(hex("01 06 00 0E 00 05")));
        // The clock moves 200 ms before the next request, so the channel has given pulses by the
        // fourth request.
        QCOMPARE(line.send(withCrc(hex("01 06 00 06 00 01")), 200ms),
                 withCrc(hex("01 06 00 06 00 01")));
        QCOMPARE(stripCrc(line.send(withCrc(hex("01 03 00 0E 00 01")))), third);
        const Bytes regs = stripCrc(line.send(withCrc(hex("01 03 00 06 00 04"))));
        // 11 bytes: 3 header bytes and four registers of two bytes each.
        QCOMPARE(regs.size(), std::size_t{11});
        QCOMPARE(Bytes(regs.begin() + 3, regs.end()), fourth);
        QCOMPARE(line.reg(kRegRunState), std::uint16_t(restartAt == 0 ? 1 : 0));
        QCOMPARE(line.reg(0), std::uint16_t{1000}); // presets survive the restart
        QCOMPARE(line.reg(kRegIdentity), kIdentityCode);
        // Once only: later writes stay.
        QCOMPARE(line.send(withCrc(hex("01 06 00 0E 00 09"))), withCrc(hex("01 06 00 0E 00 09")));
        // Five reads in a row all see the 9, so no further restart happens.
        for (int i = 0; i < 5; ++i)
            QCOMPARE(stripCrc(line.send(withCrc(hex("01 03 00 0E 00 01")))), hex("01 03 02 00 09"));
    }

    void bootloaderSync_data() {
        QTest::addColumn<int>("address");
        QTest::addColumn<int>("silenceMs");
        QTest::addColumn<Bytes>("bytes");
        QTest::addColumn<bool>("toBootloader");
        // A lone 0x7F after 150 ms of silence enters the bootloader. After only 20 ms it does not.
        QTest::newRow("lone 0x7F after silence") << 1 << 150 << Bytes{0x7F} << true;
        QTest::newRow("0x7F without silence") << 1 << 20 << Bytes{0x7F} << false;
        // With address 127, a full frame that starts with 0x7F is Modbus for this module and is
        // answered as such.
        QTest::newRow("frame to slave 127")
            << 127 << 150 << withCrc(hex("7F 03 00 62 00 01")) << false;
    }
    void bootloaderSync() {
        QFETCH(int, address);
        QFETCH(int, silenceMs);
        QFETCH(Bytes, bytes);
        QFETCH(bool, toBootloader);
        ModuleConfig c = Line::unpaced();
        c.address = static_cast<std::uint8_t>(address);
        Line line(c);
        // Slave 5's request is not for this module and gets no answer. It only keeps the line busy
        // before the silence.
        line.send(withCrc(hex("05 03 00 00 00 01"))); // traffic, then the silence
        line.now += std::chrono::milliseconds(silenceMs);
        const Bytes got = line.send(bytes);
        QCOMPARE(line.sim.mode(), toBootloader ? Mode::Bootloader : Mode::Application);
        if (toBootloader)
            QCOMPARE(got, Bytes{0x79});
        else if (address == 127)
            QCOMPARE(stripCrc(got), hex("7F 03 02 46 A0"));
        else
            QVERIFY(got.empty());
    }

    void bootloaderCommands_data() {
        // Each row: a session of "send>expect" steps, hex without spaces inside a step.
        QTest::addColumn<QStringList>("steps");
        // Get: ACK, the count 0x0B, version 0x22, 11 command codes, ACK.
        QTest::newRow("get") << QStringList{"00FF>790B22000102112131436373829279"};
        // Get Version: version 0x22 and two option bytes of 0.
        QTest::newRow("get version") << QStringList{"01FE>7922000079"};
        QTest::newRow("get id") << QStringList{"02FD>7901041079"};
        // Reads four bytes from 0x1FFFF7E0. Its first two, 40 00, read little-endian give 0x0040,
        // the 64 KiB flash size.
        QTest::newRow("flash size") << QStringList{"11EE>79", "1FFFF7E0F7>79", "03FC>794000FFFF"};
        // From 0x1FFFF800 the option bytes read A5 5A FF 00.
        QTest::newRow("option bytes") << QStringList{"11EE>79", "1FFFF80018>79", "03FC>79A55AFF00"};
        // A byte that is not the complement gets a NACK (0x1F), and the session goes on with the
        // next command.
        QTest::newRow("wrong complement") << QStringList{"0000>1F", "02FD>7901041079"};
        // Codes 0x44 and 0x82 are answered with a NACK.
        QTest::newRow("extended erase is not offered") << QStringList{"44BB>1F"};
        QTest::newRow("readout protect refused") << QStringList{"827D>1F"};
        // The address checksum is the XOR of its four bytes, 08 for 0x08000000, so 00 is refused.
        QTest::newRow("address checksum") << QStringList{"11EE>79", "0800000000>1F"};
        // 0x30000000 lies outside the memory the bootloader serves.
        QTest::newRow("address outside memory") << QStringList{"11EE>79", "3000000030>1F"};
        // 00 is not the complement of 03.
        QTest::newRow("read length complement")
            << QStringList{"11EE>79", "0800000008>79", "0300>1F"};
        // 0x20 bytes from 0x0800FFF0 would run past the end of the flash at 0x08010000.
        QTest::newRow("read past the end of flash")
            << QStringList{"11EE>79", "0800FFF007>79", "1FE0>1F"};
        // The last four flash bytes are erased, FF.
        QTest::newRow("read the last flash bytes")
            << QStringList{"11EE>79", "0800FFFC0B>79", "03FC>79FFFFFFFF"};
        // Write data carries N (for N + 1 bytes) and a checksum, the XOR of N and the data: 01 ^
        // AA ^ BB = 10, so 00 is refused.
        QTest::newRow("write checksum") << QStringList{"31CE>79", "0800000008>79", "01AABB00>1F"};
        // Four bytes at 0x0800FFFE would pass the end of the flash.
        QTest::newRow("write past the end of flash")
            << QStringList{"31CE>79", "0800FFFE09>79", "030102030407>1F"};
        // Writes to 0x1FFFF800 are refused at the address step.
        QTest::newRow("write to option bytes") << QStringList{"31CE>79", "1FFFF80018>1F"};
        QTest::newRow("write, read back")
            << QStringList{"31CE>79", "0800000008>79", "031122334447>79",
                           "11EE>79", "0800000008>79", "03FC>7911223344"};
        // Programming can only clear bits. AA BB written again is refused, while 00 00 is taken
        // and reads back.
        QTest::newRow("unerased flash") // programmed once; again only with zeros
            << QStringList{"31CE>79",       "0800000008>79", "01AABB10>79",   "31CE>79",
                           "0800000008>79", "01AABB10>1F",   "31CE>79",       "0800000008>79",
                           "01000001>79",   "11EE>79",       "0800000008>79", "01FE>790000"};
        // Erase with N = 0 (one page) of page 1 at 0x08000400, checksum 00 ^ 01 = 01. The bytes
        // written there read FF FF afterwards.
        QTest::newRow("erase pages")
            << QStringList{"31CE>79",   "080004000C>79", "01AABB10>79",   "43BC>79",
                           "000101>79", "11EE>79",       "080004000C>79", "01FE>79FFFF"};
        QTest::newRow("erase checksum") << QStringList{"43BC>79", "000102>1F"};
        // Page 64 is refused, since pages 0..63 cover the flash.
        QTest::newRow("erase page 64") << QStringList{"43BC>79", "004040>1F"};
        // FF 00 erases the whole flash.
        QTest::newRow("global erase")
            << QStringList{"31CE>79", "0800000008>79", "01AABB10>79",   "43BC>79",
                           "FF00>79", "11EE>79",       "0800000008>79", "01FE>79FFFF"};
        // RAM at 0x20001000 can be written and read back as well (checksum 01 ^ 12 ^ 34 = 27).
        QTest::newRow("ram") << QStringList{"31CE>79", "2000100030>79", "01123427>79",
                                            "11EE>79", "2000100030>79", "01FE>791234"};
        // Go is acknowledged, but the address 0 that follows is refused.
        QTest::newRow("go to nowhere") << QStringList{"21DE>79", "0000000000>1F"};
    }
    void bootloaderCommands() {
        QFETCH(QStringList, steps);
        Line line;
        line.enterBootloader();
        for (const QString& step : steps) {
            const QStringList parts = step.split('>');
            QCOMPARE(parts.size(), 2);
            const Bytes got = line.send(hex(parts[0].toLatin1().constData()));
            QCOMPARE(got, hex(parts[1].toLatin1().constData()));
        }
        QCOMPARE(line.sim.mode(), Mode::Bootloader);
    }

    void bootloaderLeaves() {
        Line line;
        // Channel 0 runs 100 pulses at 1 Hz, so it is still running when the bootloader starts.
        line.sim.registers().write(0, 100, line.now);
        line.sim.registers().write(2, 1, line.now);
        line.sim.registers().write(6, 1, line.now);
        line.enterBootloader();
        QCOMPARE(line.reg(90), std::uint16_t{0}); // the application stopped
        // Go to the start of an erased flash: ACK twice, but no program runs, nothing
        // answers Modbus.
        QCOMPARE(line.send(hex("21DE")), Bytes{0x79});
        // The address 0x08000000 with checksum 08 is acknowledged, yet the flash holds no program
        // to run.
        QCOMPARE(line.send(hex("0800000008")), Bytes{0x79});
        QVERIFY(!line.sim.programRuns());
        QCOMPARE(line.send(withCrc(hex("01 03 00 62 00 01"))), Bytes{});
        // Go to a flash that starts with a vector table (stack at the top of RAM, a Thumb
        // reset handler inside the flash): the program runs again, Modbus answers.
        const Bytes vectors = hex("00 50 00 20 01 01 00 08");
        // Writes the vector table straight into the bootloader's flash model, without the
        // bootloader protocol.
        std::copy(vectors.begin(), vectors.end(), line.sim.bootloader().flash().begin());
        line.enterBootloader();
        QCOMPARE(line.send(hex("21DE")), Bytes{0x79});
        QCOMPARE(line.send(hex("0800000008")), Bytes{0x79});
        QCOMPARE(line.sim.mode(), Mode::Application);
        QVERIFY(line.sim.programRuns());
        QCOMPARE(stripCrc(line.send(withCrc(hex("01 03 00 62 00 01")))), hex("01 03 02 46 A0"));

        // Two seconds of silence, or the client leaving, also end the bootloader.
        line.enterBootloader();
        // 1.9 s of silence is not enough, while 2.1 s is.
        line.now += 1900ms;
        line.sim.advance(line.now);
        QCOMPARE(line.sim.mode(), Mode::Bootloader);
        line.now += 200ms;
        line.sim.advance(line.now);
        QCOMPARE(line.sim.mode(), Mode::Application);
        line.enterBootloader();
        line.send(hex("11")); // half a command
        // The client leaving in the middle of a command also returns the module to the
        // application.
        line.sim.clientGone(line.now);
        QCOMPARE(line.sim.mode(), Mode::Application);
        // The next client syncs at once: its first byte counts as after a silence.
        line.now += 1ms;
        QCOMPARE(line.send({0x7F}), Bytes{0x79});
    }

    void flashTiming() {
        // Erase of three pages and programming of a 256-byte block take the controller's
        // time before the ACK; --fast makes them instant.
        for (const bool fast : {false, true}) {
            ModuleConfig c = Line::unpaced();
            c.fastFlash = fast;
            Line line(c);
            line.enterBootloader();
            line.send(hex("43BC"));
            // Erase with N = 2, three pages 00 01 02, checksum 01. Unless fast flash is set, the
            // ACK comes 60 ms later.
            line.sim.receive(hex("0200010201"), line.now);
            // takeAnswers runs before any advance(), so the future start time can be compared
            // directly.
            auto a = line.sim.takeAnswers(); // due at once or later, but known now
            QCOMPARE(a.size(), std::size_t{1});
            QCOMPARE(a[0].start - line.now, fast ? Nanos{0} : Nanos{60ms});
            line.now += 100ms;
            line.send(hex("31CE"));
            line.send(hex("0800000008"));
            Bytes block = {0xFF};
            // N = FF (256 bytes) of zeros, checksum FF ^ 0 = FF.
            block.insert(block.end(), 256, 0x00);
            block.push_back(0xFF);
            line.sim.receive(block, line.now);
            a = line.sim.takeAnswers();
            QCOMPARE(a.size(), std::size_t{1});
            // 128 steps of 52.5 µs, one for every two bytes, giving 6.72 ms before the ACK.
            QCOMPARE(a[0].start - line.now, fast ? Nanos{0} : 128 * Nanos{52500});
        }
    }

    void faults() {
        const Bytes request = withCrc(hex("01 03 00 62 00 01"));
        const Bytes answer = withCrc(hex("01 03 02 46 A0"));
        {
            ModuleConfig c = Line::unpaced();
            // dropEvery 2: the second of every two requests gets nothing.
            c.dropEvery = 2;
            Line line(c);
            QCOMPARE(line.send(request), answer);
            QVERIFY(line.send(request).empty());
            QCOMPARE(line.send(request), answer);
        }
        {
            ModuleConfig c = Line::unpaced();
            // Every answer gets garbageBefore in front of it, and every second one has the CRC's
            // low byte inverted.
            c.corruptEvery = 2;
            c.garbageBefore = {0xAA, 0x55};
            Line line(c);
            Bytes good = {0xAA, 0x55};
            good.insert(good.end(), answer.begin(), answer.end());
            QCOMPARE(line.send(request), good);
            Bytes bad = good;
            // bad.size() - 2 is the CRC's low byte.
            bad[bad.size() - 2] ^= 0xFF;
            QCOMPARE(line.send(request), bad);
        }
        {
            ModuleConfig c = Line::unpaced();
            // A silent module answers nothing, not even the bootloader sync.
            c.silent = true;
            Line line(c);
            QVERIFY(line.send(request).empty());
            line.now += 200ms;
            QVERIFY(line.send({0x7F}).empty());
        }
    }

    // The adapter's copy of each request comes first, then the garbage, then the answer:
    // for reads, write echoes and exceptions alike. A silent module leaves only the copy.
    void localEchoAndGarbageOnEveryAnswer_data() {
        QTest::addColumn<bool>("silent");
        QTest::addColumn<Bytes>("request");
        QTest::addColumn<Bytes>("answer"); // without garbage
        const Bytes write = withCrc(hex("01 06 00 0E 10 E1"));
        QTest::newRow("read") << false << withCrc(hex("01 03 00 62 00 01"))
                              << withCrc(hex("01 03 02 46 A0"));
        QTest::newRow("write") << false << write << write;
        QTest::newRow("exception")
            << false << withCrc(hex("01 06 00 62 00 01")) << withCrc(hex("01 86 02"));
        QTest::newRow("silent module") << true << write << Bytes{};
    }
    void localEchoAndGarbageOnEveryAnswer() {
        QFETCH(bool, silent);
        QFETCH(Bytes, request);
        QFETCH(Bytes, answer);
        for (const bool paced : {false, true}) {
            // Each row runs both unpaced and paced.
            ModuleConfig c = paced ? ModuleConfig{} : Line::unpaced();
            c.localEcho = true;
            c.silent = silent;
            c.garbageBefore = {0x00, 0xFF};
            Line line(c);
            // A silent module's line carries only the adapter's copy of the request.
            const Bytes expected = answer.empty() ? request : request + hex("00FF") + answer;
            QCOMPARE(line.send(request), expected);
        }
    }

    // What a diagnosis must tell apart: a module at its own speed, one whose controller waits
    // in its bootloader (until Go starts the program), one that refuses every request.
    void farEndFaults_data() {
        QTest::addColumn<std::uint32_t>("lineBaud");
        QTest::addColumn<bool>("noProgram");
        QTest::addColumn<int>("exceptionReply");
        QTest::addColumn<std::uint32_t>("clientBaud");
        QTest::addColumn<Bytes>("answer"); // to a read of register 98
        const Bytes identity = withCrc(hex("01 03 02 46 A0"));
        // lineBaud is the module's own speed, and the client's speed set by setBaud must match it
        // for an answer.
        QTest::newRow("same speed") << 19200u << false << 0 << 19200u << identity;
        QTest::newRow("other speed") << 19200u << false << 0 << 57600u << Bytes{};
        // A lineBaud of 0 answers at any client speed.
        QTest::newRow("any speed by default") << 0u << false << 0 << 9600u << identity;
        QTest::newRow("no program") << 0u << true << 0 << 57600u << Bytes{};
        // exceptionReply refuses every request with that code, here 04.
        QTest::newRow("exception") << 0u << false << 4 << 57600u << withCrc(hex("01 83 04"));
    }
    void farEndFaults() {
        QFETCH(std::uint32_t, lineBaud);
        QFETCH(bool, noProgram);
        QFETCH(int, exceptionReply);
        QFETCH(std::uint32_t, clientBaud);
        QFETCH(Bytes, answer);
        ModuleConfig c = Line::unpaced();
        c.lineBaud = lineBaud;
        c.noProgram = noProgram;
        c.exceptionReply = static_cast<std::uint8_t>(exceptionReply);
        Line line(c);
        line.sim.setBaud(clientBaud);
        QCOMPARE(line.send(withCrc(hex("01 03 00 62 00 01"))), answer);
        if (!noProgram)
            return;
        const Bytes read = withCrc(hex("01 03 00 62 00 01"));
        // The sync byte is acknowledged. A client that leaves without writing the flash
        // leaves no program behind; one whose Write Memory succeeded does, at the reset that
        // its leaving stands for.
        for (const bool write : {false, true}) {
            line.enterBootloader();
            if (write) {
                QCOMPARE(line.send(hex("31CE")), Bytes{0x79});
                QCOMPARE(line.send(hex("0800000008")), Bytes{0x79});
                // Writes four zero bytes at 0x08000000 (N = 3, checksum 03).
                QCOMPARE(line.send(hex("030000000003")), Bytes{0x79});
            }
            // The client leaving stands for the reset after flashing. 200 ms later, a read is
            // answered only if the write happened.
            line.sim.clientGone(line.now);
            line.now += 200ms;
            QCOMPARE(line.send(read), write ? withCrc(hex("01 03 02 46 A0")) : Bytes{});
        }
    }

    // A program that runs but never answers Modbus, whose bootloader still does; a module
    // busy with its start, that refuses its first request.
    void silentOrBusyProgram() {
        ModuleConfig c = Line::unpaced();
        // modbusSilent keeps the program running but unanswered, while the bootloader still
        // answers Get ID.
        c.modbusSilent = true;
        Line silent(c);
        const Bytes read = withCrc(hex("01 03 00 62 00 01"));
        QCOMPARE(silent.send(read), Bytes{});
        QVERIFY(silent.sim.programRuns());
        silent.enterBootloader();
        QCOMPARE(silent.send(hex("02FD")), hex("7901041079"));

        c = Line::unpaced();
        // busyFirst 1 refuses the first request with exception 06, then answers normally.
        c.busyFirst = 1;
        Line busy(c);
        QCOMPARE(busy.send(read), withCrc(hex("01 83 06")));
        QCOMPARE(busy.send(read), withCrc(hex("01 03 02 46 A0")));
    }

    void nackWriteCounts() {
        ModuleConfig c = Line::unpaced();
        // nackWrite 2: the second Write Memory data is refused, while the first and third are
        // taken. The address is 0x08000100 with checksum 09.
        c.nackWrite = 2;
        Line line(c);
        line.enterBootloader();
        for (const char* expect : {"79", "1F", "79"}) {
            QCOMPARE(line.send(hex("31CE")), Bytes{0x79});
            QCOMPARE(line.send(hex("0800010009")), Bytes{0x79});
            QCOMPARE(line.send(hex("030000000003")), hex(expect));
        }
    }

    void options_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("ok");
        QTest::newRow("none") << QStringList{} << true;
        QTest::newRow("everything") << QStringList{"--link",
                                                   "/tmp/x",
                                                   "--duration",
                                                   "1.5",
                                                   "--address",
                                                   "7",
                                                   "--inputs",
                                                   "0xA5",
                                                   "--set",
                                                   "2=1000",
                                                   "--set",
                                                   "0x62=1",
                                                   "--no-pacing",
                                                   "--turnaround-ms",
                                                   "0.5",
                                                   "--fast",
                                                   "--log",
                                                   "l",
                                                   "--state",
                                                   "s",
                                                   "--flash-init",
                                                   "f",
                                                   "--dump-flash",
                                                   "d",
                                                   "--drop-every",
                                                   "3",
                                                   "--corrupt-every",
                                                   "4",
                                                   "--garbage-before",
                                                   "de ad",
                                                   "--silent",
                                                   "--local-echo",
                                                   "--baud",
                                                   "19200",
                                                   "--in-bootloader",
                                                   "--exception-reply",
                                                   "4",
                                                   "--nack-write",
                                                   "2",
                                                   "--disconnect-after",
                                                   "2"}
                                    << true;
        // Address 0 and address 248 are both refused.
        QTest::newRow("address 0") << QStringList{"--address", "0"} << false;
        QTest::newRow("address 248") << QStringList{"--address", "248"} << false;
        QTest::newRow("register 128") << QStringList{"--set", "128=1"} << false;
        QTest::newRow("value 65536") << QStringList{"--set", "1=65536"} << false;
        QTest::newRow("no =") << QStringList{"--set", "1"} << false;
        QTest::newRow("negative") << QStringList{"--set", "1=-1"} << false;
        // An odd number of hex digits and a non-hex digit are both refused.
        QTest::newRow("odd hex") << QStringList{"--garbage-before", "abc"} << false;
        QTest::newRow("not hex") << QStringList{"--garbage-before", "zz"} << false;
        // A drop interval of 0 is refused.
        QTest::newRow("drop every 0") << QStringList{"--drop-every", "0"} << false;
        QTest::newRow("duration nan") << QStringList{"--duration", "nan"} << false;
        QTest::newRow("missing value") << QStringList{"--link"} << false;
        QTest::newRow("unknown") << QStringList{"--speed", "9600"} << false;
        QTest::newRow("baud not a line speed") << QStringList{"--baud", "9601"} << false;
        QTest::newRow("exception 0") << QStringList{"--exception-reply", "0"} << false;
        QTest::newRow("exception 256") << QStringList{"--exception-reply", "256"} << false;
    }
    void options() {
        QFETCH(QStringList, args);
        QFETCH(bool, ok);
        std::string error;
        const auto o = parseOptions(commandLine(args), error);
        QCOMPARE(o.has_value(), ok);
        QCOMPARE(error.empty(), ok);
        // Only the "everything" row has arguments and succeeds, so its parsed values are checked
        // here.
        if (ok && !args.isEmpty()) {
            QCOMPARE(o->presets.size(), std::size_t{2});
            // The second --set is given in hex and lands at address 0x62.
            QCOMPARE(o->presets[1].first, 0x62);
            QCOMPARE(o->module.garbageBefore, hex("DE AD"));
            // --turnaround-ms 0.5 becomes 500 µs. --baud 19200 sets lineBaud, and --in-bootloader
            // sets noProgram.
            QCOMPARE(o->module.turnaround, Nanos{500us});
            QVERIFY(o->module.localEcho && o->module.silent);
            QCOMPARE(o->module.lineBaud, 19200u);
            QVERIFY(o->module.noProgram);
            QCOMPARE(o->module.exceptionReply, std::uint8_t{4});
            QCOMPARE(*o->inputs, std::uint16_t{0xA5});
        }
    }

    // What a refused command line says: the option, the value, and what it takes (the
    // simulator's own messages for --set, --baud, --address and --inputs are checked end to
    // end with the command-line tool).
    void optionErrors_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error");
        QTest::newRow("unknown") << QStringList{"--speed", "9600"}
                                 << "unknown option '--speed' (see --help)";
        QTest::newRow("missing value")
            << QStringList{"--fast", "--drop-every"} << "--drop-every needs a value";
        QTest::newRow("exception code")
            << QStringList{"--exception-reply", "0"}
            << "bad value for --exception-reply: '0'; an exception code from 1 to 255, decimal "
               "or 0x..";
        QTest::newRow("empty path") << QStringList{"--log", ""} << "bad value for --log: ''";
        QTest::newRow("turnaround")
            << QStringList{"--turnaround-ms", "10001"} << "bad value for --turnaround-ms: '10001'";
        QTest::newRow("rate off")
            << QStringList{"--rate-off", "3:-91"}
            << "bad value for --rate-off: '3:-91'; expected CH:PCT with a channel 1..8 and "
               "-90..100 per cent";
        QTest::newRow("ignore run with a count")
            << QStringList{"--ignore-run", "2:5"}
            << "bad value for --ignore-run: '2:5'; expected a channel 1..8";
        QTest::newRow("count") << QStringList{"--busy-first", "0"}
                               << "bad value for --busy-first: '0'";
        QTest::newRow("count jump of 0")
            << QStringList{"--count-jump", "1:0"}
            << "bad value for --count-jump: '1:0'; expected CH:N with a channel 1..8 and a "
               "count of pulses from 1";
        QTest::newRow("restart without a time")
            << QStringList{"--restart-after-end", "2"}
            << "bad value for --restart-after-end: '2'; expected CH:MS with a channel 1..8 and "
               "a time in milliseconds";
        QTest::newRow("creep on channel 9")
            << QStringList{"--creep", "9"} << "bad value for --creep: '9'; expected a channel 1..8";
        QTest::newRow("running channel 0")
            << QStringList{"--running", "0"}
            << "bad value for --running: '0'; expected a channel 1..8";
        QTest::newRow("no ramp with a count")
            << QStringList{"--no-ramp", "1:5"}
            << "bad value for --no-ramp: '1:5'; expected a channel 1..8";
        QTest::newRow("restart at request 0") << QStringList{"--restart-at-request", "0"}
                                              << "bad value for --restart-at-request: '0'";
    }
    void optionErrors() {
        QFETCH(QStringList, args);
        QFETCH(QString, error);
        std::string said;
        // Each refused command line must give no options and exactly the message shown.
        QVERIFY(!parseOptions(commandLine(args), said));
        QCOMPARE(QString::fromStdString(said), error);
    }

    // The channel faults land on the channel named, counted from 1.
    void channelFaultOptions() {
        std::string error;
        // Channels named from 1 land at indices from 0, so --rate-off 2:-50 sits at f[1] as a
        // factor of 0.5.
        const auto o = parseOptions(
            {"--rate-off", "2:-50", "--stall", "4:10", "--lose-count", "5:7", "--ignore-run", "6"},
            error);
        QVERIFY2(o, error.c_str());
        const auto& f = o->module.channelFaults;
        QCOMPARE(f[1].rateFactor, 0.5);
        QCOMPARE(f[3].stallAfter, std::int64_t{10});
        QCOMPARE(f[4].loseCountAt, std::int64_t{7});
        QVERIFY(f[5].ignoreRun);
        QVERIFY(!f[0].ignoreRun && f[0].rateFactor == 1.0);
        // any() is false for a channel without faults.
        QVERIFY(!f[0].any() && f[1].any());

        const auto more = parseOptions({"--count-jump", "1:150", "--no-ramp", "2", "--no-ramp", "3",
                                        "--restart-after-end", "4:250", "--creep", "5", "--running",
                                        "8", "--restart-at-request", "12"},
                                       error);
        QVERIFY2(more, error.c_str());
        const auto& g = more->module.channelFaults;
        QCOMPARE(g[0].countJump, std::int64_t{150});
        QVERIFY(g[1].noRamp && g[2].noRamp && !g[3].noRamp);
        // --restart-after-end 4:250 becomes a 250 ms delay on index 3.
        QCOMPARE(g[3].restartAfter, std::optional<Nanos>(250ms));
        QVERIFY(g[4].creep && !g[3].creep);
        QVERIFY(g[7].runningAtStart && !g[6].runningAtStart);
        QCOMPARE(more->module.restartAtRequest, 12);
        // Every channel named in this command line reports a fault, and the others report none.
        for (const std::size_t c : {0, 1, 2, 3, 4, 7})
            QVERIFY(g[c].any());
        QVERIFY(!g[5].any() && !g[6].any());
    }

    void helpNamesEveryOption() {
        // The usage text must mention every option and the port configuration hints.
        const std::string text = usage();
        for (const char* o : {"--link",
                              "--demo",
                              "K3VM5TD_COM1=",
                              "ports.conf",
                              "--duration",
                              "--address",
                              "--inputs",
                              "--set",
                              "--no-pacing",
                              "--turnaround-ms",
                              "--fast",
                              "--flash-init",
                              "--dump-flash",
                              "--log",
                              "--state",
                              "--drop-every",
                              "--corrupt-every",
                              "--garbage-before",
                              "--silent",
                              "--local-echo",
                              "--baud",
                              "--in-bootloader",
                              "--exception-reply",
                              "--nack-write",
                              "--nack-writes-from",
                              "--disconnect-after",
                              "--rate-off",
                              "--stall",
                              "--ignore-run",
                              "--lose-count",
                              "--count-jump",
                              "--no-ramp",
                              "--restart-after-end",
                              "--creep",
                              "--running",
                              "--restart-at-request",
                              "--version",
                              "--help"})
            QVERIFY2(text.find(o) != std::string::npos, o);
    }

    void anyInputIsSafe() {
        // Random bytes, frames and bursts in both modes: the model must stay bounded and
        // never misbehave (the sanitizers of the test build watch over this).
        std::mt19937 rng(12345);
        for (const bool pacing : {true, false}) {
            ModuleConfig c;
            // Address 0x7F makes the Modbus address byte the same as the bootloader sync byte, so
            // random input mixes both.
            c.pacing = pacing;
            c.fastFlash = !pacing;
            c.address = 0x7F;
            SimModule sim(c);
            Nanos now{0};
            for (int round = 0; round < 800; ++round) {
                Bytes chunk(rng() % 300);
                // About one byte in four is 0x7F.
                for (auto& b : chunk)
                    b = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0x7F : rng());
                // About one chunk in five is replaced by a frame with a valid CRC to this slave,
                // with a function from 0 to 7 and a count from 0 to 129.
                if (rng() % 5 == 0)
                    chunk = withCrc(Bytes{0x7F, static_cast<std::uint8_t>(rng() % 8), 0,
                                          static_cast<std::uint8_t>(rng()), 0,
                                          static_cast<std::uint8_t>(rng() % 130)});
                // About one chunk in seven is a lone sync byte.
                if (rng() % 7 == 0)
                    chunk = {0x7F};
                sim.receive(chunk, now);
                // The clock moves by up to 300 ms each round, so both short and long gaps come up
                // between chunks.
                now += Nanos{static_cast<std::int64_t>(rng() % 300'000'000)};
                sim.advance(now);
                // About one round in fifty, the client leaves.
                if (rng() % 50 == 0)
                    sim.clientGone(now);
                const auto answers = sim.takeAnswers();
                // However much comes in, pending answers stay within kMaxPendingAnswers, each at
                // most 300 bytes, and frames stay within four times that limit.
                QVERIFY(answers.size() <= kMaxPendingAnswers);
                for (const Answer& a : answers)
                    QVERIFY(a.bytes.size() <= 300);
                QVERIFY(sim.takeFrames().size() <= 4 * kMaxPendingAnswers);
            }
        }
    }
};

QTEST_GUILESS_MAIN(TestSimCore)
#include "tst_simcore.moc"
