#include "app/fonts.h"

#include <QFont>
#include <QStringList>

namespace k3vm5td {

void installFontSubstitutions() {
    // Faces tried in order; Chinese text falls through to a CJK face. The Mono cut comes
    // first for SimSun: its Latin letters are half-width (8 px at 16 px) as SimSun's are,
    // so "COM1" and "CAN:500K" fit their narrow drop-downs as they did on the original.
    const QString cjk[] = {QStringLiteral("WenQuanYi Zen Hei Mono"),
                           QStringLiteral("WenQuanYi Zen Hei"), QStringLiteral("Noto Sans CJK SC"),
                           QStringLiteral("Noto Serif CJK SC")};
    QStringList chinese(std::begin(cjk), std::end(cjk));
    QFont::insertSubstitutions(QStringLiteral("宋体"), chinese);
    QFont::insertSubstitutions(QStringLiteral("SimSun"), chinese);
    QFont::insertSubstitutions(
        QStringLiteral("MS Sans Serif"),
        QStringList{QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")} + chinese);
    QFont::insertSubstitutions(
        QStringLiteral("Times New Roman"),
        QStringList{QStringLiteral("Liberation Serif"), QStringLiteral("Nimbus Roman")} + chinese);
}

} // namespace k3vm5td
