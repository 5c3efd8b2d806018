// Whether the texts of a window fit their controls, measured with each
// control's own font as the window system renders it: a label's text
// against the label (the height its wrapped lines need, for a label that
// wraps), a button's or check box's caption and icon against the room its
// style leaves for them, every item of a drop-down list against its field.
// A text must also stay inside the controls that hold it (a parent clips
// it) and off its neighbours (a label that grew over an edit).
//
//   for (const char* language : {"ChineseGB", "ChineseBig5", "English"}) {
//     ... build and show the window in that language ...
//     textfit::ExpectTextsFit(window, language);
//   }
//
// Only controls visible within `window` are looked at, so a page of a
// stacked widget is checked while it shows. Measures are meaningful on a
// real display (xcb): the offscreen platform has no window system's fonts.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QTextDocument>
#include <QWidget>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace textfit {

struct TMisfit {
  QString Control;  // object names from the window down ("pnlTop/chkAuth")
  QString Text;
  QString Problem;  // what does not fit, in words with the pixels
};

namespace detail {

// Pixels between a push button's icon and its caption (QPushButton's own).
constexpr int IconTextSpacing = 4;

inline QString NameOf(const QWidget& w) {
  return w.objectName().isEmpty() ? QString::fromLatin1(w.metaObject()->className()) : w.objectName();
}

inline QString PathOf(const QWidget& window, const QWidget& w) {
  QString path = NameOf(w);
  for (const QWidget* p = w.parentWidget(); p && p != &window; p = p->parentWidget()) path = NameOf(*p) + u'/' + path;
  return path;
}

// `r` of `w` in the coordinates of `window`.
inline QRect InWindow(const QWidget& window, const QWidget& w, const QRect& r) {
  return QRect(w.mapTo(&window, r.topLeft()), r.size());
}

// The part of `w` that its parents leave visible, in window coordinates.
inline QRect VisibleRect(const QWidget& window, const QWidget& w) {
  QRect visible = InWindow(window, w, w.rect());
  for (const QWidget* p = w.parentWidget(); p; p = p->parentWidget()) {
    visible &= InWindow(window, *p, p->rect());
    if (p == &window) break;
  }
  return visible;
}

// The rectangle that `size` takes when aligned in `area` as `alignment` says.
inline QRect Aligned(const QRect& area, QSize size, Qt::Alignment alignment) {
  return QStyle::alignedRect(Qt::LeftToRight, alignment, size, area);
}

inline bool ShowsMnemonic(const QLabel& l) { return l.buddy() != nullptr; }

// Where a text is drawn in a control and the room the control gives it,
// both in the control's coordinates.
struct TTextPlace {
  QString Text;
  QRect Drawn;  // the text (and a button's icon) as drawn
  QRect Room;   // where the control draws it
  bool Wraps = false;
};

inline std::optional<TTextPlace> LabelPlace(const QLabel& l) {
  if (l.text().isEmpty() || !l.pixmap().isNull()) return std::nullopt;
  QRect room = l.contentsRect().adjusted(l.margin(), l.margin(), -l.margin(), -l.margin());
  if (l.indent() > 0) {
    if (l.alignment() & Qt::AlignLeft) room.setLeft(room.left() + l.indent());
    if (l.alignment() & Qt::AlignRight) room.setRight(room.right() - l.indent());
  }
  const bool rich = l.textFormat() == Qt::RichText || (l.textFormat() == Qt::AutoText && Qt::mightBeRichText(l.text()));
  QSize needed;
  if (rich) {
    QTextDocument doc;
    doc.setDefaultFont(l.font());
    doc.setDocumentMargin(0);
    doc.setHtml(l.text());
    if (l.wordWrap()) doc.setTextWidth(room.width());
    needed = QSize(static_cast<int>(std::ceil(l.wordWrap() ? doc.size().width() : doc.idealWidth())),
                   static_cast<int>(std::ceil(doc.size().height())));
  } else {
    // Measured from the top: a vertical centring in no height rounds a
    // pixel up.
    int flags = static_cast<int>(l.alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignTop;
    if (l.wordWrap()) flags |= Qt::TextWordWrap;
    flags |= ShowsMnemonic(l) ? Qt::TextShowMnemonic : 0;
    needed = l.fontMetrics().boundingRect(QRect(0, 0, room.width(), 0), flags, l.text()).size();
  }
  return TTextPlace{l.text(), Aligned(room, needed, l.alignment()), room, l.wordWrap()};
}

inline int CaptionWidth(const QWidget& w, const QString& text) {
  return w.fontMetrics().boundingRect(QRect(), Qt::TextSingleLine | Qt::TextShowMnemonic, text).width();
}

inline std::optional<TTextPlace> ButtonPlace(const QAbstractButton& b) {
  if (b.text().isEmpty()) return std::nullopt;
  QStyleOptionButton opt;
  opt.initFrom(&b);
  opt.text = b.text();
  opt.icon = b.icon();
  opt.iconSize = b.iconSize();
  QStyle::SubElement contents = QStyle::SE_PushButtonContents;
  int iconWidth = 0;
  Qt::Alignment alignment = Qt::AlignCenter;
  if (const auto* push = qobject_cast<const QPushButton*>(&b)) {
    if (push->isDefault()) opt.features |= QStyleOptionButton::DefaultButton;
    if (push->autoDefault()) opt.features |= QStyleOptionButton::AutoDefaultButton;
    if (push->isFlat()) opt.features |= QStyleOptionButton::Flat;
    if (!b.icon().isNull()) iconWidth = b.iconSize().width() + IconTextSpacing;
  } else if (qobject_cast<const QCheckBox*>(&b) || qobject_cast<const QRadioButton*>(&b)) {
    contents = qobject_cast<const QCheckBox*>(&b) ? QStyle::SE_CheckBoxContents : QStyle::SE_RadioButtonContents;
    if (!b.icon().isNull()) iconWidth = b.iconSize().width() + IconTextSpacing;
    alignment = Qt::AlignLeft | Qt::AlignVCenter;
  } else {
    return std::nullopt;  // tool buttons and others size themselves
  }
  const QRect room = b.style()->subElementRect(contents, &opt, &b);
  const QSize needed(CaptionWidth(b, b.text()) + iconWidth, b.fontMetrics().height());
  return TTextPlace{b.text(), Aligned(room, needed, alignment), room, false};
}

// The widest item of a drop-down list against its field.
inline std::optional<TTextPlace> ComboPlace(const QComboBox& c) {
  if (c.count() == 0 || c.isEditable()) return std::nullopt;
  QStyleOptionComboBox opt;
  opt.initFrom(&c);
  opt.editable = false;
  opt.frame = c.hasFrame();
  const QRect room = c.style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, &c);
  QString widest;
  int widestWidth = -1;
  for (int i = 0; i < c.count(); ++i) {
    const int width = CaptionWidth(c, c.itemText(i)) + (c.itemIcon(i).isNull() ? 0 : c.iconSize().width() + 4);
    if (width > widestWidth) {
      widestWidth = width;
      widest = c.itemText(i);
    }
  }
  return TTextPlace{widest,
                    Aligned(room, QSize(widestWidth, c.fontMetrics().height()), Qt::AlignLeft | Qt::AlignVCenter), room,
                    false};
}

inline std::optional<TTextPlace> PlaceOf(const QWidget& w) {
  if (const auto* l = qobject_cast<const QLabel*>(&w)) return LabelPlace(*l);
  if (const auto* b = qobject_cast<const QAbstractButton*>(&w)) return ButtonPlace(*b);
  if (const auto* c = qobject_cast<const QComboBox*>(&w)) return ComboPlace(*c);
  return std::nullopt;
}

// A control a text must not be drawn over: its drawn text for one that has
// a text, its whole face for an input or a list.
inline std::optional<QRect> Obstacle(const QWidget& window, const QWidget& w) {
  if (const std::optional<TTextPlace> place = PlaceOf(w)) return InWindow(window, w, place->Drawn & w.rect());
  if (qobject_cast<const QAbstractButton*>(&w) || qobject_cast<const QLineEdit*>(&w) ||
      qobject_cast<const QComboBox*>(&w) || qobject_cast<const QAbstractSpinBox*>(&w) ||
      qobject_cast<const QAbstractScrollArea*>(&w) || qobject_cast<const QProgressBar*>(&w))
    return InWindow(window, w, w.rect());
  return std::nullopt;
}

inline QString Px(int n) { return QString::number(n) + QStringLiteral(" px"); }

}  // namespace detail

// Every text of `window` that does not fit, in the order of the window's
// children.
inline std::vector<TMisfit> Misfits(const QWidget& window) {
  using namespace detail;
  std::vector<TMisfit> misfits;
  const QList<QWidget*> all = window.findChildren<QWidget*>();
  std::vector<const QWidget*> shown;
  for (const QWidget* w : all)
    if (w->isVisibleTo(&window) && !w->isWindow()) shown.push_back(w);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const QWidget* w = shown[i];
    const std::optional<TTextPlace> place = PlaceOf(*w);
    if (!place) continue;
    const auto misfit = [&](const QString& problem) { misfits.push_back({PathOf(window, *w), place->Text, problem}); };
    const QSize needed = place->Drawn.size(), room = place->Room.size();
    if (needed.width() > room.width())
      misfit(QStringLiteral("needs %1 wide, has %2").arg(Px(needed.width()), Px(room.width())));
    if (needed.height() > room.height())
      misfit(QStringLiteral("needs %1 high, has %2").arg(Px(needed.height()), Px(room.height())));
    // What the control can show of its text, parents' edges included.
    const QRect drawn = InWindow(window, *w, place->Drawn & place->Room);
    const QRect visible = VisibleRect(window, *w);
    if (!drawn.isEmpty() && !visible.contains(drawn))
      misfit(QStringLiteral("cut off by %1 (text at %2,%3 %4x%5)")
                 .arg(w->parentWidget() ? PathOf(window, *w->parentWidget()) : QStringLiteral("the window"))
                 .arg(drawn.x())
                 .arg(drawn.y())
                 .arg(drawn.width())
                 .arg(drawn.height()));
    for (std::size_t j = 0; j < shown.size(); ++j) {
      const QWidget* other = shown[j];
      if (other == w || other->isAncestorOf(w) || w->isAncestorOf(other)) continue;
      const std::optional<QRect> obstacle = Obstacle(window, *other);
      // Each pair of texts is reported once.
      if (!obstacle || (j < i && PlaceOf(*other))) continue;
      if (drawn.intersects(*obstacle)) misfit(QStringLiteral("runs into %1").arg(PathOf(window, *other)));
    }
  }
  return misfits;
}

// The misfits as lines naming the window, the control and the language.
inline std::string Describe(const QWidget& window, const std::string& language, const std::vector<TMisfit>& misfits) {
  std::string text;
  const QString windowName =
      window.objectName().isEmpty() ? QString::fromLatin1(window.metaObject()->className()) : window.objectName();
  for (const TMisfit& m : misfits)
    text += windowName.toStdString() + " / " + m.Control.toStdString() + " [" + language + "]: \"" +
            m.Text.toStdString() + "\" " + m.Problem.toStdString() + "\n";
  return text;
}

// A test failure for each text of `window` that does not fit.
inline void ExpectTextsFit(const QWidget& window, const std::string& language) {
  const std::vector<TMisfit> misfits = Misfits(window);
  EXPECT_TRUE(misfits.empty()) << Describe(window, language, misfits);
}

}  // namespace textfit
