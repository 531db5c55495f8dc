/*
 * Draws the status display's primitives with a QPainter, keeping a current point in display
 * coordinates that box and line start from and move to.
 */
#include "ui/qt/qt_canvas.h"

#include <QFontMetrics>
#include <QPen>
#include <QPoint>
#include <QRect>
#include <QString>

#include <algorithm>

void QtCanvas::setColour(uint32_t rgb) {
  colour_ = QColor::fromRgb(static_cast<QRgb>(rgb));
}

void QtCanvas::move(int x, int y) {
  x_ = x;
  y_ = y;
}

// Both corners are included: on a 100-pel device, a box from (10,20) to (30,5) fills columns 10 to
// 30 and Qt rows 79 to 94.
void QtCanvas::box(int x, int y) {
  const QPoint topLeft(std::min(x, x_), row(std::max(y, y_)));
  const QPoint bottomRight(std::max(x, x_), row(std::min(y, y_)));
  painter_.fillRect(QRect(topLeft, bottomRight), colour_);
  move(x, y);
}

void QtCanvas::line(int x, int y) {
  // Pen width 0 draws a one-pel cosmetic line.
  painter_.setPen(QPen(colour_, 0));
  painter_.drawLine(QPoint(x_, row(y_)), QPoint(x, row(y)));
  move(x, y);
}

int QtCanvas::textWidth(const char *text) {
  return painter_.fontMetrics().horizontalAdvance(QString::fromUtf8(text));
}

void QtCanvas::text(int x, int y, const char *text) {
  painter_.setPen(colour_);
  // Qt's baseline lies under the glyphs' bottom row; the display's is that row.
  painter_.drawText(QPoint(x, height_ - y), QString::fromUtf8(text));
}
