// A canvas that records every drawing operation, for the tests of what the window
// draws (the status display, the response graph).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ui/status_display.h"

// One drawing operation as the canvas saw it.
struct Op {
  char kind; // 'b' filled box, 'l' line, 't' text
  uint32_t colour;
  int x1, y1, x2, y2;
  std::string text;
};

// Records every operation; each character is 6 pels wide.
class RecordingCanvas : public Canvas {
public:
  static constexpr int kCharWidth = 6;
  void setColour(uint32_t rgb) override { colour_ = rgb; }
  void move(int x, int y) override {
    x_ = x;
    y_ = y;
  }
  void box(int x, int y) override {
    ops.push_back({'b', colour_, x_, y_, x, y, ""});
    move(x, y);
  }
  void line(int x, int y) override {
    ops.push_back({'l', colour_, x_, y_, x, y, ""});
    move(x, y);
  }
  int textWidth(const char *text) override { return kCharWidth * static_cast<int>(strlen(text)); }
  void text(int x, int y, const char *text) override {
    ops.push_back({'t', colour_, x, y, x, y, text});
  }

  std::vector<Op> of(char kind) const {
    std::vector<Op> result;
    for (const Op &op : ops)
      if (op.kind == kind)
        result.push_back(op);
    return result;
  }
  const Op *textOp(const std::string &text) const {
    for (const Op &op : ops)
      if (op.kind == 't' && op.text == text)
        return &op;
    return nullptr;
  }

  std::vector<Op> ops;

private:
  uint32_t colour_ = 0;
  int x_ = 0;
  int y_ = 0;
};
