// The control window's client area. It keeps an off-screen pixmap of its own size,
// rebuilt at every size change; each paint redraws the whole status display into it
// and copies only the invalid rectangle to the screen, so nothing flickers. It also
// passes on the pop-up menu request and a colour dropped on it.
//
// Main thread only.
#pragma once

#include <QPixmap>
#include <QWidget>

#include <cstdint>
#include <functional>

class StatusWidget final : public QWidget {
public:
  explicit StatusWidget(QWidget *parent = nullptr);

  // Asked for the pop-up menu at a global position.
  std::function<void(const QPoint &global)> onContextMenu;
  // A colour (0x00RRGGBB) was dropped on the display.
  std::function<void(uint32_t rgb)> onColourDropped;

  // The font's measures the display lays its lines out by.
  [[nodiscard]] int lineHeight() const;
  [[nodiscard]] int maxDescender() const;
  [[nodiscard]] bool hasPixmap() const noexcept { return !pixmap_.isNull(); }

protected:
  void resizeEvent(QResizeEvent *event) override;
  void paintEvent(QPaintEvent *event) override;
  void contextMenuEvent(QContextMenuEvent *event) override;
  void dragEnterEvent(QDragEnterEvent *event) override;
  void dropEvent(QDropEvent *event) override;

private:
  QPixmap pixmap_; // the off-screen copy of the display; null until the first size
};
