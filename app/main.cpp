#include <QApplication>
#include <QFont>
#include <QLabel>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QLabel placeholder(QStringLiteral("K3VM-5TD测试程序 V1.50"));
    placeholder.show();
    return app.exec();
}
