#include "fonts.h"

#include <QFont>
#include <QStringList>

namespace k3vm5td {

void installFontSubstitutions() {
    // Faces tried in order; Chinese text falls through to a CJK face.
    const QString cjk[] = {QStringLiteral("WenQuanYi Zen Hei"), QStringLiteral("Noto Sans CJK SC"),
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
