// A page host that keeps each control's text, colour, enabled and checked state in
// maps, and counts what the page posts, so the page rules can be tested without a
// toolkit.
#pragma once

#include <map>
#include <string>

#include "ui/notebook_pages.h"

class RecordingPageHost : public PageHost {
public:
  std::string fieldText(int id) override { return texts[id]; }
  void setText(int id, const char *text) override { texts[id] = text; }
  void setTextColour(int id, uint32_t rgb) override { colours[id] = rgb; }
  void setEnabled(int id, bool on) override { enabled[id] = on; }
  bool isEnabled(int id) override { return enabled.count(id) == 0 || enabled[id]; }
  void setChecked(int id, bool on) override { checked[id] = on; }
  bool isChecked(int id) override { return checked[id]; }
  void setSliderPosition(int id, int position) override { sliders[id] = position; }
  void saveSettings() override { ++saves; }
  void refreshMainWindow() override { ++mainRefreshes; }
  void refreshPage() override { ++pageRefreshes; }
  void refreshGraph() override { ++graphRefreshes; }

  std::map<int, std::string> texts;
  std::map<int, uint32_t> colours;
  std::map<int, bool> enabled;
  std::map<int, bool> checked;
  std::map<int, int> sliders;
  int saves = 0;
  int mainRefreshes = 0;
  int pageRefreshes = 0;
  int graphRefreshes = 0;
};
