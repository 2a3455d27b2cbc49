#pragma once

// The 16-bit register write dialog. The grid fills Edit2 (register number) and Edit1
// (current value), then shows it modally.

#include "dialogs/valuedialog.h"

namespace k3vm5td {

class TMonitorDf : public ValueWriteDialog {
    Q_OBJECT
public:
    TMonitorDf(DialogHost& host, MessageSink& messages, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;
    void checkRange(std::int64_t value) override;
    std::optional<std::vector<std::uint16_t>> wordsToWrite(const QString& text) const override;

private:
    void FormShow();
};

} // namespace k3vm5td
