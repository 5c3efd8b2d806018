/*
 * Exposes a window and its named widgets and actions as models whose properties are listed, read
 * and written by name. Every call to list, get or set builds a fresh list of TQtProp accessors
 * over the live Qt object, so nothing is cached and a read shows the present state. A write goes
 * through CheckedPropValue, then to the entry's setter, which turns the value into Qt's type.
 * TQtFormModel handles the window itself with FormProps, and its Components method creates, reuses
 * and drops the adapters for the rest. Pointers it returned stay usable only while a later
 * Components call still finds the same object, and the form must outlive the model.
 */
#include "ui/QtPropertyModel.h"

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRadioButton>
#include <QSpinBox>
#include <QTextEdit>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include "base/SysUtils.h"
#include "ui/QtGlue.h"

namespace {

std::string S(const QString& s) { return s.toStdString(); }

// Clamps instead of truncating, so an oversized number keeps its sign and direction: 3000000000
// becomes 2147483647, where a plain cast would give a negative size or position.
int ToInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// A property of one Qt object: its description and how to read and write it.
struct TQtProp {
  TPropInfo info;
  // Left empty, like set, in the EditLabel entry that TQtComponent::Props adds; calling an empty
  // std::function throws, so that name has to be handled before any loop over the entries.
  std::function<TPropValue()> get;
  std::function<void(const TPropValue&)> set;  // receives values in the kind's convention
};

// Integer properties travel as int64_t whatever the Qt side uses. The setter takes exactly that
// alternative of the variant and throws std::bad_variant_access for another, which is why callers
// pass the value through CheckedPropValue first.
TQtProp IntProp(std::string name, std::function<int()> get, std::function<void(int)> set) {
  return {IntegerProp(std::move(name)), [get] { return TPropValue(static_cast<int64_t>(get())); },
          [set](const TPropValue& v) { set(ToInt(std::get<int64_t>(v))); }};
}

// The type name is a parameter because plain numbers, dates and times all travel as a double and
// differ only in that name ("Double", "TDate", "TTime").
TQtProp FloatProp(std::string name, std::string typeName, std::function<double()> get,
                  std::function<void(double)> set) {
  return {{std::move(name), tkFloat, std::move(typeName), {}},
          [get] { return TPropValue(get()); },
          [set](const TPropValue& v) { set(std::get<double>(v)); }};
}

// Dates and times as the designed pickers held them: days since 30 December
// 1899, the time of day as the fraction.
const QDate kDateOrigin(1899, 12, 30);
// A double, so that dividing the integer milliseconds by it keeps the fraction: noon is 43200000 /
// 86400000.0 = 0.5.
constexpr double kMSecsPerDay = 86400000.0;

double DateToDays(const QDate& d) { return static_cast<double>(kDateOrigin.daysTo(d)); }
double TimeToFraction(const QTime& t) { return t.msecsSinceStartOfDay() / kMSecsPerDay; }
// Rounds down rather than toward zero, so the fraction left for FractionToTime is never negative.
// 2.75 gives 1 January 1900, and -0.25 gives day -1, 29 December 1899, with 0.75 left as the time.
QDate DaysToDate(double v) { return kDateOrigin.addDays(static_cast<qint64>(std::floor(v))); }
// Takes only the part above the floor, so a full date and time value works as well as a bare
// fraction: 2.75 and -0.25 both give 0.75 * 86400000 = 64800000 ms, which is 18:00.
QTime FractionToTime(double v) {
  const double msecs = std::round((v - std::floor(v)) * kMSecsPerDay);
  // A fraction just below 1 can round up to 86400000 ms, which is no valid time of day; the cap
  // turns it into 23:59:59.999.
  return QTime::fromMSecsSinceStartOfDay(static_cast<int>(std::min(msecs, kMSecsPerDay - 1)));
}

// Text crosses as UTF-8 in a std::string and is converted at this boundary, so the accessors
// passed in deal with QString alone.
TQtProp StrProp(std::string name, std::string typeName, std::function<QString()> get,
                std::function<void(const QString&)> set) {
  return {{std::move(name), tkUString, std::move(typeName), {}},
          [get] { return TPropValue(S(get())); },
          [set](const TPropValue& v) { set(Q(std::get<std::string>(v))); }};
}

// A boolean travels as the text "True" or "False". The setter compares exactly, so any other
// spelling that reached it would count as false.
TQtProp BoolProp(std::string name, std::function<bool()> get, std::function<void(bool)> set) {
  return {BooleanProp(std::move(name)), [get] { return TPropValue(std::string(get() ? "True" : "False")); },
          [set](const TPropValue& v) { set(std::get<std::string>(v) == "True"); }};
}

TQtProp ListProp(std::string name, std::function<QStringList()> get, std::function<void(const QStringList&)> set) {
  return {StringsProp(std::move(name)),
          [get] {
            TStringList lines;
            for (const QString& l : get()) lines.push_back(S(l));
            return TPropValue(std::move(lines));
          },
          [set](const TPropValue& v) {
            QStringList lines;
            for (const auto& l : std::get<TStringList>(v)) lines << Q(l);
            set(lines);
          }};
}

// Lines of a multi-line text; an empty text has no lines.
QStringList TextLines(const QString& text) {
  if (text.isEmpty()) return {};
  QStringList lines = text.split(QLatin1Char('\n'));
  // A final line break ends the last line and does not start another: "a\nb\n" gives a and b. Just
  // one empty entry is removed, so "a\n\n" still gives a and an empty line.
  if (lines.back().isEmpty()) lines.removeLast();
  return lines;
}

// The published properties of a widget or action, in the order of the
// designed counterpart: geometry first, then the class's own by name.
std::vector<TQtProp> PropsOf(QObject* o) {
  // The accessors below capture raw pointers to the object, so the returned list may be used only
  // while the object lives. TQtComponent::Props asks for a new list at each call and checks its
  // guarded pointer first.
  std::vector<TQtProp> props;
  auto* w = qobject_cast<QWidget*>(o);
  if (w) {
    // Each geometry setter reads the other coordinate or size when it runs, not when the list is
    // built, so Left, Top, Width and Height can be set one after another in any order without
    // undoing each other.
    props.push_back(IntProp(
        "Left", [w] { return w->x(); }, [w](int v) { w->move(v, w->y()); }));
    props.push_back(IntProp(
        "Top", [w] { return w->y(); }, [w](int v) { w->move(w->x(), v); }));
    props.push_back(IntProp(
        "Width", [w] { return w->width(); }, [w](int v) { w->resize(v, w->height()); }));
    props.push_back(IntProp(
        "Height", [w] { return w->height(); }, [w](int v) { w->resize(w->width(), v); }));
  }
  if (auto* a = qobject_cast<QAction*>(o)) {
    props.push_back(StrProp(
        "Caption", "TCaption", [a] { return a->text(); }, [a](const QString& v) { a->setText(v); }));
    props.push_back(BoolProp(
        "Checked", [a] { return a->isChecked(); }, [a](bool v) { a->setChecked(v); }));
    props.push_back(BoolProp(
        "Enabled", [a] { return a->isEnabled(); }, [a](bool v) { a->setEnabled(v); }));
    // Read through ActionHint, so a tool tip that Qt derived from the caption is reported as an
    // empty hint and not as one that was set.
    props.push_back(StrProp(
        "Hint", "string", [a] { return ActionHint(*a); }, [a](const QString& v) { a->setToolTip(v); }));
    props.push_back(BoolProp(
        "Visible", [a] { return a->isVisible(); }, [a](bool v) { a->setVisible(v); }));
    // An action is no widget, so its list ends here, without geometry.
    return props;
  }
  if (!w) return props;

  if (auto* l = qobject_cast<QLabel*>(w))
    props.push_back(StrProp(
        "Caption", "TCaption", [l] { return l->text(); }, [l](const QString& v) { l->setText(v); }));
  else if (auto* b = qobject_cast<QAbstractButton*>(w))
    props.push_back(StrProp(
        "Caption", "TCaption", [b] { return b->text(); }, [b](const QString& v) { b->setText(v); }));
  else if (auto* g = qobject_cast<QGroupBox*>(w))
    props.push_back(StrProp(
        "Caption", "TCaption", [g] { return g->title(); }, [g](const QString& v) { g->setTitle(v); }));

  // Other checkable buttons, such as a push button that can stay down, publish no Checked.
  if (auto* b = qobject_cast<QAbstractButton*>(w); b && (qobject_cast<QCheckBox*>(w) || qobject_cast<QRadioButton*>(w)))
    props.push_back(BoolProp(
        "Checked", [b] { return b->isChecked(); }, [b](bool v) { b->setChecked(v); }));

  props.push_back(BoolProp(
      "Enabled", [w] { return w->isEnabled(); }, [w](bool v) { w->setEnabled(v); }));
  props.push_back(StrProp(
      "Hint", "string", [w] { return w->toolTip(); }, [w](const QString& v) { w->setToolTip(v); }));

  if (auto* c = qobject_cast<QComboBox*>(w)) {
    props.push_back(ListProp(
        "Items",
        [c] {
          QStringList items;
          for (int i = 0; i < c->count(); ++i) items << c->itemText(i);
          return items;
        },
        [c](const QStringList& items) {
          // Must be read before clear, which resets the index. Adding items to an empty list can
          // also make Qt select the first one, so the index is set again at the end.
          const int index = c->currentIndex();
          c->clear();
          c->addItems(items);
          // Keeps the position, not the text: with index 2, four new items leave the third
          // selected, while two new items leave none. An index of -1 stays -1.
          c->setCurrentIndex(index < c->count() ? index : -1);
        }));
  } else if (auto* lw = qobject_cast<QListWidget*>(w)) {
    props.push_back(ListProp(
        "Items",
        [lw] {
          QStringList items;
          for (int i = 0; i < lw->count(); ++i) items << lw->item(i)->text();
          return items;
        },
        [lw](const QStringList& items) {
          lw->clear();
          lw->addItems(items);
        }));
  }
  if (auto* p = qobject_cast<QPlainTextEdit*>(w))
    props.push_back(ListProp(
        "Lines", [p] { return TextLines(p->toPlainText()); },
        [p](const QStringList& v) { p->setPlainText(v.join(QLatin1Char('\n'))); }));
  else if (auto* t = qobject_cast<QTextEdit*>(w))
    props.push_back(ListProp(
        "Lines", [t] { return TextLines(t->toPlainText()); },
        [t](const QStringList& v) { t->setPlainText(v.join(QLatin1Char('\n'))); }));

  // A drop-down list's text is its selected item's: setting it selects the
  // item of that text, or none.
  if (auto* e = qobject_cast<QLineEdit*>(w))
    props.push_back(StrProp(
        "Text", "TCaption", [e] { return e->text(); }, [e](const QString& v) { e->setText(v); }));
  else if (auto* c = qobject_cast<QComboBox*>(w))
    props.push_back(StrProp(
        "Text", "TCaption", [c] { return c->currentText(); },
        [c](const QString& v) {
          // An editable box takes any text. Otherwise findText looks for an exact, case-sensitive
          // match and gives -1 when there is none, which clears the selection.
          if (c->isEditable())
            c->setEditText(v);
          else
            c->setCurrentIndex(c->findText(v));
        }));
  if (auto* s = qobject_cast<QSpinBox*>(w))
    props.push_back(IntProp(
        "Value", [s] { return s->value(); }, [s](int v) { s->setValue(v); }));
  else if (auto* d = qobject_cast<QDoubleSpinBox*>(w))
    props.push_back(FloatProp(
        "Value", "Double", [d] { return d->value(); }, [d](double v) { d->setValue(v); }));
  // A picker's date and time are set apart: each keeps the other part.
  if (auto* dt = qobject_cast<QDateTimeEdit*>(w)) {
    props.push_back(FloatProp(
        "Date", "TDate", [dt] { return DateToDays(dt->date()); }, [dt](double v) { dt->setDate(DaysToDate(v)); }));
    props.push_back(FloatProp(
        "Time", "TTime", [dt] { return TimeToFraction(dt->time()); },
        [dt](double v) { dt->setTime(FractionToTime(v)); }));
  }

  // A child's isVisible is false as long as its window is hidden, so the child is asked whether it
  // would show if its parent did. That lets its own setting be read before the form is first
  // shown; a window has no such parent to ask and reports its actual state.
  props.push_back(BoolProp(
      "Visible", [w] { return w->isWindow() ? w->isVisible() : w->isVisibleTo(w->parentWidget()); },
      [w](bool v) { w->setVisible(v); }));
  return props;
}

// The class name of the designed counterpart of a Qt class; a widget may
// name its own with the dynamic property "designClass".
std::string DesignClassOf(const QObject* o, bool labelled) {
  // Comes before every other rule, so a widget that sets this property decides its class name even
  // when it has a label attached.
  const QVariant own = o->property("designClass");
  if (own.isValid()) return S(own.toString());
  if (labelled) return "TLabeledEdit";
  static const std::pair<const char*, const char*> table[] = {
      {"QAction", "TAction"},
      {"QCheckBox", "TCheckBox"},
      {"QRadioButton", "TRadioButton"},
      {"QPushButton", "TButton"},
      {"QToolButton", "TSpeedButton"},
      {"QLabel", "TLabel"},
      {"QLineEdit", "TEdit"},
      {"QComboBox", "TComboBox"},
      {"QPlainTextEdit", "TMemo"},
      {"QTextEdit", "TMemo"},
      {"QListWidget", "TListBox"},
      {"QGroupBox", "TGroupBox"},
      {"QProgressBar", "TProgressBar"},
      {"QStackedWidget", "TNotebook"},
      {"QSpinBox", "TSpinEdit"},
      {"QFrame", "TPanel"},
      {"QDateTimeEdit", "TDateTimePicker"},
  };
  // Climbs from the object's own class to its bases and tries the whole table at each step, so the
  // nearest class wins whatever the order of the table. A QLabel is found as TLabel before its
  // base QFrame could make it TPanel, and a QDateEdit, which has no entry, is found through
  // QDateTimeEdit.
  for (const QMetaObject* m = o->metaObject(); m; m = m->superClass())
    for (const auto& [qt, design] : table)
      if (qstrcmp(m->className(), qt) == 0) return design;
  // With no match on the whole chain the Qt class name itself is returned, as for a
  // QDoubleSpinBox.
  return o->metaObject()->className();
}

// The attached label of a labelled edit.
class TQtBoundLabel : public TPersistentModel {
 public:
  explicit TQtBoundLabel(QLabel* label) : FLabel(label) {}
  std::string ClassName() const override { return "TBoundLabel"; }
  std::vector<TPropInfo> PropList() const override { return {{"Caption", tkUString, "TCaption", {}}}; }
  TPropValue GetPropValue(const std::string& name) const override {
    if (name != "Caption") throw EConvertError(Format("Unknown property: %s", name.c_str()));
    return FLabel ? S(FLabel->text()) : std::string();
  }
  void SetPropValue(const std::string& name, const TPropValue& value) override {
    if (name != "Caption") throw EConvertError(Format("Unknown property: %s", name.c_str()));
    // The value is checked even when the label is gone, so a wrong value is treated alike in both
    // cases; only the write is skipped.
    const auto v = CheckedPropValue(PropList().front(), value);
    if (FLabel) FLabel->setText(Q(std::get<std::string>(v)));
  }
  QLabel* Label() const { return FLabel; }

 private:
  // Becomes null when Qt deletes the label, after which Caption reads as empty and writes do
  // nothing.
  QPointer<QLabel> FLabel;
};

// One widget or action of a form.
class TQtComponent : public TComponentModel {
 public:
  explicit TQtComponent(QObject* object) : FObject(object) {}

  // Once the object is deleted the adapter stays callable: class and object name are empty, and
  // the property list is empty too, so looking up an ordinary property throws EConvertError.
  std::string ClassName() const override { return FObject ? DesignClassOf(FObject, FLabel != nullptr) : std::string(); }
  std::string Name() const override { return FObject ? S(FObject->objectName()) : std::string(); }
  std::vector<TPropInfo> PropList() const override {
    std::vector<TPropInfo> out;
    for (auto& p : Props()) out.push_back(p.info);
    return out;
  }
  TPropValue GetPropValue(const std::string& name) const override {
    // The pointer belongs to this adapter. It ends when SetBoundLabel takes another label or none,
    // or when the adapter itself is dropped.
    if (FLabel && name == "EditLabel") return static_cast<TPersistentModel*>(FLabel.get());
    for (auto& p : Props())
      if (p.info.Name == name) return p.get();
    throw EConvertError(Format("Unknown property: %s", name.c_str()));
  }
  void SetPropValue(const std::string& name, const TPropValue& value) override {
    if (FLabel && name == "EditLabel") {
      (void)CheckedPropValue({"EditLabel", tkClass, "TBoundLabel", {}}, value);
      return;  // the attached label is part of the edit and is not replaced
    }
    for (auto& p : Props())
      if (p.info.Name == name) return p.set(CheckedPropValue(p.info, value));
    throw EConvertError(Format("Unknown property: %s", name.c_str()));
  }
  TPersistentModel* EditLabel() const override { return FLabel.get(); }

  QObject* Object() const { return FObject; }
  void SetBoundLabel(QLabel* label) {
    if (!label) {
      // The existing label model is kept when the label is unchanged, so an EditLabel pointer
      // handed out earlier survives repeated calls of Components.
      FLabel.reset();
    } else if (!FLabel || FLabel->Label() != label) {
      FLabel = std::make_unique<TQtBoundLabel>(label);
    }
  }

 private:
  std::vector<TQtProp> Props() const {
    if (!FObject) return {};
    std::vector<TQtProp> props = PropsOf(FObject);
    if (FLabel) {
      // A labelled edit publishes its label among its own properties.
      auto at = std::find_if(props.begin(), props.end(), [](const TQtProp& p) { return p.info.Name > "EditLabel"; });
      // Listed for PropList only and therefore without accessors; GetPropValue and SetPropValue
      // answer this name before they search the list.
      props.insert(at, TQtProp{{"EditLabel", tkClass, "TBoundLabel", {}}, {}, {}});
    }
    return props;
  }

  QPointer<QObject> FObject;
  std::unique_ptr<TQtBoundLabel> FLabel;
};

// An object without a name cannot be addressed, so it is left out, as are layouts, timers and
// other objects that are neither widget nor action.
bool IsComponent(const QObject* o) {
  if (!qobject_cast<const QWidget*>(o) && !qobject_cast<const QAction*>(o)) return false;
  const QString name = o->objectName();
  // Inner parts of Qt's own widgets carry names of this form.
  return !name.isEmpty() && !name.startsWith(QLatin1String("qt_"));
}

}  // namespace

struct TQtFormModel::Impl {
  QWidget& form;
  std::string className;
  // Owns the adapters whose raw pointers Components returns, keyed by the object each one stands
  // for.
  std::map<QObject*, std::unique_ptr<TQtComponent>> adapters;
  // Number of BeginUpdate calls still open; repainting of the form is off while it is above 0.
  int updateDepth = 0;

  std::vector<TQtProp> FormProps() const {
    QWidget* w = &form;
    // Left and Top place the frame, Width and Height measure it, as the
    // layout store keeps them; ClientWidth and ClientHeight are the inside.
    // A layout is restored before the window is first shown, when the widget
    // does not know its frame yet: then the frame is the one its platform
    // window will draw, created for the purpose when a size is set, so that
    // a size read from a shown window comes back the same.
    auto frameExtra = [w](bool create) {
      if (w->isVisible()) return w->frameGeometry().size() - w->size();
      // Asking for winId forces the native window into being. Only the setters pass true, so
      // merely reading a size never creates a window.
      if (create && !w->testAttribute(Qt::WA_WState_Created)) (void)w->winId();
      const QWindow* handle = w->windowHandle();
      // Margins are taken only when the QWindow has its platform window; before that they count as
      // zero, and a read gives the inner size alone. With side margins of 8 pixels each, setting
      // Width to 816 resizes the inside to 816 - 16 = 800, and reading gives 816 again.
      const QMargins m = handle && handle->handle() ? handle->frameMargins() : QMargins();
      return QSize(m.left() + m.right(), m.top() + m.bottom());
    };
    std::vector<TQtProp> props;
    props.push_back(IntProp(
        "Left", [w] { return w->x(); }, [w](int v) { w->move(v, w->y()); }));
    props.push_back(IntProp(
        "Top", [w] { return w->y(); }, [w](int v) { w->move(w->x(), v); }));
    props.push_back(IntProp(
        "Width", [w, frameExtra] { return w->width() + frameExtra(false).width(); },
        [w, frameExtra](int v) { w->resize(v - frameExtra(true).width(), w->height()); }));
    props.push_back(IntProp(
        "Height", [w, frameExtra] { return w->height() + frameExtra(false).height(); },
        [w, frameExtra](int v) { w->resize(w->width(), v - frameExtra(true).height()); }));
    props.push_back(StrProp(
        "Caption", "TCaption", [w] { return w->windowTitle(); }, [w](const QString& v) { w->setWindowTitle(v); }));
    props.push_back(IntProp(
        "ClientHeight", [w] { return w->height(); }, [w](int v) { w->resize(w->width(), v); }));
    props.push_back(IntProp(
        "ClientWidth", [w] { return w->width(); }, [w](int v) { w->resize(v, w->height()); }));
    props.push_back(BoolProp(
        "Enabled", [w] { return w->isEnabled(); }, [w](bool v) { w->setEnabled(v); }));
    props.push_back(StrProp(
        "Hint", "string", [w] { return w->toolTip(); }, [w](const QString& v) { w->setToolTip(v); }));
    props.push_back(BoolProp(
        "Visible", [w] { return w->isVisible(); }, [w](bool v) { w->setVisible(v); }));
    // The positions matter: the getter picks its text by index 0, 1 or 2. The list is static
    // because the accessors use it after this function has returned.
    static const std::vector<std::string> states{"wsNormal", "wsMinimized", "wsMaximized"};
    props.push_back({EnumProp("WindowState", "TWindowState", states),
                     [w] {
                       const Qt::WindowStates s = w->windowState();
                       // Both flags can be set at once, when a maximised window is minimised;
                       // minimised then wins.
                       return TPropValue(states[s & Qt::WindowMinimized ? 1 : s & Qt::WindowMaximized ? 2 : 0]);
                     },
                     [w](const TPropValue& v) {
                       const std::string& s = std::get<std::string>(v);
                       // Clears just these two flags and keeps the others, such as full screen.
                       // For wsNormal nothing is added afterwards, so clearing them is the whole
                       // change.
                       Qt::WindowStates st = w->windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized);
                       if (s == "wsMinimized") st |= Qt::WindowMinimized;
                       if (s == "wsMaximized") st |= Qt::WindowMaximized;
                       w->setWindowState(st);
                     }});
    return props;
  }
};

TQtFormModel::TQtFormModel(QWidget& form, std::string className)
    : FImpl(std::make_unique<Impl>(Impl{form, std::move(className), {}, 0})) {
  // Registered last, once FImpl is filled, because the model's methods all read through it.
  Screen().AddForm(this);
}

TQtFormModel::~TQtFormModel() {
  // A model destroyed between BeginUpdate and EndUpdate would otherwise leave the form without
  // repainting, with nobody left to turn it on again.
  if (FImpl->updateDepth > 0) FImpl->form.setUpdatesEnabled(true);
}

std::string TQtFormModel::ClassName() const { return FImpl->className; }
std::string TQtFormModel::Name() const { return S(FImpl->form.objectName()); }

std::vector<TPropInfo> TQtFormModel::PropList() const {
  std::vector<TPropInfo> out;
  for (auto& p : FImpl->FormProps()) out.push_back(p.info);
  return out;
}

TPropValue TQtFormModel::GetPropValue(const std::string& name) const {
  for (auto& p : FImpl->FormProps())
    if (p.info.Name == name) return p.get();
  throw EConvertError(Format("Unknown property: %s", name.c_str()));
}

void TQtFormModel::SetPropValue(const std::string& name, const TPropValue& value) {
  // The whole list is built for each access and searched by exact name; the first match sets the
  // value and returns, so the throw below is reached only for an unknown name.
  for (auto& p : FImpl->FormProps())
    if (p.info.Name == name) return p.set(CheckedPropValue(p.info, value));
  throw EConvertError(Format("Unknown property: %s", name.c_str()));
}

std::vector<TComponentModel*> TQtFormModel::Components() const {
  // findChildren walks the object tree depth first, each parent's children
  // in the order they were added: the order in which a form builds itself.
  const QList<QObject*> all = FImpl->form.findChildren<QObject*>();
  // Filled in a pass of its own, because a label may come before or after its edit in the tree.
  // emplace keeps the first label of an edit; a second label with the same buddy is not bound and
  // is listed as a component of its own.
  std::map<const QWidget*, QLabel*> boundLabels;  // edit -> its label
  for (QObject* o : all)
    if (auto* l = qobject_cast<QLabel*>(o); l && l->buddy() && IsComponent(l->buddy()))
      boundLabels.emplace(l->buddy(), l);

  std::map<QObject*, std::unique_ptr<TQtComponent>> kept;
  std::vector<TComponentModel*> out;
  for (QObject* o : all) {
    if (!IsComponent(o)) continue;
    // A label that belongs to an edit is reached through that edit.
    if (auto* l = qobject_cast<QLabel*>(o);
        l && l->buddy() && boundLabels.count(l->buddy()) && boundLabels[l->buddy()] == l)
      continue;
    // Takes the existing adapter out of the old map, if there is one, so the object keeps the same
    // adapter address from call to call. What remains in the old map belongs to objects no longer
    // found and is destroyed when the map is replaced.
    auto node = FImpl->adapters.extract(o);
    std::unique_ptr<TQtComponent> adapter = node ? std::move(node.mapped()) : std::make_unique<TQtComponent>(o);
    auto* w = qobject_cast<QWidget*>(o);
    auto bound = w ? boundLabels.find(w) : boundLabels.end();
    // Set at every call, also to null, so an edit whose label was removed or given another buddy
    // stops being a labelled edit.
    adapter->SetBoundLabel(bound != boundLabels.end() ? bound->second : nullptr);
    out.push_back(adapter.get());
    // Moves ownership only, not the adapter, so the pointer just added to the result stays valid.
    // The move has to come after get, which would return null on the emptied pointer.
    kept.emplace(o, std::move(adapter));
  }
  // Adapters of objects that left the form go; earlier results stay valid
  // for the objects that are still there.
  FImpl->adapters = std::move(kept);
  return out;
}

void TQtFormModel::BeginUpdate() {
  // Only the outermost call switches repainting off; nested calls just count. After two
  // BeginUpdate calls the first EndUpdate goes from 2 to 1 and changes nothing, and the second
  // reaches 0 and repaints.
  if (FImpl->updateDepth++ == 0) FImpl->form.setUpdatesEnabled(false);
}

void TQtFormModel::EndUpdate() {
  // An EndUpdate without a matching BeginUpdate is ignored, so the count never drops below 0 and
  // the next BeginUpdate still takes effect.
  if (FImpl->updateDepth > 0 && --FImpl->updateDepth == 0) FImpl->form.setUpdatesEnabled(true);
}

QWidget& TQtFormModel::Form() const { return FImpl->form; }
