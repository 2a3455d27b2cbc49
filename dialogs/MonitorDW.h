#pragma once

// The 32-bit write dialog: low word to register n, then the high word to n + 1. The grid
// fills Edit2 (register number) and Edit1 (current value, signed, so values of 2^31 and
// more read negative), then shows it modally.

#include "dialogs/valuedialog.h"

namespace k3vm5td {

class TMonitorDWf : public ValueWriteDialog {
    Q_OBJECT
public:
    TMonitorDWf(DialogHost& host, MessageSink& messages, QWidget* parent = nullptr);

protected:
    void checkRange(std::int64_t value) override;
    std::optional<std::vector<std::uint16_t>> wordsToWrite(const QString& text) const override;
};

} // namespace k3vm5td
