/*
 * Sets up a dialog in two stages and keeps edit labels aligned. The constructor creates the
 * property model before any derived control exists; FormCreate later translates through that
 * model, and the first show picks the position. TLabeledEdit recomputes its label's place on every
 * move and show.
 */
#include "ui/frmBaseForm.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

#include "support/uMultipleLanguages.h"
#include "ui/QtGlue.h"
#include "ui/QtPropertyModel.h"

namespace {

// The dialogs' font: 8 points at the screen's 96 dots per inch.
constexpr int DialogFontPixels = 11;
// The design's font before the dialog is created.
constexpr int DesignedFontPixels = 12;

}  // namespace

TBaseForm::TBaseForm(QWidget* owner, std::string className)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setObjectName(QStringLiteral("BaseForm"));
  setWindowTitle(QStringLiteral("BaseForm"));
  resize(524, 324);
  setAutoFillBackground(true);  // the button face of the palette's window colour
  setFont(DesignFont(DesignedFontPixels));
  FModel = std::make_unique<TQtFormModel>(*this, std::move(className));
}

// Defined here because destroying FModel needs the complete TQtFormModel, which the header only
// forward-declares.
TBaseForm::~TBaseForm() = default;

void TBaseForm::FormCreate() {
  setFont(DesignFont(DialogFontPixels));
  (void)MultipleLanguages().TranslateForm(*FModel);
}

// QDialog's own reject would return 0, which is not mrCancel (2).
void TBaseForm::reject() { done(mrCancel); }

void TBaseForm::showEvent(QShowEvent* e) {
  // Only the first show places the dialog, so a later one keeps where the user moved it.
  if (!FPlaced) {
    FPlaced = true;
    const QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
    QRect area;
    if (owner && owner->isVisible())
      area = owner->frameGeometry();
    else if (const QScreen* screen = QGuiApplication::primaryScreen())
      area = screen->availableGeometry();
    if (area.isValid()) {
      const QSize outer = frameGeometry().size();
      move(area.center().x() - outer.width() / 2, area.center().y() - outer.height() / 2);
    }
  }
  QDialog::showEvent(e);
}

TLabeledEdit::TLabeledEdit(QWidget* parent, TLabelPosition position)
    : QLineEdit(parent), FLabel(new QLabel(parent)), FPosition(position) {
  FLabel->setBuddy(this);
}

// The label is the edit's sibling, so both use the parent's coordinates: above an edit at y 43, a
// 13-pixel label goes to 43 - 13 - 3 = 27.
void TLabeledEdit::PlaceLabel() {
  FLabel->adjustSize();
  const QSize size = FLabel->size();
  if (FPosition == lpAbove)
    FLabel->move(x(), y() - size.height() - LabelSpacing);
  else
    FLabel->move(x() - size.width() - LabelSpacing, y() + (height() - size.height()) / 2);
}

void TLabeledEdit::moveEvent(QMoveEvent* e) {
  QLineEdit::moveEvent(e);
  PlaceLabel();
}

void TLabeledEdit::showEvent(QShowEvent* e) {
  QLineEdit::showEvent(e);
  PlaceLabel();  // a translation may have changed the caption
}
