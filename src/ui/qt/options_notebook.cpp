/*
 * Builds the options dialog's widgets and connects them to the page logic. OptionsNotebook makes
 * one empty holder per tab, for each page that is in use and has a tab of its own, and showPage
 * replaces whatever page sits in a holder with a fresh OptionsPage. Each OptionsPage builds its
 * controls from its table entry's dialog number and registers every one under its id in controls_.
 * It then creates its NotebookPage logic, which reads and writes those controls by id through the
 * PageHost methods and posts to the main window through post_. GraphWidget reads the shared
 * counters under stateLock and draws off-screen.
 */
#include "ui/qt/options_notebook.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <initializer_list>
#include <mutex>
#include <tuple>
#include <utility>

#include "core/front_end.h"
#include "core/server_state.h"
#include "ui/qt/qt_canvas.h"

namespace {

constexpr uint32_t kPageBackground = 0xD0D0D0; // defaultBackground
// The tab strip's colour, painted behind the tabs in the OptionsNotebook constructor.
constexpr uint32_t kNotebookGrey = 0x7F7F7F;

// Takes 0xRRGGBB; QColor::fromRgb ignores the top byte and makes the colour opaque.
QColor rgbColour(uint32_t rgb) {
  return QColor::fromRgb(static_cast<QRgb>(rgb));
}

// Without autoFillBackground the palette's Window colour would not be painted behind the widget.
void paintBackground(QWidget *widget, uint32_t rgb) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::Window, rgbColour(rgb));
  widget->setPalette(palette);
  widget->setAutoFillBackground(true);
}

// The slider's scale: the tick of each increment and the labels 0 to 1.
class SliderScale final : public QWidget {
public:
  // One text line for the labels plus 12 pels for the ticks; paintEvent puts the labels at 12 plus
  // the ascent, under the longest possible tick.
  SliderScale(QSlider *slider, QWidget *parent) : QWidget(parent), slider_(slider) {
    setMinimumHeight(fontMetrics().height() + 12);
  }

protected:
  void paintEvent(QPaintEvent *) override {
    QPainter painter(this);
    painter.setPen(Qt::black);
    // The arm's centre runs from half a handle in from each end.
    const int handle = 10;
    // slider_->x() and x() are both in the parent's coordinates, so left is the slider's left edge
    // here plus half the 10-pel handle. Example: slider at parent x 20, scale at x 10, slider
    // width 210: left is 15, span is 200, and position 50 lands at x 115.
    const int left = slider_->x() - x() + handle / 2;
    const int span = slider_->width() - handle;
    // One mark per slider position, matching the range 0 to 100 set in buildResponse;
    // responseSliderMark decides each mark's tick length and label, and a tick of 0 draws no line.
    for (int i = 0; i <= 100; ++i) {
      const SliderMark mark = responseSliderMark(i);
      const int x = left + span * i / 100;
      if (mark.tick > 0)
        painter.drawLine(x, 0, x, mark.tick - 1);
      // Only marks with a non-empty label get text, centred on the tick by moving left half the
      // label's width.
      if (mark.label.text[0] != '\0') {
        const QString label = QString::fromUtf8(mark.label.c_str());
        const int w = fontMetrics().horizontalAdvance(label);
        painter.drawText(x - w / 2, 12 + fontMetrics().ascent(), label);
      }
    }
  }

private:
  QSlider *slider_;
};

} // namespace

// WA_OpaquePaintEvent stops Qt from clearing the widget first, since paintEvent copies the whole
// pixmap over it.
GraphWidget::GraphWidget(uint32_t background, QWidget *parent)
    : QWidget(parent), background_(background) {
  setMinimumSize(300, 110);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void GraphWidget::refreshGraph() {
  // Both counters are copied under stateLock so they come from the same moment, and the lock is
  // released before any drawing. onRefresh then chooses: reset drops the graph's kept state and
  // repaints, redraw only repaints, none does nothing.
  int count = 0;
  int clients = 0;
  {
    std::lock_guard<std::mutex> guard(stateLock);
    count = state.counters.responseCount;
    clients = state.counters.clients;
  }
  switch (ResponseGraph::onRefresh(count, clients)) {
  case ResponseGraph::Refresh::reset:
    graph_.reset();
    update();
    break;
  case ResponseGraph::Refresh::redraw:
    update();
    break;
  case ResponseGraph::Refresh::none:
    break;
  }
}

// Each resize gives a new pixmap of the new size filled with the background, and resets the graph
// so its next paint draws everything instead of adding to a picture that is gone.
void GraphWidget::resizeEvent(QResizeEvent *) {
  pixmap_ = QPixmap(size());
  pixmap_.fill(rgbColour(background_));
  graph_.reset();
}

// Before the first resize the pixmap is null and nothing is drawn, not even the background.
void GraphWidget::paintEvent(QPaintEvent *) {
  if (pixmap_.isNull())
    return;
  {
    // The graph paints onto the kept pixmap, over what it drew before, using font measures from
    // the painter: the width of the digit 5, the line height and the descent. This painter ends
    // with the block, before the pixmap is copied to the screen.
    QPainter painter(&pixmap_);
    QtCanvas canvas(painter, pixmap_.height());
    GraphFont font;
    const QFontMetrics metrics = painter.fontMetrics();
    font.digitWidth = metrics.horizontalAdvance(QLatin1Char('5'));
    font.digitHeight = metrics.height();
    font.descender = metrics.descent();
    graph_.paint(canvas, pixmap_.width(), pixmap_.height(), font, takeGraphInput(background_));
  }
  QPainter screen(this);
  screen.drawPixmap(0, 0, pixmap_);
}

// Only the left button resets; the next paint then draws the graph from scratch.
void GraphWidget::mousePressEvent(QMouseEvent *event) {
  if (event->button() == Qt::LeftButton) {
    graph_.reset();
    update();
  }
}

// Order matters: build creates and registers every control first, so the logic made by
// makeNotebookPage finds them by id in init and refresh.
OptionsPage::OptionsPage(int index, std::function<void(int, intptr_t)> post, QWidget *parent)
    : QWidget(parent), post_(std::move(post)) {
  paintBackground(this, kPageBackground);
  build(kNotebookPageTable[index].dialog);
  logic_ = makeNotebookPage(index, *this);
  logic_->init();
  // The fields get the settings at once; the Response page's slider is set up
  // before its first refresh.
  logic_->refresh();
}

OptionsPage::~OptionsPage() = default;

QWidget *OptionsPage::control(int id) const {
  auto found = controls_.find(id);
  return found == controls_.end() ? nullptr : found->second;
}

// A second add under the same id replaces the first. Line edits report only user edits
// (textEdited, which setText does not emit) as fieldLeft then keyStroke; any QAbstractButton,
// check and radio buttons included, reports clicks to control; sliders report every value change,
// including those made by setSliderPosition, to sliderMoved. Labels and group boxes are only
// registered.
QWidget *OptionsPage::add(int id, QWidget *widget) {
  controls_[id] = widget;
  if (auto *field = qobject_cast<QLineEdit *>(widget)) {
    QObject::connect(field, &QLineEdit::textEdited, this, [this, id] {
      logic_->fieldLeft(id);
      logic_->keyStroke();
    });
  } else if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
    QObject::connect(button, &QAbstractButton::clicked, this, [this, id] { logic_->control(id); });
  } else if (auto *slider = qobject_cast<QSlider *>(widget)) {
    QObject::connect(slider, &QSlider::valueChanged, this,
                     [this, id](int position) { logic_->sliderMoved(id, position); });
  }
  return widget;
}

// A dialog number not listed leaves the page without controls. Both name pages share buildName and
// differ only in ids and texts.
void OptionsPage::build(int dialog) {
  switch (dialog) {
  case 200:
    buildLimits();
    break;
  case 270:
    buildLimits2();
    break;
  case 350:
    buildName(354, "Data directory", 351,
              "Please enter the full path of your data directory, starting with '/'.",
              kDataDirField, kDataDirMessage, kDataDirApply);
    break;
  case 400:
    buildName(404, "Filter name", 401,
              "Please enter the name and extension of your filter (the filter must be in the "
              "working directory to be accepted):",
              kFilterField, kFilterMessage, kFilterApply);
    break;
  case 300:
    buildAudit();
    break;
  case 450:
    buildGeneral();
    break;
  case 500:
    buildTest();
    break;
  case 550:
    buildResponse();
    break;
  default:
    break;
  }
}

namespace {

// One row of an entryGroup: the ids of label, field and unit, with the label and unit texts.
struct EntryRow {
  int labelId;
  const char *label;
  int field;
  int unitId;
  const char *unit;
};

// Keeps room for two text lines even while empty; longer messages wrap.
QLabel *messageArea() {
  auto *message = new QLabel;
  message->setWordWrap(true);
  message->setMinimumHeight(2 * message->fontMetrics().height());
  message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return message;
}

// A unit beside a field; all as wide as the widest, so the fields line up.
QLabel *unitLabel(const char *unit) {
  // An empty unit still takes the width of "kB".
  auto *label = new QLabel(QString::fromUtf8(unit));
  label->setMinimumWidth(label->fontMetrics().horizontalAdvance(QStringLiteral("kB")));
  return label;
}

// A group box of entry fields, one row each: label, field, unit. `add` registers each
// control under its id.
template <typename Add>
QGroupBox *entryGroup(Add add, int id, const char *title, std::initializer_list<EntryRow> rows) {
  // The box is registered too, so the logic can retitle or disable it by id. Each field starts as
  // "?" until the logic's refresh fills it, takes at most 11 characters and is 13 zeros wide: with
  // a 7-pel zero, 91 pels. Column 0 takes any extra width, keeping fields and units to the right.
  auto *box = new QGroupBox(QString::fromUtf8(title));
  add(id, box);
  auto *grid = new QGridLayout(box);
  int row = 0;
  for (const EntryRow &r : rows) {
    grid->addWidget(add(r.labelId, new QLabel(QString::fromUtf8(r.label))), row, 0);
    auto *field = new QLineEdit(QStringLiteral("?"));
    field->setMaxLength(11);
    field->setAlignment(Qt::AlignRight);
    field->setFixedWidth(field->fontMetrics().horizontalAdvance(QStringLiteral("0")) * 13);
    grid->addWidget(add(r.field, field), row, 1);
    grid->addWidget(add(r.unitId, unitLabel(r.unit)), row, 2);
    ++row;
  }
  grid->setColumnStretch(0, 1);
  return box;
}

} // namespace

// As the default button, Apply is pressed by Enter in the page's fields.
void OptionsPage::addMessageAndApply(QBoxLayout *layout, int messageId, int applyId) {
  layout->addWidget(add(messageId, messageArea()));
  auto *apply = new QPushButton(QStringLiteral("Apply"));
  apply->setDefault(true);
  layout->addWidget(add(applyId, apply), 0, Qt::AlignLeft);
}

void OptionsPage::buildLimits() {
  auto *layout = new QVBoxLayout(this);
  // Wraps the private add so the free template entryGroup can register controls.
  const auto addControl = [this](int id, QWidget *widget) { return add(id, widget); };
  layout->addWidget(entryGroup(addControl, 203, "Clients",
                               {{211, "Maximum at once:", kLimitsClients, 213, ""},
                                {221, "Show warning at:", kLimitsWarning, 223, "%"},
                                {231, "Open files per client:", kLimitsFiles, 233, ""}}));
  layout->addWidget(entryGroup(addControl, 204, "Timeouts",
                               {{251, "End client after inactive:", kLimitsInactive, 253, "s"},
                                {241, "End client after total:", kLimitsTotal, 243, "s"},
                                {261, "Wait for TCP/IP start:", kLimitsWait, 263, "s"}}));
  addMessageAndApply(layout, kLimitsMessage, kLimitsApply);
  layout->addStretch(1);
}

void OptionsPage::buildLimits2() {
  auto *layout = new QVBoxLayout(this);
  const auto addControl = [this](int id, QWidget *widget) { return add(id, widget); };
  layout->addWidget(entryGroup(addControl, 273, "Incoming data",
                               {{281, "Header size:", kLimits2Header, 283, "kB"},
                                {291, "Body data size:", kLimits2Body, 293, "kB"}}));
  addMessageAndApply(layout, kLimits2Message, kLimits2Apply);
  layout->addStretch(1);
}

// The group box holds the prompt, one entry of up to 255 characters starting as "?", then the
// message area and Apply.
void OptionsPage::buildName(int group, const char *title, int textId, const char *text, int field,
                            int message, int apply) {
  auto *layout = new QVBoxLayout(this);
  auto *box = new QGroupBox(QString::fromUtf8(title));
  add(group, box);
  auto *inner = new QVBoxLayout(box);
  auto *prompt = new QLabel(QString::fromUtf8(text));
  prompt->setWordWrap(true);
  inner->addWidget(add(textId, prompt));
  auto *entry = new QLineEdit(QStringLiteral("?"));
  entry->setMaxLength(255);
  inner->addWidget(add(field, entry));
  addMessageAndApply(inner, message, apply);
  layout->addWidget(box);
  layout->addStretch(1);
}

void OptionsPage::buildAudit() {
  auto *layout = new QVBoxLayout(this);
  // group builds one box of check boxes and appends it to the page; the box and each check box are
  // registered under their ids. The GMT check box sits outside both boxes.
  const auto group = [&](int id, const char *title,
                         std::initializer_list<std::pair<int, const char *>> boxes) {
    auto *box = new QGroupBox(QString::fromUtf8(title));
    add(id, box);
    auto *inner = new QVBoxLayout(box);
    for (const auto &[checkId, text] : boxes)
      inner->addWidget(add(checkId, new QCheckBox(QString::fromUtf8(text))));
    layout->addWidget(box);
  };
  group(310, "Informational",
        {{311, "Information (statistics)"}, {312, "Selectors (client request text)"}});
  group(320, "Recommended",
        {{321, "Accepts (client contacts)"},
         {322, "Completions (response completed)"},
         {326, "User (AUDIT commands)"},
         {324, "Limits (exceeded)"},
         {323, "Errors (in responding)"},
         {325, "Failures (stop the server)"}});
  layout->addWidget(add(kAuditGmt, new QCheckBox(QStringLiteral("Use GMT in audit file"))));
  layout->addStretch(1);
}

void OptionsPage::buildGeneral() {
  auto *layout = new QVBoxLayout(this);
  auto *window = new QGroupBox(QStringLiteral("Main window"));
  add(460, window);
  auto *windowLayout = new QVBoxLayout(window);
  windowLayout->addWidget(add(kGeneralMenuBar, new QCheckBox(QStringLiteral("Show menu bar"))));
  windowLayout->addWidget(
      add(kGeneralSurface, new QCheckBox(QStringLiteral("Surface on startup"))));
  layout->addWidget(window);

  // choice builds a box with one check box and two radio buttons; the QButtonGroup, owned by the
  // box, keeps the two radio buttons mutually exclusive.
  const auto choice = [&](int id, const char *title, int checkId, const char *check, int firstId,
                          const char *first, int secondId, const char *second) {
    auto *box = new QGroupBox(QString::fromUtf8(title));
    add(id, box);
    auto *inner = new QVBoxLayout(box);
    inner->addWidget(add(checkId, new QCheckBox(QString::fromUtf8(check))));
    auto *pair = new QButtonGroup(box);
    for (const auto &[radioId, text] : {std::pair{firstId, first}, std::pair{secondId, second}}) {
      auto *radio = new QRadioButton(QString::fromUtf8(text));
      pair->addButton(radio);
      inner->addWidget(add(radioId, radio));
    }
    layout->addWidget(box);
  };
  choice(465, "Sounds", kGeneralSounds, "Sounds on connections", kGeneralNotesAll,
         "Notes for all connections", kGeneralNoteFirst, "Note for first connection");
  choice(470, "File command cache", kGeneralFastFile, "Active (see documentation)",
         kGeneralNoFilter, "Don't call filter", kGeneralCallFilter, "Call filter anyway");
  layout->addStretch(1);
}

void OptionsPage::buildTest() {
  auto *layout = new QVBoxLayout(this);
  auto *box = new QGroupBox(QStringLiteral("Test Flags"));
  add(510, box);
  auto *inner = new QVBoxLayout(box);
  const std::pair<int, const char *> flags[] = {{511, "Trace audits"},
                                                {512, "Diagnostics"},
                                                {513, "Diagnostics 2"},
                                                {514, "PM Messages"},
                                                {515, "Test"}};
  for (const auto &[id, text] : flags)
    inner->addWidget(add(id, new QCheckBox(QString::fromUtf8(text))));
  layout->addWidget(box);
  layout->addStretch(1);
}

void OptionsPage::buildResponse() {
  auto *layout = new QVBoxLayout(this);
  auto *times = new QGroupBox(QStringLiteral("Response times [seconds]"));
  add(551, times);
  auto *timesLayout = new QVBoxLayout(times);
  // graph_ is kept so refreshGraph can reach it directly; it is also registered under
  // kResponseGraph. The average label's colour is set only after add, since setTextColour finds
  // widgets by id.
  graph_ = new GraphWidget(kPageBackground);
  timesLayout->addWidget(add(kResponseGraph, graph_));
  auto *row = new QHBoxLayout;
  auto *average = new QLabel;
  row->addWidget(add(kResponseAverage, average), 1);
  setTextColour(kResponseAverage, 0x007F00);
  auto *scale = new QLabel(QStringLiteral("Scale:"));
  scale->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  row->addWidget(add(555, scale));
  for (const auto &[id, text] :
       {std::pair{kResponseScaleDown, "-"}, std::pair{kResponseScaleUp, "+"}}) {
    auto *button = new QPushButton(QString::fromUtf8(text));
    // Four "+" glyphs wide; with autoDefault off, Enter never presses either button.
    button->setFixedWidth(button->fontMetrics().horizontalAdvance(QStringLiteral("+")) * 4);
    button->setAutoDefault(false);
    row->addWidget(add(id, button));
  }
  timesLayout->addLayout(row);
  layout->addWidget(times);

  auto *goal = new QGroupBox(QStringLiteral("Response goal [sec]"));
  add(kResponseGoalBox, goal);
  auto *goalLayout = new QVBoxLayout(goal);
  // Range 0 to 100 matches SliderScale's 101 marks. SliderScale is not registered: it only draws.
  auto *slider = new QSlider(Qt::Horizontal);
  slider->setRange(0, 100);
  slider->setSingleStep(1);
  slider->setPageStep(10);
  goalLayout->addWidget(add(kResponseSlider, slider));
  goalLayout->addWidget(new SliderScale(slider, goal));
  goalLayout->addWidget(
      add(kResponseGoalShow, new QCheckBox(QStringLiteral("Color on main window"))));
  layout->addWidget(goal);
  layout->addStretch(1);
  // The slider has the focus; no button looks like the default one.
  QTimer::singleShot(0, slider, [slider] { slider->setFocus(); });
}

// An unknown id or a control that is not a line edit gives an empty string.
std::string OptionsPage::fieldText(int id) {
  if (auto *field = qobject_cast<QLineEdit *>(control(id)))
    return field->text().toStdString();
  return std::string();
}

// Writes a line edit's text, a label's text or a group box's title; unknown ids and other widget
// types are ignored.
void OptionsPage::setText(int id, const char *text) {
  QWidget *widget = control(id);
  const QString value = QString::fromUtf8(text);
  if (auto *field = qobject_cast<QLineEdit *>(widget))
    field->setText(value);
  else if (auto *label = qobject_cast<QLabel *>(widget))
    label->setText(value);
  else if (auto *box = qobject_cast<QGroupBox *>(widget))
    box->setTitle(value);
}

// Line edits draw their text in the Text role, labels and other widgets in WindowText, so the role
// is picked by type.
void OptionsPage::setTextColour(int id, uint32_t rgb) {
  QWidget *widget = control(id);
  if (widget == nullptr)
    return;
  QPalette palette = widget->palette();
  palette.setColor(qobject_cast<QLineEdit *>(widget) != nullptr ? QPalette::Text
                                                                : QPalette::WindowText,
                   rgbColour(rgb));
  widget->setPalette(palette);
}

// Unknown ids are ignored here; isEnabled and isChecked answer false for them, and isChecked also
// for widgets that are not buttons.
void OptionsPage::setEnabled(int id, bool enabled) {
  if (QWidget *widget = control(id))
    widget->setEnabled(enabled);
}

bool OptionsPage::isEnabled(int id) {
  QWidget *widget = control(id);
  return widget != nullptr && widget->isEnabled();
}

void OptionsPage::setChecked(int id, bool checked) {
  if (auto *button = qobject_cast<QAbstractButton *>(control(id)))
    button->setChecked(checked);
}

bool OptionsPage::isChecked(int id) {
  auto *button = qobject_cast<QAbstractButton *>(control(id));
  return button != nullptr && button->isChecked();
}

void OptionsPage::setSliderPosition(int id, int position) {
  if (auto *slider = qobject_cast<QSlider *>(control(id)))
    slider->setValue(position);
}

// Both only post to the main window through post_ and return.
void OptionsPage::saveSettings() {
  post_(UM_SAVE_SETTINGS, 0);
}

void OptionsPage::refreshMainWindow() {
  post_(UM_REFRESH, 0);
}

// Queued to the event loop, so the logic call that asks for it finishes first; with this page as
// context, Qt drops the call if the page is destroyed before it runs.
void OptionsPage::refreshPage() {
  QTimer::singleShot(0, this, [this] { logic_->refresh(); });
}

// Only the Response page has a graph; on other pages this does nothing.
void OptionsPage::refreshGraph() {
  if (graph_ != nullptr)
    graph_->refreshGraph();
}

// With WA_DeleteOnClose, closing deletes the dialog with its tabs and page, and any QPointer to it
// then reads null.
OptionsNotebook::OptionsNotebook(std::function<void(int, intptr_t)> post, int mainTop,
                                 QWidget *parent)
    : QDialog(parent), post_(std::move(post)) {
  setWindowTitle(QStringLiteral("Kestrum options"));
  setAttribute(Qt::WA_DeleteOnClose);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  tabs_ = new QTabWidget;
  paintBackground(tabs_, kNotebookGrey);
  // Every tab stays in sight: the dialog is made wide enough for all of them.
  tabs_->setUsesScrollButtons(false);
  tabs_->setElideMode(Qt::ElideNone);
  layout->addWidget(tabs_);

  // Entries not in use for the test flag, or without a tab of their own, get no tab; the latter
  // are reached only with page buttons. tabFirstPage_ maps the number addTab returns to the entry
  // that opens that tab.
  const bool test = state.test != 0;
  for (int i = 0; i < kNotebookPages; ++i) {
    if (!notebookPageInUse(i, test) || !notebookPageHasTab(i))
      continue;
    auto *holder = new QWidget;
    paintBackground(holder, kPageBackground);
    auto *holderLayout = new QVBoxLayout(holder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    tabFirstPage_[tabs_->addTab(holder, QString::fromUtf8(kNotebookPageTable[i].name))] = i;
  }
  // Runs before currentChanged is connected, so adding the tabs never reaches tabChanged;
  // pageIndex_ starts at -1, so this first call always builds.
  showPage(0);
  QObject::connect(tabs_, &QTabWidget::currentChanged, this, [this](int tab) { tabChanged(tab); });
  // Pending valid input is kept when the session ends.
  QObject::connect(qGuiApp, &QGuiApplication::commitDataRequest, this, [this] {
    if (page_ != nullptr)
      page_->logic().shutdown();
  });

  // adjustSize fits the dialog to the full tab strip and the first page; placeNotebook then gives
  // the final size and position from that size and the main frame's top.
  adjustSize();
  const NotebookPlacement &place = placeNotebook(mainTop, width(), height());
  resize(place.cx, place.cy);
  move(place.x, place.y);
}

void OptionsNotebook::refresh() {
  if (page_ != nullptr)
    page_->logic().refresh();
}

// A tab missing from the map is ignored.
void OptionsNotebook::tabChanged(int tab) {
  auto found = tabFirstPage_.find(tab);
  if (found != tabFirstPage_.end())
    showPage(found->second);
}

// The same index returns at once, keeping the page as it is. Tabs were added in table order, so
// the loop ends on the last tab whose first entry is at or below index: with tabs 0, 1, 2 opening
// entries 0, 1, 3, index 2 gives tab 1.
void OptionsNotebook::showPage(int index) {
  if (index == pageIndex_)
    return;
  int tab = 0;
  for (const auto &[t, first] : tabFirstPage_) {
    if (first <= index)
      tab = t;
  }
  QWidget *holder = tabs_->widget(tab);
  // The page on view and its footer go; the new page is built from its table.
  // A page button may be the one being clicked: the old widgets go once it returns.
  while (QLayoutItem *item = holder->layout()->takeAt(0)) {
    if (QWidget *old = item->widget()) {
      old->hide();
      old->deleteLater();
    }
    delete item;
  }
  // page_ points to the new page at once; the old one lingers, hidden, until the event loop
  // deletes it.
  pageIndex_ = index;
  page_ = new OptionsPage(index, post_, holder);
  holder->layout()->addWidget(page_);

  auto *footer = new QWidget;
  auto *row = new QHBoxLayout(footer);
  // notebookStatusLine gets the buffer's size, 64 bytes.
  char line[64];
  notebookStatusLine(index, line, sizeof line);
  row->addWidget(new QLabel(QString::fromUtf8(line)), 1);
  // previous holds when this entry has no tab, so it continues an earlier entry; next holds when
  // the following entry has no tab. Example: entry 1 opens a tab and entry 2 has none: on 1, "<"
  // is disabled and ">" turns to 2; on 2, "<" turns back to 1. Both buttons appear whenever either
  // applies.
  const bool previous = index > 0 && !notebookPageHasTab(index);
  const bool next = index + 1 < kNotebookPages && !notebookPageHasTab(index + 1);
  if (previous || next) {
    for (const auto &[text, target, on] :
         {std::tuple{"<", index - 1, previous}, std::tuple{">", index + 1, next}}) {
      auto *button = new QPushButton(QString::fromUtf8(text));
      button->setAutoDefault(false);
      button->setEnabled(on);
      button->setFixedWidth(button->fontMetrics().height() + 8);
      // A structured binding cannot be captured by a lambda before C++20, so target is copied
      // first.
      const int page = target;
      QObject::connect(button, &QPushButton::clicked, this, [this, page] { showPage(page); });
      row->addWidget(button);
    }
  }
  holder->layout()->addWidget(footer);
  // Shown now, not at the layout's next turn, so the page takes clicks at once.
  page_->show();
  footer->show();
  holder->layout()->activate();
  // The tab changes only when showPage is called for a page under another tab; the blocker keeps
  // tabChanged from turning to that tab's first entry and replacing the page just built.
  if (tabs_->currentIndex() != tab) {
    const QSignalBlocker blocker(tabs_);
    tabs_->setCurrentIndex(tab);
  }
}
