// k3vm5td-bench-plot: draws a bar chart described in JSON into a PNG, so that the
// benchmark needs nothing beyond Qt for its pictures.
//
//   k3vm5td-bench-plot chart.json out.png
//
// {"title": "...", "ylabel": "...", "groups": ["1 ms", ...], "stacked": false,
//  "series": [{"name": "...", "color": "#rrggbb", "values": [..]}, ...]}
// Grouped bars side by side, or one stacked bar per group; a null value draws nothing.

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

double niceStep(double range) {
    const double raw = range / 5;
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 2.5, 5.0, 10.0})
        if (m * mag >= raw)
            return m * mag;
    return 10 * mag;
}

} // namespace

int main(int argc, char* argv[]) {
    QGuiApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: k3vm5td-bench-plot chart.json out.png\n");
        return 2;
    }
    QFile f(QString::fromLocal8Bit(argv[1]));
    if (!f.open(QIODevice::ReadOnly))
        return 1;
    const QJsonObject c = QJsonDocument::fromJson(f.readAll()).object();
    const QJsonArray groups = c["groups"].toArray();
    const QJsonArray series = c["series"].toArray();
    const bool stacked = c["stacked"].toBool();
    if (groups.isEmpty() || series.isEmpty())
        return 1;

    double top = 0;
    for (int g = 0; g < groups.size(); ++g) {
        double sum = 0;
        for (const auto& s : series) {
            const double v = s.toObject()["values"].toArray().at(g).toDouble();
            sum += v;
            top = std::max(top, v);
        }
        if (stacked)
            top = std::max(top, sum);
    }
    if (top <= 0)
        top = 1;
    const double step = niceStep(top * 1.1);
    top = std::ceil(top * 1.1 / step) * step;

    const int W = 900, H = 480;
    const QRect plot(80, 50, W - 80 - 230, H - 50 - 60);
    QImage img(W, H, QImage::Format_RGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QFont font = p.font();
    font.setPixelSize(13);
    p.setFont(font);

    QFont bold = font;
    bold.setPixelSize(16);
    bold.setBold(true);
    p.setFont(bold);
    p.drawText(QRect(0, 8, W, 30), Qt::AlignHCenter | Qt::AlignVCenter, c["title"].toString());
    p.setFont(font);

    auto yOf = [&](double v) { return plot.bottom() - v / top * plot.height(); };
    for (double v = 0; v <= top + step / 2; v += step) {
        const int y = static_cast<int>(yOf(v));
        p.setPen(QColor(0xdd, 0xdd, 0xdd));
        p.drawLine(plot.left(), y, plot.right(), y);
        p.setPen(Qt::black);
        p.drawText(QRect(0, y - 8, plot.left() - 6, 16), Qt::AlignRight | Qt::AlignVCenter,
                   QString::number(v, 'g', 4));
    }
    p.setPen(Qt::black);
    p.drawLine(plot.bottomLeft(), plot.bottomRight());
    p.drawLine(plot.bottomLeft(), plot.topLeft());
    p.save();
    p.translate(18, plot.center().y());
    p.rotate(-90);
    p.drawText(QRect(-plot.height() / 2, -10, plot.height(), 20), Qt::AlignCenter,
               c["ylabel"].toString());
    p.restore();

    const double gw = static_cast<double>(plot.width()) / groups.size();
    const int n = static_cast<int>(series.size());
    const double bw = stacked ? gw * 0.5 : gw * 0.8 / n;
    for (int g = 0; g < groups.size(); ++g) {
        const double gx = plot.left() + g * gw;
        p.setPen(Qt::black);
        p.drawText(QRectF(gx, plot.bottom() + 6, gw, 40), Qt::AlignHCenter | Qt::AlignTop,
                   groups[g].toString());
        double base = 0;
        for (int s = 0; s < n; ++s) {
            const QJsonObject so = series[s].toObject();
            const QJsonValue val = so["values"].toArray().at(g);
            if (!val.isDouble())
                continue;
            const double v = val.toDouble();
            const double x = stacked ? gx + (gw - bw) / 2 : gx + gw * 0.1 + s * bw;
            const double y0 = yOf(base), y1 = yOf(base + v);
            const QRectF bar(x, y1, bw - (stacked ? 0 : 2), y0 - y1);
            p.fillRect(bar, QColor(so["color"].toString()));
            p.setPen(QColor(0x44, 0x44, 0x44));
            p.drawRect(bar);
            if (!stacked) {
                p.drawText(QRectF(x - 10, y1 - 18, bw + 20, 16), Qt::AlignHCenter | Qt::AlignBottom,
                           QString::number(v, 'f', 1));
            } else if (y0 - y1 > 14) {
                p.setPen(Qt::white);
                p.drawText(bar, Qt::AlignCenter, QString::number(v, 'f', 2));
            }
            if (stacked)
                base += v;
        }
    }
    // Legend.
    int ly = plot.top();
    for (const auto& s : series) {
        const QJsonObject so = s.toObject();
        p.fillRect(QRect(plot.right() + 20, ly + 2, 14, 14), QColor(so["color"].toString()));
        p.setPen(Qt::black);
        p.drawText(QRect(plot.right() + 40, ly, 190, 18), Qt::AlignLeft | Qt::AlignVCenter,
                   so["name"].toString());
        ly += 22;
    }
    p.end();
    return img.save(QString::fromLocal8Bit(argv[2]), "PNG") ? 0 : 1;
}
