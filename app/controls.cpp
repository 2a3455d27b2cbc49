/*
 * Provides the small drawn controls of the main form: a round lamp, a two-line bevel, a gradient
 * panel, a group box with a shaded caption banner, a spin edit that filters what is typed or
 * pasted, and a port list whose tooltips describe how each COM entry maps to a device. The lamp
 * and the group box repaint only when their colour or caption changes. TSpinEdit wraps a QLineEdit
 * and two arrow buttons, and an event filter on the edit handles keys, paste and focus loss.
 * TPortComboBox resolves the port map each time its popup opens or a tooltip is asked for.
 */
#include "app/controls.h"

#include "app/porthint.h"
#include "serial/portmap.h"

#include <QApplication>
#include <QClipboard>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QToolButton>
#include <QToolTip>
#include <qdrawutil.h>

namespace k3vm5td {

TShape::TShape(QWidget* parent) : QWidget(parent) {
    // Mouse events stay with the lamp rather than passing through to the widgets beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
}

void TShape::setBrushColor(const QColor& c) {
    // An unchanged colour skips the repaint.
    if (c == m_colour)
        return;
    m_colour = c;
    update();
}

void TShape::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(m_colour);
    // The ellipse fills the whole widget, so a square widget gives a circle.
    p.drawEllipse(rect());
}

TBevel::TBevel(QWidget* parent) : QWidget(parent) {}

void TBevel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // A light line over a mid-tone line gives the etched look of a separator.
    p.setPen(palette().color(QPalette::Light));
    p.drawLine(0, 0, width() - 1, 0);
    p.setPen(palette().color(QPalette::Mid));
    p.drawLine(0, 1, width() - 1, 1);
}

TGradientPanel::TGradientPanel(const QColor& from, const QColor& to, QWidget* parent)
    : QWidget(parent), m_from(from), m_to(to) {
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void TGradientPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Equal colours take a plain fill instead of a gradient that would not change.
    if (m_from == m_to) {
        p.fillRect(rect(), m_from);
        return;
    }
    QLinearGradient g(0, 0, 0, height());
    g.setColorAt(0, m_from);
    g.setColorAt(1, m_to);
    p.fillRect(rect(), g);
}

TBannerGroupBox::TBannerGroupBox(const QString& caption, QWidget* parent)
    : QWidget(parent), m_caption(caption) {
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void TBannerGroupBox::setCaption(const QString& caption) {
    // Timer1Timer sets the caption on every accepted tick, so an unchanged caption returns early
    // and a changed one repaints only the banner strip plus two pixels.
    if (caption == m_caption)
        return;
    m_caption = caption;
    update(QRect(0, 0, width(), kBannerHeight + 2));
}

void TBannerGroupBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(0xE3, 0xE3, 0xE3));
    const QRect banner(2, 2, width() - 4, kBannerHeight);
    QLinearGradient g(banner.topLeft(), banner.bottomLeft());
    g.setColorAt(0, QColor(0xF4, 0xF4, 0xF4));
    g.setColorAt(1, QColor(0xC8, 0xC8, 0xC8));
    p.fillRect(banner, g);
    p.setPen(QColor(0xA0, 0xA0, 0xA0));
    p.drawLine(banner.bottomLeft(), banner.bottomRight());
    QFont f = font();
    f.setBold(true);
    p.setFont(f);
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(banner.adjusted(8, 0, -8, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               m_caption);
    qDrawWinPanel(&p, rect(), palette(), true); // the lowered outer border
}

// --- TSpinEdit ---

namespace {
constexpr int kSpinButtonWidth = 15;
// Only digits and signs can be typed or pasted; toInt in value() then decides whether the text is
// a number.
bool isTypable(QChar c) {
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('+') ||
           c == QLatin1Char('-');
}
} // namespace

TSpinEdit::TSpinEdit(int minValue, int maxValue, int maxLength, QWidget* parent)
    : QWidget(parent), m_edit(new QLineEdit(this)), m_up(new QToolButton(this)),
      m_down(new QToolButton(this)), m_min(minValue), m_max(maxValue), m_maxLength(maxLength) {
    // No QLineEdit::setMaxLength: it would cut texts put in from outside as well.
    m_edit->setContextMenuPolicy(Qt::NoContextMenu);
    // The filter sees the edit's keys and focus loss before the edit itself does.
    m_edit->installEventFilter(this);
    // The right margin keeps the text from running under the arrow buttons.
    m_edit->setTextMargins(0, 0, kSpinButtonWidth, 0);
    // changed follows every text change, including setText from outside.
    connect(m_edit, &QLineEdit::textChanged, this, &TSpinEdit::changed);
    m_up->setArrowType(Qt::UpArrow);
    m_down->setArrowType(Qt::DownArrow);
    for (QToolButton* b : {m_up, m_down}) {
        b->setFocusPolicy(Qt::NoFocus);
        // Holding an arrow button repeats its click.
        b->setAutoRepeat(true);
        b->raise();
    }
    connect(m_up, &QToolButton::clicked, this, [this] { setValue(value() + 1); });
    connect(m_down, &QToolButton::clicked, this, [this] { setValue(value() - 1); });
    // Focus given to the spin edit passes to its line edit.
    setFocusProxy(m_edit);
}

void TSpinEdit::resizeEvent(QResizeEvent*) {
    m_edit->setGeometry(rect());
    // The buttons split the height minus a two-pixel inset on each side: at 26 pixels high, h =
    // 11, so the up button covers y 2 to 12 and the down button takes 11 pixels from y 13; at 68
    // wide both start at x = 51.
    const int h = (height() - 4) / 2;
    const int x = width() - 2 - kSpinButtonWidth;
    m_up->setGeometry(x, 2, kSpinButtonWidth, h);
    m_down->setGeometry(x, 2 + h, kSpinButtonWidth, height() - 4 - h);
}

QString TSpinEdit::text() const {
    return m_edit->text();
}

void TSpinEdit::setText(const QString& text) {
    // An equal text is not set again, so the edit's cursor and selection stay as they are.
    if (text != m_edit->text())
        m_edit->setText(text);
}

int TSpinEdit::value() const {
    bool ok = false;
    const int v = m_edit->text().toInt(&ok, 10);
    // A text that is no number, such as an empty box or a lone '-', reads as the minimum.
    return ok ? v : m_min;
}

int TSpinEdit::clamp(int v) const {
    // With the range 1 to 9999, 0 becomes 1 and 10000 becomes 9999.
    return v < m_min ? m_min : v > m_max ? m_max : v;
}

void TSpinEdit::setValue(int v) {
    setText(QString::number(clamp(v)));
}

void TSpinEdit::insertTyped(const QString& typed) {
    QString allowed;
    for (QChar c : typed)
        if (isTypable(c))
            allowed += c;
    // room counts the characters left once the selection is replaced: '1234' with '23' selected
    // gives 4 - (4 - 2) = 2, so pasting '567' inserts '56'.
    const qsizetype room = m_maxLength - (m_edit->text().size() - m_edit->selectedText().size());
    if (room <= 0 || allowed.isEmpty())
        return;
    m_edit->insert(allowed.left(room));
}

bool TSpinEdit::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_edit)
        return QWidget::eventFilter(watched, event);
    if (event->type() == QEvent::FocusOut) {
        // Leaving the box brings a value outside the range into it; a text that is no
        // number already counts as the minimum and stays as it is.
        const int v = value();
        if (clamp(v) != v)
            setValue(v);
        // Returning false lets the edit still handle its own focus loss.
        return false;
    }
    if (event->type() != QEvent::KeyPress)
        return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down) {
        setValue(value() + (key->key() == Qt::Key_Up ? 1 : -1));
        // Consumed, so the edit never sees the arrow key.
        return true;
    }
    if (key->matches(QKeySequence::Paste)) {
        // Pasted text passes the same filter and length limit as typed text.
        insertTyped(QApplication::clipboard()->text());
        return true;
    }
    const QString t = key->text();
    if (t.isEmpty() || !t.at(0).isPrint())
        return false; // editing and cursor keys work as usual
    // Printable keys are consumed and inserted only as far as the filter and the room allow, so a
    // letter inserts nothing.
    insertTyped(t);
    return true;
}

// --- TPortComboBox ---

QString portMappingHint() {
    // One scan for all eight ports; the hint names device, source, description, serial,
    // and the lines of the port map file that were ignored.
    const ResolvedPorts resolved = resolvePorts();
    const std::vector<SystemComPort> system = systemComPorts(); // Windows' own; none elsewhere
    QStringList lines;
    for (int i = 0; i < kPortCount; ++i) {
        const PortMapping m = shownMapping(resolved.ports[static_cast<size_t>(i)], system);
        lines << QString::fromStdString(portHint(i, m, deviceAccess(m.device)));
    }
    // The note on ignored port map lines is added only when there are any; the blocks are
    // separated by a blank line.
    if (!resolved.warnings.empty())
        lines << QString::fromStdString(portMapWarningsHint(resolved.warnings));
    return lines.join(QStringLiteral("\n\n"));
}

TPortComboBox::TPortComboBox(QWidget* parent) : QComboBox(parent) {
    // Entries run from COM1 to COM<kPortCount>, so index i stands for port i + 1, the index
    // OpenComPort passes to the driver.
    for (int i = 1; i <= kPortCount; ++i)
        addItem(QStringLiteral("COM%1").arg(i));
}

// Each entry's tooltip is rebuilt from a fresh port scan, so it reflects the ports as they are
// when the list opens.
void TPortComboBox::refreshHints() {
    const auto ports = resolvePorts().ports;
    const std::vector<SystemComPort> system = systemComPorts();
    for (int i = 0; i < count() && i < kPortCount; ++i) {
        const PortMapping m = shownMapping(ports[static_cast<size_t>(i)], system);
        setItemData(i, QString::fromStdString(portHint(i, m, deviceAccess(m.device))),
                    Qt::ToolTipRole);
    }
}

void TPortComboBox::showPopup() {
    // Hints are refreshed just before the list opens.
    refreshHints();
    QComboBox::showPopup();
}

bool TPortComboBox::event(QEvent* e) {
    if (e->type() == QEvent::ToolTip) {
        // The box's own tooltip is replaced by the hint for all ports, built when it is asked for;
        // returning true keeps QComboBox from showing its own.
        QToolTip::showText(static_cast<QHelpEvent*>(e)->globalPos(), portMappingHint(), this);
        return true;
    }
    return QComboBox::event(e);
}

} // namespace k3vm5td
