// The status display's canvas on a QPainter: turns the display's coordinates (origin
// at the lower-left corner, y upwards, both ends included) into Qt's (origin at the
// top left, y downwards). Main thread only, like every QPainter on a pixmap.
#pragma once

#include <QColor>
#include <QPainter>

#include "ui/status_display.h"

class QtCanvas final : public Canvas {
public:
  // Draws with `painter` on a device `height` pels high.
  QtCanvas(QPainter &painter, int height) noexcept : painter_(painter), height_(height) {}

  void setColour(uint32_t rgb) override;
  void move(int x, int y) override;
  void box(int x, int y) override;
  void line(int x, int y) override;
  int textWidth(const char *text) override;
  void text(int x, int y, const char *text) override;

private:
  // The Qt row of the display's row `y`.
  [[nodiscard]] int row(int y) const noexcept { return height_ - 1 - y; }

  QPainter &painter_;
  int height_;
  QColor colour_;
  int x_ = 0; // current position, display coordinates
  int y_ = 0;
};
