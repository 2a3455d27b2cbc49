// Placeholder construction of the three dialogs until their full layouts land.

#include "MonON_OFF.h"
#include "MonitorD.h"
#include "MonitorDW.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace k3vm5td {

namespace {
// Creates the eight widgets with no text, geometry or font, the group box on d and the rest inside
// it.
template <class D> void buildValueDialog(D* d) {
    d->GroupBox1 = new QGroupBox(d);
    d->CheckBox1 = new QCheckBox(d->GroupBox1);
    d->Label2 = new QLabel(d->GroupBox1);
    d->Edit2 = new QLineEdit(d->GroupBox1);
    d->BitBtn1 = new QPushButton(d->GroupBox1);
    d->Label3 = new QLabel(d->GroupBox1);
    d->Edit1 = new QLineEdit(d->GroupBox1);
    d->BitBtn3 = new QPushButton(d->GroupBox1);
}
} // namespace

TMonitorDf::TMonitorDf(DialogHost& host, MessageSink& messages, QWidget* parent)
    : QDialog(parent), m_host(host), m_messages(messages) {
    // Builds only the widgets: no frame, caption, key filter or button connections are set up
    // here.
    buildValueDialog(this);
}

TMonitorDWf::TMonitorDWf(DialogHost& host, MessageSink& messages, QWidget* parent)
    : QDialog(parent), m_host(host), m_messages(messages) {
    buildValueDialog(this);
}

TMonON_OFFf::TMonON_OFFf(DialogHost& host, MessageSink& messages, QWidget* parent)
    : QDialog(parent), m_host(host), m_messages(messages) {
    BitBtn1 = new QPushButton(QStringLiteral("ON"), this);
    // Both buttons have no geometry and no click connection, so pressing them writes nothing.
    BitBtn2 = new QPushButton(QStringLiteral("OFF"), this);
}

} // namespace k3vm5td
