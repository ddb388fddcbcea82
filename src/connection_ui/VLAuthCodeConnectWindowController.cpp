/*
 * Takes an eight-digit code, turns it into a salted proof and passes control to whoever set
 * blockStartConnecting. Typing runs through verifyCodeChange, which keeps the field to digits and
 * switches the button; the button and the Return key both end in startConnect. That derives a key
 * from the code and salt, signs the backend's constant with it, stores salt, result and computer
 * name in the backend, and only then calls the block. A failure notification comes back through
 * the main queue to showUSBConnectView, which sets verifyCodeCheckFailure_ and presents the USB
 * page. The helpers at the end build the computer name from the account and firmware files.
 */
#include "connection_ui/VLAuthCodeConnectWindowController.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <unistd.h>

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScreen>
#include <QVBoxLayout>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "Utils/VLLog.h"
#include "app/VLBaseViews.h"
#include "app/VLLocalized.h"
#include "app/platform_qt/modal_session.h"
#include "app/VLTextFields.h"
#include "connection_ui/VLConnectPages.h"
#include "connection_ui/VLConnectionArt.h"
#include "connection_ui/VLConnectionBackend.h"
#include "connection_ui/VLConnectionUi.h"
#include "protocol/ProtocolNotifications.h"
#include "protocol/security/VerifyCode.h"

namespace {

// Writes two digits per byte, high half first, so the byte 0x0f gives "0f" and the output is twice
// as long as the input.
std::string lowerHex(const unsigned char* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

}  // namespace

// --- VLEncryptionTools ---------------------------------------------------------------------------

VLEncryptionTools& VLEncryptionTools::encryPtion() {
  static VLEncryptionTools tools;
  return tools;
}

std::string VLEncryptionTools::security16Number() {
  uint32_t n = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n);
  // The remainder keeps the number to at most eight digits, which fill the eight-character text
  // exactly.
  return security16NumberFrom(n % 100000000u);
}

std::string VLEncryptionTools::security16NumberFrom(uint32_t n) {
  char text[16];
  std::snprintf(text, sizeof text, "%8u", n);
  // The decimal digits are read as hex pairs, not as a number: 12345678 becomes the four bytes
  // 0x12 0x34 0x56 0x78.
  const std::vector<uint8_t> bytes = bytesStr(text);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), "", 0, bytes.data(), bytes.size(), digest, &len);
  // SHA-256 gives 32 bytes, hence 64 digits, of which the first 32 are kept.
  return lowerHex(digest, len).substr(0, 32);
}

// The password goes in as its raw bytes, but the salt is hex text and is decoded first, so 32 salt
// digits count as 16 bytes. A failed derivation returns an empty string, which startConnect treats
// as "no proof".
std::string VLEncryptionTools::PBKDF2(const std::string& password, const std::string& salt, int rounds) {
  const std::vector<uint8_t> saltBytes = bytesStr(salt);
  unsigned char out[32];
  if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), saltBytes.data(),
                             static_cast<int>(saltBytes.size()), rounds, sizeof out, out) != 1)
    return {};
  return lowerHex(out, sizeof out);
}

// The key is used as the text it is. startConnect passes the 64 hex characters from PBKDF2, and
// decoding them to 32 bytes first would give a different result.
std::string VLEncryptionTools::hmac256(const std::string& key, const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), digest, &len);
  return lowerHex(digest, len);
}

std::vector<uint8_t> VLEncryptionTools::bytesStr(const std::string& text) {
  std::vector<uint8_t> out;
  // Stepping by whole pairs drops an odd last character: "abc" gives the single byte 0xab, and a
  // text shorter than two characters gives an empty list.
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(ten(text.substr(i, 2))));
  return out;
}

// The offsets map '0' to 0, 'A' to 10 and 'a' to 10, so "a5" is 16 * 10 + 5 = 165. The mask keeps
// the result within one byte.
int VLEncryptionTools::ten(const std::string& pair) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - 48;
    if (c >= 'A' && c <= 'F') return c - 55;
    return c - 87;
  };
  if (pair.size() < 2) return 0;
  return (16 * value(pair[0]) + value(pair[1])) & 0xff;
}

// --- The window --------------------------------------------------------------------------------

VLAuthCodeConnectWindowController* VLAuthCodeConnectWindowController::shareInstance() {
  // The QPointer turns null when the window is destroyed, so the next call builds a new one
  // instead of returning a dangling pointer.
  static QPointer<VLAuthCodeConnectWindowController> instance;
  if (!instance) instance = new VLAuthCodeConnectWindowController();
  return instance;
}

VLAuthCodeConnectWindowController::VLAuthCodeConnectWindowController() : QWidget(nullptr, Qt::Dialog) {
  setObjectName("VLAuthCodeConnectWindowController");
  QPointer<VLAuthCodeConnectWindowController> self(this);
  failureObserver_ = VLNotify::observe(kAUTH_CODE_VERIFY_FAILURE, [self](const VLNotify::Note& note) {
    bool refused = false;
    // The status may arrive as text or as a number, so both "0" and 0 count as a refusal.
    auto statusIsZero = [](const platform::Value& v) {
      if (auto s = v.toString()) return *s == "0";
      if (auto i = v.toInt()) return *i == 0;
      return false;
    };
    // A dictionary in the note's object takes precedence; userInfo is looked at only when the
    // object holds none. Without a STATUS entry refused stays false, yet the USB page is still
    // presented.
    if (auto* dict = note.object.get<platform::UserInfo>()) {
      auto it = dict->find("STATUS");
      refused = !dict->empty() && it != dict->end() && statusIsZero(it->second);
    } else if (!note.userInfo.empty()) {
      auto it = note.userInfo.find("STATUS");
      refused = it != note.userInfo.end() && statusIsZero(it->second);
    }
    // Widgets may be touched only on the main thread, so the work is queued there. The window can
    // be gone by the time it runs, hence the check of self inside the block.
    platform::mainQueue()->async([self, refused] {
      if (self) self->showUSBConnectView(refused);
    });
  });
  windowDidLoad();
}

void VLAuthCodeConnectWindowController::windowDidLoad() {
  setWindowTitle(VLText("IDS_CONNECTION_CONNECTEDDEVICES"));
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  // Tall enough for the error line wrapped on two lines under the code field.
  setFixedSize(460, 356);
  verifyCodeCheckFailure_ = false;
  initUI();
}

void VLAuthCodeConnectWindowController::initUI() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(44, 24, 44, 20);
  layout->setSpacing(0);

  auto* icon = new QLabel(this);
  {
    QImage img(56, 56, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(236, 241, 252));
    p.drawEllipse(QRectF(0, 0, 56, 56));
    p.setPen(QPen(QColor(37, 111, 255), 2.2));
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(19, 12, 18, 32), 4, 4);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(37, 111, 255));
    // The three dots sit at x = 23.5, 28 and 32.5, centred on the 56-pixel circle.
    for (int i = 0; i < 3; ++i) p.drawEllipse(QPointF(23.5 + i * 4.5, 27), 1.4, 1.4);
    icon->setPixmap(QPixmap::fromImage(img));
  }
  layout->addWidget(icon, 0, Qt::AlignHCenter);
  layout->addSpacing(14);

  auto* title = VLMakeTitleLabel(VLText("IDS_CONNECTION_CONNECTEDDEVICES"), this, 16);
  layout->addWidget(title);
  layout->addSpacing(8);
  tip_ = VLMakeBodyLabel(VLText("IDS_CONNECTION_INPUT_WLAN_CODE"), this, 12);
  tip_->setObjectName("tipTF");
  layout->addWidget(tip_);
  layout->addSpacing(18);

  input_ = new VLSubTextField(this);
  input_->setObjectName("inputTextField");
  input_->setPlaceholderText(VLLocalizedFormat(VLText("IDS_CONNECTION_INPUT_VERIFY_CODE"), {"8"}));
  input_->setAlignment(Qt::AlignCenter);
  input_->setMinimumHeight(44);
  QFont f = input_->font();
  f.setPointSize(18);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 4);
  input_->setFont(f);
  input_->setStyleSheet(
      "QLineEdit{border:1px solid #d5d9e0;border-radius:12px;padding:0 14px;background:#f9fafc;color:#1e2128;}"
      "QLineEdit:focus{border:1.5px solid #256fff;background:white;}");
  connect(input_, &QLineEdit::textChanged, this, [this] { verifyCodeChange(); });
  connect(input_, &QLineEdit::returnPressed, this, [this] { textFieldPressKeyBoardEnter(); });
  layout->addWidget(input_);
  layout->addSpacing(6);

  errorTip_ = new QLabel(VLText("IDS_CONNECTION_VERIFY_CODE_ERROR"), this);
  errorTip_->setObjectName("errorTip");
  errorTip_->setStyleSheet("color:#e5483c;font-size:12px;");
  errorTip_->setAlignment(Qt::AlignCenter);
  errorTip_->setWordWrap(true);
  // Keeps its room when hidden, so the window does not jump.
  QSizePolicy sp = errorTip_->sizePolicy();
  sp.setRetainSizeWhenHidden(true);
  errorTip_->setSizePolicy(sp);
  errorTip_->hide();
  layout->addWidget(errorTip_);
  layout->addSpacing(14);

  startConnectBtn_ = new QPushButton(VLText("IDS_DISCONNECT_CONNECTNOW"), this);
  startConnectBtn_->setObjectName("startConnectBtn");
  startConnectBtn_->setStyleSheet(VLStyle::primaryButton());
  startConnectBtn_->setCursor(Qt::PointingHandCursor);
  startConnectBtn_->setMinimumHeight(40);
  connect(startConnectBtn_, &QPushButton::clicked, this, [this] { startConnect(); });
  layout->addWidget(startConnectBtn_);
  layout->addStretch(1);
  // Comes last because it uses both the input field and the button, which must exist by now.
  startConnectBtnDisable();
}

// Accepts ASCII digits only and says false for an empty text, so verifyCodeChange has to tell
// "empty" from "wrong character" itself. Bytes of a multi-byte character fall outside the range
// and are refused.
bool VLAuthCodeConnectWindowController::deptNumInputShouldNumber(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

void VLAuthCodeConnectWindowController::verifyCodeChange() {
  std::string text = input_->text().toStdString();
  // Sent before the text is checked, so a character that is about to be removed also counts as an
  // edit.
  if (!text.empty()) emit codeEdited();
  if (!deptNumInputShouldNumber(text)) {
    if (text.empty()) return;
    // Cuts from the end until only digits remain, so all from the first wrong character on is
    // lost: "12a4" becomes "12".
    while (!text.empty() && !deptNumInputShouldNumber(text)) {
      // Remove the last character (a whole UTF-8 sequence).
      size_t i = text.size() - 1;
      while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
      text.erase(i);
    }
    // Without the blocker, setText would send textChanged and enter this method again.
    const QSignalBlocker block(input_);
    input_->setText(QString::fromStdString(text));
    return;
  }
  if (text.size() < 8) {
    startConnectBtn_->setEnabled(false);
    return;
  }
  // A longer entry, such as a pasted one, keeps its first eight digits: "123456789" becomes
  // "12345678". Only digits are left here, so bytes and characters are the same count.
  if (text.size() > 8) {
    const QSignalBlocker block(input_);
    input_->setText(QString::fromStdString(text.substr(0, 8)));
  }
  startConnectBtnEnable();
}

void VLAuthCodeConnectWindowController::textFieldPressKeyBoardEnter() {
  // Moves the keyboard focus from the field to the window itself.
  setFocus();
  startConnect();
}

void VLAuthCodeConnectWindowController::startConnect() {
  const std::string code = input_->text().toStdString();
  // The Return key gets here whatever the button's state, so the length is checked again.
  if (code.size() != 8) return;
  errorTip_->hide();
  // With no block set there is nothing to hand over to, and the typed code stays in the field.
  if (!blockStartConnecting) return;
  auto backend = VLConnectionBackend::shared();
  const std::string constant = backend->verifyCodeConstant();
  // The salt's random part comes from the secure random source. Without it there is no proof
  // to send: the step ends here with its own error, never as a wrong code.
  const std::string salt = verifycode::makeSalt(constant);
  const std::string proof = salt.empty() ? std::string() : VLEncryptionTools::PBKDF2(code, salt, 10000);
  // Covers both a missing salt and a failed derivation. The code and the button are left as they
  // are, so the user can try again.
  if (proof.empty()) {
    VLLOG_ERROR(VLLogConnect, "verify code: no secure random salt, the proof is not sent");
    errorTip_->setText(VLText("IDS_CONNECTION_VERIFY_CODE_NO_RANDOM"));
    errorTip_->show();
    return;
  }
  const std::string result = VLEncryptionTools::hmac256(proof, constant);
  // The proof must be stored before the block runs, since the block takes no arguments.
  backend->setVerifyCodeProof(salt, result, getPCName());
  // Also clears the code, so a second Return finds an empty field and stops at the length check.
  startConnectBtnDisable();
  // Calling a copy keeps the callable alive even if the block replaces blockStartConnecting while
  // it runs.
  auto block = blockStartConnecting;
  block();
}

void VLAuthCodeConnectWindowController::startConnectBtnDisable() {
  // Clearing with signals blocked keeps this from looking like typing: neither verifyCodeChange
  // nor codeEdited follows.
  const QSignalBlocker block(input_);
  input_->clear();
  startConnectBtn_->setEnabled(false);
}

void VLAuthCodeConnectWindowController::startConnectBtnEnable() { startConnectBtn_->setEnabled(true); }

void VLAuthCodeConnectWindowController::showUSBConnectView(bool refused) {
  if (refused) {
    // The text is set again because the label may still hold the message about the missing random
    // source.
    errorTip_->setText(VLText("IDS_CONNECTION_VERIFY_CODE_ERROR"));
    errorTip_->show();
    startConnectBtnDisable();
  }
  // Set for both outcomes, and before the USB page is presented, so the flag is already in place
  // when that page appears.
  verifyCodeCheckFailure_ = true;
  VLLOG_INFO(VLLogConnect, "verify code refused=%d, back to the USB page", refused ? 1 : 0);
  VLViewControllerTools::shareInstance().presentUsbController();
}

void VLAuthCodeConnectWindowController::centreOnScreen() {
  QWidget* main = VLMainWindow();
  if (main && main->isVisible()) {
    move(platform::ModalSession::sheetPosition(this, main));
    return;
  }
  const QRect area =
      QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->geometry() : QRect(0, 0, 1440, 900);
  // On the fallback area of 1440 by 900 the 460 by 356 window lands at (489, 271): the centre
  // (719, 449) less half its size.
  move(area.center() - QPoint(width() / 2, height() / 2));
}

void VLAuthCodeConnectWindowController::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  VLDrawWindowEdge(this);
}

void VLAuthCodeConnectWindowController::closeEvent(QCloseEvent* event) {
  // The close box is the window's cancel: the USB page then offers to enter the code again.
  // The window's own closes hide it first, so a close that finds it on screen is the user's.
  if (event->spontaneous() || isVisible()) emit closedByUser();
  event->accept();
}

std::string VLAuthCodeConnectWindowController::trimmedModel(std::string model) {
  while (!model.empty() && (model.back() == '\n' || model.back() == '\r' || model.back() == ' ')) model.pop_back();
  return model;
}

std::string VLAuthCodeConnectWindowController::pcNameFrom(const std::string& login, const std::string& model) {
  const std::string m = trimmedModel(model);
  if (m.empty()) return login;
  // The model's own line end is trimmed and exactly one is added: "anna" and "Model 5\n" give
  // "anna Model 5\n". Without a model the login name stands alone, with no line break.
  return login + " " + m + "\n";
}

std::string VLAuthCodeConnectWindowController::loginName() {
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::vector<char> buf(4096);
  // A zero return with a null result means the user has no entry, so both are checked. The name
  // points into buf and is copied into the returned string before buf goes away.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_name)
    return result->pw_name;
  const char* user = std::getenv("USER");
  return user ? user : "user";
}

std::string VLAuthCodeConnectWindowController::computerModel() {
  std::string model;
  // The first path that yields text wins, and an unreadable one is skipped. A file holding only a
  // line break still counts as text; trimmedModel later reduces it to nothing.
  for (const char* path : {"/sys/class/dmi/id/product_name", "/sys/firmware/devicetree/base/model"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    model = ss.str();
    // Device-tree texts end with a NUL.
    while (!model.empty() && model.back() == '\0') model.pop_back();
    if (!model.empty()) break;
  }
  return model;
}

std::string VLAuthCodeConnectWindowController::getPCName() { return pcNameFrom(loginName(), computerModel()); }
