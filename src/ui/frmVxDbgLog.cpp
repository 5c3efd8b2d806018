#include "ui/frmVxDbgLog.h"

#include <QAction>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDialog>
#include <QMenu>
#include <QPlainTextEdit>
#include <QShowEvent>
#include <QTextBlock>
#include <QVBoxLayout>

#include "base/IniFiles.h"
#include "base/SysUtils.h"
#include "platform/Files.h"
#include "platform/LocalTime.h"
#include "platform/Paths.h"
#include "platform/Status.h"
#include "platform/SystemInfo.h"
#include "support/uMultipleLanguages.h"
#include "ui/CustomDialogs.h"
#include "ui/QtGlue.h"
#include "ui/QtPropertyModel.h"

namespace {

QString U(const char* s) { return QString::fromUtf8(s); }

// The design's font: Tahoma, 12 pixels high.
constexpr int DesignedFontPixels = 12;
// Character set of a font that takes the system's default one.
constexpr int32_t DefaultCharSet = 1;
// The system colour of window texts, a memo font's colour by default.
constexpr int32_t clWindowText = static_cast<int32_t>(0xFF000008u);

enum TFontStyleBit : int32_t { fsBold = 1, fsItalic = 2, fsUnderline = 4, fsStrikeOut = 8 };

int32_t StyleBits(const QFont& f) {
  return (f.bold() ? fsBold : 0) | (f.italic() ? fsItalic : 0) | (f.underline() ? fsUnderline : 0) |
         (f.strikeOut() ? fsStrikeOut : 0);
}

// A font sized in pixels (as designed) reads in points at 96 pixels per inch.
int32_t PointSize(const QFont& f) {
  if (f.pointSize() > 0) return f.pointSize();
  return MulDiv(f.pixelSize(), 72, 96);
}

// A menu item that runs `action`: it shows the action's caption, check mark,
// enabled state and visibility, now and whenever they change.
QAction* MenuItem(QMenu* menu, const char* name, QAction* action) {
  auto* item = Named(new QAction(menu), name);
  item->setProperty("designClass", QStringLiteral("TMenuItem"));
  auto sync = [item, action] {
    item->setText(action->text());
    item->setCheckable(action->isCheckable());
    item->setChecked(action->isChecked());
    item->setEnabled(action->isEnabled());
    item->setVisible(action->isVisible());
  };
  sync();
  QObject::connect(action, &QAction::changed, item, sync);
  // Qt has toggled the item's own mark already; the action's state decides.
  QObject::connect(item, &QAction::triggered, action, [action, sync] {
    action->trigger();
    sync();
  });
  menu->addAction(item);
  return item;
}

QString QtFilter(const QString& designed) {
  // "description|pattern|..." -> "description (pattern);;...", where "*.*"
  // means every file, also one without a dot in its name.
  const QStringList parts = designed.split(QLatin1Char('|'));
  QStringList filters;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QString pattern = parts[i + 1];
    if (pattern == QLatin1String("*.*")) pattern = QStringLiteral("*");
    filters << parts[i] + QStringLiteral(" (") + pattern + QLatin1Char(')');
  }
  return filters.join(QStringLiteral(";;"));
}

std::optional<QString> PlatformSaveFile(QWidget& owner, const TSaveDialogRequest& request) {
  QFileDialog dialog(&owner);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  // An existing file is replaced without a question.
  dialog.setOption(QFileDialog::DontConfirmOverwrite);
  dialog.setNameFilter(QtFilter(request.Filter));
  dialog.selectFile(request.FileName);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().front();
}

std::optional<QFont> PlatformChooseFont(QWidget& owner, const QFont& current) {
  bool ok = false;
  const QFont font = QFontDialog::getFont(&ok, current, &owner);
  if (!ok) return std::nullopt;
  return font;
}

}  // namespace

TVxDbgLogDialogs PlatformLogDialogs() { return {PlatformSaveFile, PlatformChooseFont}; }

std::string LogFileNameFor(const std::string& computerName, const platform::LocalTime& t) {
  return Format("%s-%04d-%02d-%02d %02d%02d%02d", computerName.c_str(), t.year, t.month, t.day, t.hour, t.minute,
                t.second);
}

QString WithDefaultExt(const QString& fileName, const QString& defaultExt) {
  if (defaultExt.isEmpty() || QFileInfo(fileName).fileName().contains(QLatin1Char('.'))) return fileName;
  return fileName + QLatin1Char('.') + defaultExt;
}

std::string LogFileText(const QPlainTextEdit& memo) {
  std::string text;
  const QTextDocument* doc = memo.document();
  // An empty memo has one empty block and no lines.
  if (doc->isEmpty()) return text;
  for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) text += b.text().toStdString() + "\r\n";
  return text;
}

TVxDbgLogForm::TVxDbgLogForm(TFormLayoutHooks layout, TVxDbgLogDialogs dialogs)
    : QWidget(nullptr, Qt::Tool),
      FLayout(std::move(layout)),
      FDialogs(std::move(dialogs)),
      FFontCharSet(DefaultCharSet),
      FFontColor(clWindowText) {
  setObjectName(QStringLiteral("VxDbgLogForm"));
  setWindowTitle(U("运行日志"));
  setGeometry(0, 0, 620, 330);
  setFont(DesignFont(DesignedFontPixels));

  mmoLog = Named(new QPlainTextEdit(this), "mmoLog");
  mmoLog->setReadOnly(true);
  mmoLog->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  mmoLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  mmoLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* fill = new QVBoxLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
  fill->addWidget(mmoLog);

  actlst1 = Named(new QObject(this), "actlst1");
  auto action = [this](const char* name, const char* caption, bool checkable, void (TVxDbgLogForm::*handler)()) {
    auto* a = Named(new QAction(U(caption), actlst1), name);
    a->setCheckable(checkable);
    a->setChecked(checkable);
    connect(a, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
    return a;
  };
  actAutoScroll = action("actAutoScroll", "自动滚屏", true, &TVxDbgLogForm::actAutoScrollExecute);
  actClear = action("actClear", "清空日志", false, &TVxDbgLogForm::actClearExecute);
  actSaveToFile = action("actSaveToFile", "保存日志", false, &TVxDbgLogForm::actSaveToFileExecute);
  actSetFont = action("actSetFont", "字体设置", false, &TVxDbgLogForm::actSetFontExecute);
  actOnTop = action("actOnTop", "置顶显示", true, &TVxDbgLogForm::actOnTopExecute);

  pm1 = Named(new QMenu(this), "pm1");
  N6 = MenuItem(pm1, "N6", actOnTop);
  N3 = MenuItem(pm1, "N3", actSetFont);
  N4 = Named(pm1->addSeparator(), "N4");
  N4->setProperty("designClass", QStringLiteral("TMenuItem"));
  N1 = MenuItem(pm1, "N1", actClear);
  N5 = MenuItem(pm1, "N5", actSaveToFile);
  mmoLog->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(mmoLog, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { pm1->popup(mmoLog->viewport()->mapToGlobal(at)); });

  // The native window exists before the layout is restored, so that the
  // frame's size is known where the platform tells it before a first show.
  create();
  FModel = std::make_unique<TQtFormModel>(*this, "TVxDbgLogForm");
  FLines.OnChange = [this] { MirrorLines(); };
  // The lines logged before the window existed (the run's first line among
  // them) move into it.
  FLines.TakeOver(DbgLineStore());
  FRegistration = std::make_unique<TDbgLineStoreRegistration>(FLines);
  FormCreate();
}

TVxDbgLogForm::~TVxDbgLogForm() {
  // Settings are stored when the window is closed, never here.
  FRegistration.reset();
  FLines.OnChange = nullptr;
}

void TVxDbgLogForm::FormCreate() {
  // A layout that cannot be restored leaves the designed one; the window
  // must exist whatever the store holds, or the log would have no window.
  try {
    if (FLayout.Load) FLayout.Load(*FModel);
  } catch (const std::exception& e) {
    DebugLog(Format("日志窗口布局无法恢复：%s", e.what()));
  }
  FIniFile = std::make_unique<TIniFile>(platform::ApplicationDir() + "VxDbgLog.ini");
  LoadConfig();
  // Without a usable language the designed texts stay.
  try {
    (void)MultipleLanguages().TranslateForm(*FModel);
  } catch (const std::exception& e) {
    DebugLog(Format("日志窗口无法翻译：%s", e.what()));
  }
}

void TVxDbgLogForm::LoadConfig() {
  LoadFontConfig();
  FConfig.AutoScroll = FIniFile->ReadBool("Normal", "AutoScroll", true);
  FConfig.OnTop = FIniFile->ReadBool("Normal", "OnTop", true);
  actAutoScroll->setChecked(FConfig.AutoScroll);
  actOnTop->setChecked(FConfig.OnTop);
  // The hidden window takes its band now, so showing it needs no change of
  // its flags (a change of flags while the window shows hides it again).
  setWindowFlag(Qt::WindowStaysOnTopHint, FConfig.OnTop);
}

void TVxDbgLogForm::SaveConfig() {
  SaveFontConfig();
  FIniFile->WriteBool("Normal", "AutoScroll", FConfig.AutoScroll);
  FIniFile->WriteBool("Normal", "OnTop", FConfig.OnTop);
}

// The key names end with a blank, as other programs that share the file
// spell them; names match trimmed, so they read and write the same keys.
void TVxDbgLogForm::LoadFontConfig() {
  QFont f = mmoLog->font();
  f.setFamily(QString::fromStdString(FIniFile->ReadString("Font", "Name ", f.family().toStdString())));
  mmoLog->setFont(f);
  FFontCharSet = FIniFile->ReadInteger("Font", "CharSet ", FFontCharSet);
  ApplyFontColor(FIniFile->ReadInteger("Font", "Color ", FFontColor));
  f = mmoLog->font();
  const int32_t size = FIniFile->ReadInteger("Font", "Size ", PointSize(f));
  // An unchanged size keeps a font sized in pixels as it is.
  if (size > 0 && size != PointSize(f)) f.setPointSize(size);
  mmoLog->setFont(f);
  const int32_t style = FIniFile->ReadInteger("Font", "Style ", StyleBits(f));
  f.setBold(style & fsBold);
  f.setItalic(style & fsItalic);
  f.setUnderline(style & fsUnderline);
  f.setStrikeOut(style & fsStrikeOut);
  mmoLog->setFont(f);
}

void TVxDbgLogForm::SaveFontConfig() {
  const QFont f = mmoLog->font();
  FIniFile->WriteString("Font", "Name ", f.family().toStdString());
  FIniFile->WriteInteger("Font", "CharSet ", FFontCharSet);
  FIniFile->WriteInteger("Font", "Color ", FFontColor);
  FIniFile->WriteInteger("Font", "Size ", PointSize(f));
  FIniFile->WriteInteger("Font", "Style ", StyleBits(f));
}

void TVxDbgLogForm::ApplyFontColor(int32_t color) {
  FFontColor = color;
  QPalette p = mmoLog->palette();
  // A system colour (negative) is the palette's own text colour; any other
  // number holds red, green and blue in its low three bytes.
  const QColor text = color < 0 ? palette().color(QPalette::Text) : DesignColor(static_cast<uint32_t>(color));
  p.setColor(QPalette::Text, text);
  mmoLog->setPalette(p);
}

void TVxDbgLogForm::MirrorLines() {
  const TStringList& lines = FLines.Lines();
  if (lines.size() < FShownLines) {  // the store was cleared since the last change
    mmoLog->clear();
    FShownLines = 0;
  }
  for (; FShownLines < lines.size(); ++FShownLines) mmoLog->appendPlainText(QString::fromStdString(lines[FShownLines]));
  // The caret follows the newest line, which scrolls it into view.
  mmoLog->moveCursor(QTextCursor::End);
}

void TVxDbgLogForm::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (!e->spontaneous() && !FChangingBand) FormShow();
}

void TVxDbgLogForm::closeEvent(QCloseEvent* e) {
  // The window is hidden, not destroyed; a store that cannot be written is
  // reported and the window hides all the same.
  try {
    FormClose();
  } catch (const std::exception& error) {
    MsgError(error.what());
  }
  e->accept();
}

void TVxDbgLogForm::FormShow() { SetWindowTopMost(FConfig.OnTop); }

void TVxDbgLogForm::FormClose() {
  if (FLayout.Save) FLayout.Save(*FModel);
  SaveConfig();
}

void TVxDbgLogForm::SetWindowTopMost(bool on) {
  // Qt hides a window whose flags change; it shows again where it was.
  FChangingBand = true;
  if (on != windowFlags().testFlag(Qt::WindowStaysOnTopHint)) setWindowFlag(Qt::WindowStaysOnTopHint, on);
  if (!isVisible()) show();
  FChangingBand = false;
}

void TVxDbgLogForm::actAutoScrollExecute() { FConfig.AutoScroll = actAutoScroll->isChecked(); }

void TVxDbgLogForm::actClearExecute() { FLines.Clear(); }

void TVxDbgLogForm::actSetFontExecute() {
  if (!FDialogs.ChooseFont) return;
  if (const std::optional<QFont> font = FDialogs.ChooseFont(*this, mmoLog->font())) mmoLog->setFont(*font);
}

void TVxDbgLogForm::actOnTopExecute() {
  FConfig.OnTop = actOnTop->isChecked();
  SetWindowTopMost(FConfig.OnTop);
}

void TVxDbgLogForm::actSaveToFileExecute() {
  // Out of the topmost band while the dialog is open, so that it is not
  // hidden behind the window.
  SetWindowTopMost(false);
  QString failure;
  try {
    const platform::LocalTime now = platform::LocalTimeNow();
    const TSaveDialogRequest request{QString::fromStdString(LogFileNameFor(platform::ComputerName(), now)),
                                     U(SaveFilter), QStringLiteral("log")};
    const std::optional<QString> chosen = FDialogs.SaveFile ? FDialogs.SaveFile(*this, request) : std::nullopt;
    if (chosen && !chosen->isEmpty()) {
      const std::string path = WithDefaultExt(*chosen, request.DefaultExt).toStdString();
      if (const platform::Status written = platform::WriteFileAtomic(path, LogFileText(*mmoLog)); !written)
        failure = QString::fromStdString(written.Message());
    }
  } catch (const std::exception& e) {
    failure = QString::fromStdString(e.what());
  }
  SetWindowTopMost(FConfig.OnTop);
  if (!failure.isEmpty()) MsgError(failure.toStdString());
}
