#include "station/wordswrite.h"

#include "modbus/arrivalpoll.h"
#include "modbus/modulemap.h"
#include "modbus/pausedwrite.h"
#include "serial/VKR_ComDrv.h"

namespace k3vm5td::station {

namespace {

// The paused write without a poll to pause: the identity read is over before it starts.
class WriteHost final : public PollPauseHost {
public:
    explicit WriteHost(ModbusRtu& rtu) : m_rtu(rtu) {}
    void stopPoll() override {}
    void startPoll() override {}
    bool WriteRegister(std::int32_t reg, std::uint16_t value) override {
        m_lastValue = value;
        m_last = {};
        if (m_rtu.port().lineLost())
            return false;
        m_last = m_rtu.writeRegister(reg, value);
        return m_last.confirmed();
    }
    // A lost line ends the pause at once: the write that follows could not go out.
    void pause(std::chrono::milliseconds ms) override { m_rtu.port().PauseUnlessLost(ms); }
    const WriteResult& last() const { return m_last; } // of the last register written
    std::uint16_t lastValue() const { return m_lastValue; }

private:
    ModbusRtu& m_rtu;
    WriteResult m_last;
    std::uint16_t m_lastValue = 0;
};

} // namespace

WordsWrite unsentWrite(int firstRegister, const std::vector<std::uint16_t>& words) {
    WordsWrite w;
    w.firstRegister = firstRegister;
    w.words = words;
    w.ends.assign(words.size(), WordEnd::NotSent);
    return w;
}

std::optional<int> firstReadOnly(int firstRegister, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (const int reg = firstRegister + static_cast<int>(i); module::isReadOnly(reg))
            return reg;
    return std::nullopt;
}

ModuleWrite writeToModule(ModbusRtu& rtu, int firstRegister,
                          const std::vector<std::uint16_t>& words) {
    ModuleWrite m;
    m.written = unsentWrite(firstRegister, words);
    m.identity.samples = 1;
    m.identity.maxResends = 1;
    // What the read teaches of the module's reply time is how long a write attempt waits.
    ReplyWait wait = pollReplyWait(m.identity.interval);
    runPoll(rtu, m.identity, &wait);
    if (m.identity.accepted < 1) {
        m.lineLost = m.identity.lost;
        return m;
    }
    rtu.LearnedEchoWait = [&wait] { return wait.wait(); };
    // An exception reply is the module's answer, not a line fault: the first one ends it.
    rtu.StopOnRefusal = true;
    WriteHost host(rtu);
    WordsWrite& w = m.written;
    w.confirmed = writeWordsPaused(host, firstRegister, words);
    for (std::size_t i = 0; i < w.confirmed; ++i)
        w.ends[i] = WordEnd::Confirmed;
    w.attempts = host.last().attempts;
    w.lastValue = host.lastValue();
    if (w.confirmed < words.size()) {
        if (host.last().end == WriteEnd::Refused)
            w.refusal = host.last().exceptionCode;
        w.ends[w.confirmed] = w.refusal        ? WordEnd::Refused
                              : w.attempts > 0 ? WordEnd::Unconfirmed
                                               : WordEnd::NotSent;
    }
    rtu.LearnedEchoWait = nullptr;
    m.lineLost = rtu.port().lineLost();
    return m;
}

} // namespace k3vm5td::station
