#pragma once

// The toolkit's own texts in Chinese, as every text of the program is: the standard
// buttons of message boxes say 确定, 是 and 否 instead of OK, Yes and No.

class QCoreApplication;

namespace k3vm5td {

// Installs Qt's Chinese translation (qtbase_zh_CN.qm) into app. It is looked for in the
// folder translations beside the executable (the Windows zip and installer carry it
// there), then in Qt's own translations folder (on Debian from qt6-translations-l10n).
// False when neither has it: the toolkit's texts then stay English.
bool installToolkitTranslation(QCoreApplication& app);

} // namespace k3vm5td
