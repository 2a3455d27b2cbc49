// k3vm5td-station-screenshot FILE STORE PORT...: renders the station window into a PNG
// (scripts/screenshot-station). Serials go into the slots one after another as an operator
// scans them: the first ones are rendered with their verdict, the next while it tests, the
// last one ready. What a box would ask goes to stderr and is answered Yes.

#include "app/fonts.h"
#include "dialogs/messagebox.h"
#include "stationui/profile.h"
#include "stationui/slotwidget.h"
#include "stationui/stationwindow.h"

#include <QApplication>
#include <QLineEdit>
#include <QTimer>

#include <cstdio>

namespace {

using namespace k3vm5td;
using namespace k3vm5td::stationui;

class StderrSink final : public MessageSink {
public:
    void show(QWidget*, const QString&, const QString& text, MessageIcon, bool) override {
        std::fprintf(stderr, "k3vm5td-station-screenshot: message: %s\n", qUtf8Printable(text));
    }
    bool ask(QWidget*, const QString&, const QString& text, MessageIcon) override {
        std::fprintf(stderr, "k3vm5td-station-screenshot: question: %s (Yes)\n",
                     qUtf8Printable(text));
        return true;
    }
};

void scan(SlotWidget& slot, const QString& serial) {
    slot.serialEdit()->setText(serial);
    emit slot.serialEdit()->returnPressed();
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() < 4) {
        std::fputs("usage: k3vm5td-station-screenshot FILE STORE PORT PORT...\n", stderr);
        return 2;
    }
    installFontSubstitutions();
    auto ctx = std::make_shared<StationContext>();
    ctx->profile.plan = defaultPlan();
    ctx->profile.plan.channels = {0, 1, 2, 3};
    ctx->profile.plan.parameters.pulses = 1000;
    ctx->profile.ports = args.mid(2);
    ctx->profile.reportDir = QStringLiteral("D:/reports");
    ctx->store.path = args[1];
    ctx->stationName = QStringLiteral("3号线-A");
    ctx->toolVersion = QStringLiteral("screenshot");
    StderrSink messages;
    StationWindow window(ctx, messages, false);
    window.resize(1280, 800);
    window.show();
    const int count = window.slotCount();
    // The first slots to their verdict, the next one caught testing, the last one ready.
    for (int i = 0; i + 2 < count; ++i)
        scan(window.slot(i), QStringLiteral("K5-2403-%1").arg(1017 + i));
    QTimer poll;
    bool secondStarted = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (int i = 0; i + 2 < count; ++i)
            if (window.slot(i).running())
                return;
        if (!secondStarted) {
            secondStarted = true;
            scan(window.slot(count - 2), QStringLiteral("K5-2403-1099"));
            window.refreshToday();
            QTimer::singleShot(1800, [&] {
                window.slot(count - 1).serialEdit()->setFocus();
                const bool ok = window.grab().save(args[0]);
                std::fprintf(stderr, "k3vm5td-station-screenshot: %s\n",
                             ok ? "written" : "cannot write the file");
                // Closing stops the slot still testing and restores its module.
                window.slot(count - 2).runner().stop();
                window.slot(count - 2).runner().wait();
                app.exit(ok ? 0 : 1);
            });
        }
    });
    poll.start(100);
    return app.exec();
}
