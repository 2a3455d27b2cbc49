// The port selector's hover hint: what a mapping and the access to its device read as.

#include "app/porthint.h"

#include <QtTest>

using namespace k3vm5td;

class TestPortHint : public QObject {
    Q_OBJECT

private slots:
    void hint_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("denied"); // "": may open; "-": denied, no group helps; else
                                             // denied, and the group that may
        QTest::addColumn<QString>("hint");
        QTest::newRow("detected adapter")
            << 0 << "/dev/ttyUSB0"
            << "detected"
            << "FT232R USB UART"
            << "A50285BI"
            << ""
            << QStringLiteral("COM1 → /dev/ttyUSB0\n来源：自动检测\n描述：FT232R USB UART\n"
                              "序列号：A50285BI");
        QTest::newRow("denied, group may")
            << 1 << "/dev/ttyUSB1"
            << "detected"
            << ""
            << ""
            << "dialout"
            << QStringLiteral("COM2 → /dev/ttyUSB1\n来源：自动检测\n"
                              "无权打开：只有 dialout 组的成员可以打开此设备。\n"
                              "加入该组：sudo usermod -aG dialout $USER，然后重新登录");
        QTest::newRow("denied, root only")
            << 1 << "/dev/ttyS0"
            << "detected"
            << ""
            << ""
            << "-"
            << QStringLiteral("COM2 → /dev/ttyS0\n来源：自动检测\n"
                              "无权打开此设备：请向管理员申请访问权限");
        QTest::newRow("environment") << 2 << "/dev/pts/4"
                                     << "environment"
                                     << ""
                                     << ""
                                     << ""
                                     << QStringLiteral("COM3 → /dev/pts/4\n来源：环境变量 "
                                                       "K3VM5TD_COM3");
        QTest::newRow("nothing") << 7 << ""
                                 << "none"
                                 << ""
                                 << ""
                                 << "" << QStringLiteral("COM8：未找到串口设备");
    }
    void hint() {
        QFETCH(int, index);
        QFETCH(QString, device);
        QFETCH(QString, source);
        QFETCH(QString, description);
        QFETCH(QString, serial);
        QFETCH(QString, denied);
        QFETCH(QString, hint);
        const PortMapping m{device.toStdString(), source.toStdString(), description.toStdString(),
                            serial.toStdString()};
        DeviceAccess access;
        access.denied = !denied.isEmpty();
        if (denied != QLatin1String("-"))
            access.group = denied.toStdString();
        QCOMPARE(QString::fromStdString(portHint(index, m, access)), hint);
    }
};

QTEST_MAIN(TestPortHint)
#include "tst_porthint.moc"
