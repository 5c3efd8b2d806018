// The base of the program's dialogs: their font, their translation from the
// language file's section named after the dialog's class, and their place
// at the centre of the owner.
#pragma once

#include <QDialog>
#include <QLineEdit>

#include <memory>
#include <string>

class QLabel;
class TQtFormModel;

class TBaseForm : public QDialog {
  Q_OBJECT
 public:
  // Modal results of the dialogs.
  static constexpr int mrOk = 1;
  static constexpr int mrCancel = 2;

  // `className` names the dialog's section in the language files. A derived
  // dialog builds its controls and then calls FormCreate.
  explicit TBaseForm(QWidget* owner, std::string className = "TBaseForm");
  ~TBaseForm() override;

  // The dialog's published properties, registered with the screen list for
  // the dialog's life.
  [[nodiscard]] TQtFormModel& FormModel() const { return *FModel; }

  // Closing from the title bar ends the dialog as Cancel does.
  void reject() override;

 protected:
  // Sets the dialogs' font and translates the dialog.
  void FormCreate();
  void showEvent(QShowEvent* e) override;

 private:
  std::unique_ptr<TQtFormModel> FModel;
  bool FPlaced = false;
};

// An edit with its attached label, above it or to its left, kept in place
// beside the edit whatever its caption.
class TLabeledEdit : public QLineEdit {
  Q_OBJECT
 public:
  enum TLabelPosition { lpAbove, lpLeft };
  TLabeledEdit(QWidget* parent, TLabelPosition position);

  [[nodiscard]] QLabel& EditLabel() const { return *FLabel; }
  // Sizes the label to its caption and puts it beside the edit.
  void PlaceLabel();

  static constexpr int LabelSpacing = 3;

 protected:
  void moveEvent(QMoveEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  QLabel* FLabel;
  TLabelPosition FPosition;
};
