#pragma once

// The small controls the main window is built from where Qt has no ready equivalent:
// the lamp, the status strip's line, the two flat/gradient background painters, the
// group panel with a banner caption, the numeric spin box and the port list.

#include <QComboBox>
#include <QLineEdit>
#include <QWidget>

class QToolButton;

namespace k3vm5td {

// Shape1: a filled circle without outline.
class TShape : public QWidget {
    Q_OBJECT
public:
    explicit TShape(QWidget* parent = nullptr);
    QColor brushColor() const { return m_colour; }
    void setBrushColor(const QColor& c);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor m_colour;
};

// Bevel2: a raised line along the top edge.
class TBevel : public QWidget {
    Q_OBJECT
public:
    explicit TBevel(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
};

// A background painter: a vertical gradient from one colour to another (both the same
// for a flat fill).
class TGradientPanel : public QWidget {
    Q_OBJECT
public:
    TGradientPanel(const QColor& from, const QColor& to, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor m_from;
    QColor m_to;
};

// GroupBox1: a panel with a lowered outer border and its caption in a banner strip
// across the top.
class TBannerGroupBox : public QWidget {
    Q_OBJECT
public:
    explicit TBannerGroupBox(const QString& caption, QWidget* parent = nullptr);
    QString caption() const { return m_caption; }
    void setCaption(const QString& caption);
    static constexpr int kBannerHeight = 24;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString m_caption;
};

// SpinEdit1: a text box for a whole number with up/down arrows. Unlike QSpinBox it holds
// any text it is given (empty, 0, out of range, longer than the user may type); only
// typing is limited, and leaving the box brings a value outside the range into it.
class TSpinEdit : public QWidget {
    Q_OBJECT
public:
    TSpinEdit(int minValue, int maxValue, int maxLength, QWidget* parent = nullptr);

    QString text() const;
    // Puts the text in unchanged and unchecked; a different text emits changed().
    void setText(const QString& text);
    // The text read as a whole number; a text that is no whole number counts as the minimum.
    int value() const;
    // The value brought into the range, as text.
    void setValue(int v);
    QLineEdit* editor() const { return m_edit; }
    QToolButton* upButton() const { return m_up; }
    QToolButton* downButton() const { return m_down; }

signals:
    void changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent*) override;

private:
    int clamp(int v) const;
    void insertTyped(const QString& typed);

    QLineEdit* m_edit;
    QToolButton* m_up;
    QToolButton* m_down;
    int m_min;
    int m_max;
    int m_maxLength;
};

// The hover hint of the port list: which device each COMn opens on this machine, taken
// afresh each time it is shown.
QString portMappingHint();

// ComboBox1: COM1..COM8 whose hint and item hints tell the device behind each entry.
class TPortComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit TPortComboBox(QWidget* parent = nullptr);
    void showPopup() override;

protected:
    bool event(QEvent* e) override;

private:
    void refreshHints();
};

} // namespace k3vm5td
