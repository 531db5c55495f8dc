// The options notebook in Qt: the dialog "Kestrum options" with one tab per page
// name (the two "Limits" pages under one tab, turned with page buttons), a status
// line under each page, and the page on view built from its control table. Only
// the page on view exists; turning to another tab or page destroys it and builds
// the new one. Every rule is the page logic's (ui/notebook_pages.h); the widgets
// only show and forward.
//
// Main thread only.
#pragma once

#include <QDialog>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "ui/notebook_pages.h"
#include "ui/response_graph.h"

class QBoxLayout;
class QLabel;
class QPushButton;
class QTabWidget;

// The response graph: draws into an off-screen pixmap over its previous picture and
// copies it to the screen; a click resets it.
class GraphWidget final : public QWidget {
public:
  explicit GraphWidget(uint32_t background, QWidget *parent = nullptr);
  // UM_REFRESH from the page.
  void refreshGraph();
  [[nodiscard]] const QPixmap &picture() const noexcept { return pixmap_; }

protected:
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;

private:
  ResponseGraph graph_;
  QPixmap pixmap_;
  uint32_t background_;
};

// One page: its controls by id, and the page logic that drives them.
class OptionsPage final : public QWidget, public PageHost {
public:
  OptionsPage(int index, std::function<void(int, intptr_t)> post, QWidget *parent);
  ~OptionsPage() override;

  [[nodiscard]] NotebookPage &logic() noexcept { return *logic_; }
  [[nodiscard]] QWidget *control(int id) const;
  [[nodiscard]] GraphWidget *graph() const noexcept { return graph_; }

  // PageHost.
  std::string fieldText(int id) override;
  void setText(int id, const char *text) override;
  void setTextColour(int id, uint32_t rgb) override;
  void setEnabled(int id, bool enabled) override;
  bool isEnabled(int id) override;
  void setChecked(int id, bool checked) override;
  bool isChecked(int id) override;
  void setSliderPosition(int id, int position) override;
  void saveSettings() override;
  void refreshMainWindow() override;
  void refreshPage() override;
  void refreshGraph() override;

private:
  void build(int dialog);
  void buildLimits();
  void buildLimits2();
  void buildName(int group, const char *title, int textId, const char *text, int field, int message,
                 int apply);
  void buildAudit();
  void buildGeneral();
  void buildTest();
  void buildResponse();
  QWidget *add(int id, QWidget *widget);
  // The message area and the default Apply button under a page's fields.
  void addMessageAndApply(QBoxLayout *layout, int messageId, int applyId);

  std::function<void(int, intptr_t)> post_;
  std::unique_ptr<NotebookPage> logic_;
  std::map<int, QWidget *> controls_;
  GraphWidget *graph_ = nullptr;
};

class OptionsNotebook final : public QDialog {
public:
  // `post` posts a message to the main window. `mainTop` is the main frame's top,
  // which places the dialog at its first opening in this run.
  OptionsNotebook(std::function<void(int, intptr_t)> post, int mainTop, QWidget *parent);

  // UM_REFRESH passed on by the main window.
  void refresh();
  // Shows the page of the table entry `index`.
  void showPage(int index);

  [[nodiscard]] QTabWidget *tabs() const noexcept { return tabs_; }
  [[nodiscard]] OptionsPage *page() const noexcept { return page_; }
  [[nodiscard]] int pageIndex() const noexcept { return pageIndex_; }

private:
  void tabChanged(int tab);

  std::function<void(int, intptr_t)> post_;
  QTabWidget *tabs_ = nullptr;
  std::map<int, int> tabFirstPage_; // tab -> the first table entry under it
  QPointer<OptionsPage> page_;
  int pageIndex_ = -1;
};
