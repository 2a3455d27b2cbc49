#pragma once

// StringGrid1: the 9 × 9 channel grid with a fixed first row and column, one current
// data cell and owner-drawn data cells. It keeps no values: every paint asks the cell
// painter, which reads RegisterImage.

#include <QWidget>

#include <functional>

namespace k3vm5td {

class TStringGrid : public QWidget {
    Q_OBJECT
public:
    explicit TStringGrid(QWidget* parent = nullptr);

    // The cell rectangle in widget coordinates (header cells included).
    QRect cellRect(int col, int row) const;
    // The cell under a point, or false when the point is on a line or the border.
    bool cellAt(QPoint p, int& col, int& row) const;

    int col() const { return m_col; }
    int row() const { return m_row; }
    // Moves the current cell, asking onSelectCell first, as a click or an arrow key does.
    void setCurrentCell(int col, int row);

    void setColumnWidth(int col, int width);
    int columnWidth(int col) const;

    // The handlers the main window attaches.
    std::function<void(int col, int row, bool& canSelect)> onSelectCell;
    std::function<void()> onDblClick;
    // Draws a data cell's text after the cell itself has been filled (StringGrid1DrawCell).
    // colourOfText is the grid's own text colour for that cell (window or highlight text).
    std::function<void(QPainter& p, int col, int row, const QRect& cell,
                       const QColor& colourOfText)>
        onDrawCell;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void selectAt(QPoint p);
    void updateCell(int col, int row);

    int m_widths[9];
    int m_col = 1;
    int m_row = 1;
};

} // namespace k3vm5td
