/*
 * Tries each translations folder in turn and installs the first qtbase_zh_CN that loads, so the
 * copy beside the executable wins over Qt's own.
 */
#include "app/toolkittranslation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace k3vm5td {

bool installToolkitTranslation(QCoreApplication& app) {
    const QString folders[] = {QCoreApplication::applicationDirPath() +
                                   QStringLiteral("/translations"),
                               QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
    for (const QString& folder : folders) {
        auto* translator = new QTranslator(&app);
        if (translator->load(QStringLiteral("qtbase_zh_CN"), folder) &&
            QCoreApplication::installTranslator(translator))
            return true;
        // Only a translator that failed is deleted here; otherwise app, its parent, would keep it
        // until exit.
        delete translator;
    }
    return false;
}

} // namespace k3vm5td
