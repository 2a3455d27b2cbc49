/*
 * Paints a grid of cells with a fixed header row and column, tracks one current data cell and
 * turns mouse and key input into moves of that cell. cellRect is the single source of geometry:
 * painting, hit-testing and partial repaints all derive from it. Every move goes through
 * setCurrentCell, which asks onSelectCell before repainting the old and new cells, and a
 * double-click calls onDblClick after that move. Data-cell text comes only from onDrawCell at
 * paint time.
 */
#include "app/StringGrid.h"

#include "app/gridcells.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <qdrawutil.h>

namespace k3vm5td {

namespace {
constexpr int kBorder = 2;    // the sunken 3-D frame around the grid
constexpr int kLineWidth = 1; // one line after every cell, in both directions
const QColor kDataLineColour(0xC0, 0xC0, 0xC0);
const QColor kFixedLineColour(0x80, 0x80, 0x80);
} // namespace

TStringGrid::TStringGrid(QWidget* parent) : QWidget(parent) {
    // Every column starts at the common width; the main window narrows column 0 afterwards.
    for (int c = 0; c < kGridColumns; ++c)
        m_widths[c] = kGridColumnWidth;
    // StrongFocus lets both clicks and Tab give the grid the focus that keyPressEvent needs.
    setFocusPolicy(Qt::StrongFocus);
    // Every pixel is painted each time: no background fill by the toolkit first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void TStringGrid::setColumnWidth(int col, int width) {
    // Out-of-range columns and negative widths are ignored; a width of 0 is accepted.
    if (col < 0 || col >= kGridColumns || width < 0)
        return;
    m_widths[col] = width;
    update();
}

int TStringGrid::columnWidth(int col) const {
    return col >= 0 && col < kGridColumns ? m_widths[col] : 0;
}

QRect TStringGrid::cellRect(int col, int row) const {
    // x adds each earlier column's width plus its one-pixel line: with column 0 at 30 and column 1
    // at 60, column 2 starts at 2 + 31 + 61 = 94.
    int x = kBorder;
    for (int c = 0; c < col && c < kGridColumns; ++c)
        x += m_widths[c] + kLineWidth;
    const int y = kBorder + row * (kGridRowHeight + kLineWidth);
    return QRect(x, y, columnWidth(col), kGridRowHeight);
}

// Scans every cell; a point on a grid line or the border matches none and leaves col and row
// unchanged.
bool TStringGrid::cellAt(QPoint p, int& col, int& row) const {
    for (int r = 0; r < kGridRows; ++r)
        for (int c = 0; c < kGridColumns; ++c)
            if (cellRect(c, r).contains(p)) {
                col = c;
                row = r;
                return true;
            }
    return false;
}

void TStringGrid::setCurrentCell(int col, int row) {
    if (col < 1 || row < 1 || col >= kGridColumns || row >= kGridRows)
        return; // header cells never become current
    // onSelectCell runs even when the cell does not change, so the handler sees every click and
    // key, and it can veto the move through canSelect.
    bool canSelect = true;
    if (onSelectCell)
        onSelectCell(col, row, canSelect);
    if (!canSelect || (col == m_col && row == m_row))
        return;
    // Both the old and the new cell are repainted, since only those two change their look.
    updateCell(m_col, m_row);
    m_col = col;
    m_row = row;
    updateCell(m_col, m_row);
}

void TStringGrid::updateCell(int col, int row) {
    // The one-pixel margin takes in the lines around the cell.
    update(cellRect(col, row).adjusted(-1, -1, 1, 1));
}

void TStringGrid::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    const QPalette& pal = palette();
    const QRect dirty = event->rect();

    // Lines: the whole background in line colour, cells painted over it. The fixed
    // column and row get darker lines.
    p.fillRect(rect().adjusted(kBorder, kBorder, -kBorder, -kBorder), kDataLineColour);
    // Each rectangle spans column 0 (or row 0) from end to end, one pixel wider and taller so it
    // covers the trailing line as well.
    const QRect fixedCol = cellRect(0, 0).united(cellRect(0, kGridRows - 1)).adjusted(0, 0, 1, 1);
    const QRect fixedRow =
        cellRect(0, 0).united(cellRect(kGridColumns - 1, 0)).adjusted(0, 0, 1, 1);
    p.fillRect(fixedCol, kFixedLineColour);
    p.fillRect(fixedRow, kFixedLineColour);

    const QFont gridFont = font();
    QFont bold = gridFont;
    bold.setBold(true);
    const bool focused = hasFocus();
    for (int r = 0; r < kGridRows; ++r) {
        for (int c = 0; c < kGridColumns; ++c) {
            const QRect cell = cellRect(c, r);
            // Cells outside the region being repainted are skipped.
            if (!cell.intersects(dirty))
                continue;
            const bool fixed = c == 0 || r == 0;
            const bool current = c == m_col && r == m_row;
            QColor fill = fixed ? QColor(fromBgr(kFixedCellColour)) : pal.color(QPalette::Base);
            QColor text = pal.color(QPalette::Text);
            // The current cell takes the highlight colours only without focus; with focus it keeps
            // the normal fill and gets the dotted frame below instead.
            if (current && !focused) {
                fill = pal.color(QPalette::Highlight);
                text = pal.color(QPalette::HighlightedText);
            }
            p.fillRect(cell, fill);
            if (fixed) {
                // A raised inner edge, as fixed cells look.
                qDrawShadeRect(&p, cell, pal, false, 1);
                p.setFont(gridFont);
                p.setPen(text);
                p.drawText(cell.adjusted(kGridTextOffset, kGridTextOffset, 0, 0),
                           Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, gridFixedText(c, r));
                continue;
            }
            p.setFont(gridFont);
            if (onDrawCell) {
                // save/restore and the clip keep the handler's pen, font and drawing inside this
                // cell.
                p.save();
                p.setClipRect(cell);
                onDrawCell(p, c, r, cell, text);
                p.restore();
            }
            if (current && focused) {
                // The dotted focus frame just inside the cell.
                p.setPen(QPen(pal.color(QPalette::Text), 1, Qt::DotLine));
                p.setBrush(Qt::NoBrush);
                p.drawRect(cell.adjusted(0, 0, -1, -1));
            }
        }
    }
    // The sunken frame is drawn last, over the two-pixel border that kBorder keeps free of cells.
    qDrawWinPanel(&p, rect(), pal, true);
}

void TStringGrid::selectAt(QPoint p) {
    int c = 0;
    int r = 0;
    if (cellAt(p, c, r))
        setCurrentCell(c, r);
}

void TStringGrid::mousePressEvent(QMouseEvent* event) {
    // Only the left button moves the current cell; every press still goes on to QWidget.
    if (event->button() == Qt::LeftButton)
        selectAt(event->position().toPoint());
    QWidget::mousePressEvent(event);
}

void TStringGrid::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseDoubleClickEvent(event);
    // The second press of a double click lands on the same cell; a header cell leaves
    // the current cell where it is and the double click acts on that one.
    selectAt(event->position().toPoint());
    if (onDblClick)
        onDblClick();
}

void TStringGrid::keyPressEvent(QKeyEvent* event) {
    int c = m_col;
    int r = m_row;
    switch (event->key()) {
    case Qt::Key_Left:
        --c;
        break;
    case Qt::Key_Right:
        ++c;
        break;
    case Qt::Key_Up:
        --r;
        break;
    case Qt::Key_Down:
        ++r;
        break;
    case Qt::Key_Home:
        c = 1;
        break;
    case Qt::Key_End:
        c = kGridColumns - 1;
        break;
    case Qt::Key_PageUp:
        r = 1;
        break;
    case Qt::Key_PageDown:
        r = kGridRows - 1;
        break;
    default:
        return QWidget::keyPressEvent(event);
    }
    // Both coordinates are clamped to the data area, so an arrow key at the edge, Home or PageUp
    // stays on column or row 1 and never reaches a header.
    setCurrentCell(qBound(1, c, kGridColumns - 1), qBound(1, r, kGridRows - 1));
}

void TStringGrid::focusInEvent(QFocusEvent* event) {
    // The current cell looks different with and without focus, so it is repainted on each change.
    updateCell(m_col, m_row);
    QWidget::focusInEvent(event);
}

void TStringGrid::focusOutEvent(QFocusEvent* event) {
    updateCell(m_col, m_row);
    QWidget::focusOutEvent(event);
}

} // namespace k3vm5td
