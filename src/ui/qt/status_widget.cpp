/*
 * Shows the status display: drawStatus paints a fresh snapshot into a pixmap kept at the widget's
 * size, and only the damaged part is copied to the screen. The background colour comes from
 * windowPlacement. Right-clicks and dropped colours go out through onContextMenu and
 * onColourDropped when these are set.
 */
#include "ui/qt/status_widget.h"

#include <QColor>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFontMetrics>
#include <QMimeData>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>

#include "audit/audit_file.h"
#include "audit/diag.h"
#include "core/server_state.h"
#include "core/settings_file.h"
#include "ui/qt/qt_canvas.h"
#include "ui/status_display.h"

namespace {

QColor backgroundColour() {
  return QColor::fromRgb(static_cast<QRgb>(windowPlacement.backgroundColour));
}

} // namespace

StatusWidget::StatusWidget(QWidget *parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAcceptDrops(true);
}

// Ascent plus descent plus two pels between lines.
int StatusWidget::lineHeight() const {
  const QFontMetrics metrics(font());
  return metrics.ascent() + metrics.descent() + 2;
}

int StatusWidget::maxDescender() const {
  return QFontMetrics(font()).descent();
}

// Zero or negative sizes keep the old pixmap. A failed allocation is reported and leaves a null
// pixmap, which paintEvent meets by filling with the background.
void StatusWidget::resizeEvent(QResizeEvent *event) {
  const QSize size = event->size();
  if (size.width() <= 0 || size.height() <= 0)
    return;
  pixmap_ = QPixmap(size);
  if (pixmap_.isNull()) {
    reportFailure("Error '%lx'x trying to create g bitmap", 0L);
    if (state.diag != 0)
      diagPrint("Bitmap creation failed\n");
    return;
  }
  pixmap_.fill(backgroundColour());
}

void StatusWidget::paintEvent(QPaintEvent *event) {
  const QRect invalid = event->rect();
  QPainter screen(this);
  if (pixmap_.isNull()) {
    screen.fillRect(invalid, backgroundColour());
    if (state.diag != 0)
      diagPrint("Painted [no bitmap]: X: %li %li  Y: %li %li\n", static_cast<long>(invalid.left()),
                static_cast<long>(invalid.right()), static_cast<long>(invalid.bottom()),
                static_cast<long>(invalid.top()));
    return;
  }
  {
    // The whole status is redrawn into the pixmap on every paint; only the invalid rectangle is
    // then copied.
    QPainter painter(&pixmap_);
    painter.setFont(font());
    QtCanvas canvas(painter, pixmap_.height());
    StatusLayout layout;
    layout.clientWidth = pixmap_.width();
    layout.clientHeight = pixmap_.height();
    layout.backgroundColour = windowPlacement.backgroundColour;
    layout.lineHeight = lineHeight();
    layout.maxDescender = maxDescender();
    layout.hidden = state.hidden != 0;
    drawStatus(canvas, layout, takeStatusSnapshot());
  }
  screen.drawPixmap(invalid, pixmap_, invalid);
}

void StatusWidget::contextMenuEvent(QContextMenuEvent *event) {
  if (onContextMenu)
    onContextMenu(event->globalPos());
  // Accepted even without a callback, so the event never reaches the parent.
  event->accept();
}

void StatusWidget::dragEnterEvent(QDragEnterEvent *event) {
  if (event->mimeData()->hasColor())
    event->acceptProposedAction();
}

void StatusWidget::dropEvent(QDropEvent *event) {
  if (!event->mimeData()->hasColor())
    return;
  const QColor colour = qvariant_cast<QColor>(event->mimeData()->colorData());
  if (!colour.isValid())
    return;
  event->acceptProposedAction();
  // The mask drops the alpha byte, keeping 0xRRGGBB: opaque red, 0xFFFF0000, becomes 0xFF0000.
  if (onColourDropped)
    onColourDropped(static_cast<uint32_t>(colour.rgb() & 0xFFFFFFu));
}
