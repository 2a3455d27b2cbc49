/*
 * Builds a fixed-size two-button dialog whose ON and OFF buttons write the single word 1 or 0 to
 * the register held in Tag. Both clicks lead into writeRunCommand. It checks the host's
 * connection, writes through writeWordsPaused and reports a closed port or a short write through
 * the MessageSink. Tag is read at click time, so it must be set before the dialog is shown.
 */
#include "dialogs/MonON_OFF.h"

#include "dialogs/dialoghost.h"
#include "dialogs/dialogkit.h"
#include "dialogs/messagebox.h"
#include "modbus/pausedwrite.h"

#include <QKeyEvent>
#include <QPushButton>

#include <array>

namespace k3vm5td {

TMonON_OFFf::TMonON_OFFf(DialogHost& host, MessageSink& messages, QWidget* parent)
    : QDialog(parent), m_host(host), m_messages(messages) {
    setWindowTitle(QStringLiteral("0"));
    setFont(msSansSerif11());
    setFixedDialogFrame(*this, QSize(172, 88), false);

    BitBtn1 = new QPushButton(QStringLiteral("ON"), this);
    BitBtn1->setGeometry(3, 3, 80, 80);
    BitBtn2 = new QPushButton(QStringLiteral("OFF"), this);
    BitBtn2->setGeometry(88, 3, 80, 80);
    for (QPushButton* b : {BitBtn1, BitBtn2}) {
        b->setFont(songTi(29, true));
        // Neither button is default, so Enter presses only the focused button, through
        // handleDialogKey.
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    QPalette red = BitBtn1->palette();
    red.setColor(QPalette::ButtonText, kRed);
    BitBtn1->setPalette(red);
    QPalette plain = BitBtn2->palette();
    // OFF takes the palette's WindowText colour, so only ON shows in red.
    plain.setColor(QPalette::ButtonText, plain.color(QPalette::WindowText));
    BitBtn2->setPalette(plain);

    connect(BitBtn1, &QPushButton::clicked, this, &TMonON_OFFf::BitBtn1Click);
    connect(BitBtn2, &QPushButton::clicked, this, &TMonON_OFFf::BitBtn2Click);
}

void TMonON_OFFf::keyPressEvent(QKeyEvent* event) {
    if (!handleDialogKey(*this, event))
        QDialog::keyPressEvent(event);
}

void TMonON_OFFf::BitBtn1Click() {
    writeRunCommand(1);
}

void TMonON_OFFf::BitBtn2Click() {
    writeRunCommand(0);
}

void TMonON_OFFf::writeRunCommand(std::uint16_t value) {
    if (!m_host.isConnected()) {
        m_messages.show(this, texts::kCaption, texts::kPortNotOpen);
        return;
    }
    const std::array<std::uint16_t, 1> word{value};
    if (writeWordsPaused(m_host, Tag, word) != word.size())
        m_messages.show(this, texts::kCaption, texts::kWriteFailed);
    // The dialog closes after any attempted write, failed or not; only a closed port leaves it
    // open.
    close();
}

} // namespace k3vm5td
