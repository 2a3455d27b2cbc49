#include "cli/testreport.h"

#include "cli/args.h"
#include "cli/clikit.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

#include <cmath>

namespace k3vm5td::cli {

using namespace k3vm5td::station;

namespace {

QString resourceText(const QString& name) {
    QFile f(QStringLiteral(":/report/") + name);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

// Text of ours or of the module inside HTML.
QString esc(const QString& s) {
    return s.toHtmlEscaped();
}

// JSON inside a <script> element: "</" would end the element early.
QString scriptJson(const QJsonValue& v) {
    const QJsonDocument doc =
        v.isArray() ? QJsonDocument(v.toArray()) : QJsonDocument(v.toObject());
    return QString::fromUtf8(doc.toJson(QJsonDocument::Compact))
        .replace(QStringLiteral("</"), QStringLiteral("<\\/"));
}

double round3(double v) {
    return std::round(v * 1000) / 1000;
}

// One channel's curves on the samples' times: measured remaining pulses and rate, and the
// model's. The measured rate at a sample is the fall of the count over the samples up to
// kRateSpan either side, divided by their time apart: one poll's timing alone would show
// the line's jitter rather than the channel's rate.
QJsonObject chartData(const ChannelRun& r, const TestPlan& plan, const QString& id) {
    constexpr std::size_t kRateSpan = 2;
    const auto c = static_cast<std::size_t>(r.channel);
    const ChannelParameters& p = plan.parameters;
    const std::vector<TestSample>& s = r.samples;
    QJsonArray t, remaining, rate, modelRemaining, modelRateHz;
    for (std::size_t i = 1; i < s.size(); ++i) { // the first is the state before the run
        t.append(round3(s[i].t));
        remaining.append(s[i].remaining[c]);
        const std::size_t from = std::max<std::size_t>(1, i > kRateSpan ? i - kRateSpan : 1);
        const std::size_t to = std::min(s.size() - 1, i + kRateSpan);
        const double dt = s[to].t - s[from].t;
        if (to > from && dt > 0)
            rate.append(std::round((s[from].remaining[c] - s[to].remaining[c]) / dt));
        else
            rate.append(QJsonValue());
        modelRemaining.append(std::round(p.pulses - modelPulses(p, s[i].t)));
        modelRateHz.append(std::round(modelRate(p, s[i].t)));
    }
    QJsonObject o;
    o[QStringLiteral("id")] = id;
    o[QStringLiteral("title")] = QStringLiteral("%1 — %2").arg(
        channelName(r.channel), r.pass() ? QStringLiteral("PASS") : QStringLiteral("FAIL"));
    o[QStringLiteral("data")] = QJsonArray{t, remaining, modelRemaining, rate, modelRateHz};
    return o;
}

QString parametersHtml(const TestPlan& plan) {
    const ChannelParameters& p = plan.parameters;
    QStringList names;
    for (int c : plan.channels)
        names << channelName(c);
    return QStringLiteral("<p>%1 pulses, %2 Hz rising to %3 Hz over %4 ms; tolerance %5 %; "
                          "channels %6, %7. Expected run time %8 s per channel (linear ramp "
                          "model).</p>\n")
        .arg(p.pulses)
        .arg(p.startFrequency)
        .arg(p.frequency)
        .arg(p.acceleration)
        .arg(plan.tolerance * 100, 0, 'f', 1)
        .arg(names.join(QLatin1Char(',')),
             plan.together ? QStringLiteral("together") : QStringLiteral("one after another"))
        .arg(expectedRunSeconds(p).value_or(0), 0, 'f', 2);
}

QString moduleHtml(const ModuleTest& job, const TestPlan& plan, int index, QJsonArray& charts) {
    QString html =
        QStringLiteral("<section class=\"module\">\n<h2>%1 — <span class=\"%2\">%3</span></h2>\n")
            .arg(esc(job.label), job.pass() ? QStringLiteral("pass") : QStringLiteral("fail"),
                 job.pass() ? QStringLiteral("PASS") : QStringLiteral("FAIL"));
    html += QStringLiteral("<p>Firmware %1; inputs X00..X07 %2.</p>\n")
                .arg(job.version ? esc(firmwareText(*job.version)) : QStringLiteral("unknown"),
                     job.inputs ? QStringLiteral("0x%1").arg(*job.inputs, 2, 16, QLatin1Char('0'))
                                : QStringLiteral("unknown"));
    for (const QString& note : moduleNotes(job, plan))
        html += QStringLiteral("<p class=\"note\">%1</p>\n").arg(esc(note));
    html += QStringLiteral("<table>\n");
    for (const ChannelRun& r : job.runs)
        html += QStringLiteral("<tr class=\"%1\"><td>%2</td></tr>\n")
                    .arg(r.pass() ? QStringLiteral("pass") : QStringLiteral("fail"),
                         esc(channelLine(r, plan)));
    html += QStringLiteral("</table>\n");
    for (const ChannelRun& r : job.runs) {
        if (r.samples.size() < 2)
            continue;
        const QString id = QStringLiteral("chart-%1-%2").arg(index).arg(r.channel + 1);
        html += QStringLiteral("<div class=\"chart\" id=\"%1\"></div>\n").arg(id);
        charts.append(chartData(r, plan, id));
    }
    return html + QStringLiteral("</section>\n");
}

// Draws every chart from the data block: remaining pulses on the left axis, the rate on the
// right, the model's curves dashed.
const char* const kDrawScript = R"JS(
(function () {
  var charts = JSON.parse(document.getElementById('chart-data').textContent);
  charts.forEach(function (c) {
    var el = document.getElementById(c.id);
    new uPlot({
      title: c.title, width: 860, height: 300,
      scales: { x: { time: false }, pulses: {}, hz: {} },
      axes: [
        { label: 'time since the run command (s)' },
        { scale: 'pulses', label: 'remaining pulses' },
        { scale: 'hz', side: 1, label: 'pulse rate (Hz)', grid: { show: false } }
      ],
      series: [
        { label: 't (s)' },
        { label: 'remaining', scale: 'pulses', stroke: '#1f77b4', width: 2 },
        { label: 'remaining, model', scale: 'pulses', stroke: '#7fb2d9', width: 1, dash: [6, 4] },
        { label: 'rate (Hz)', scale: 'hz', stroke: '#d62728', width: 2, spanGaps: true },
        { label: 'rate, model', scale: 'hz', stroke: '#eb9394', width: 1, dash: [6, 4] }
      ]
    }, c.data, el);
  });
})();
)JS";

const char* const kStyle = R"CSS(
body { font-family: sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.4em; } h2 { font-size: 1.2em; margin-top: 1.5em; }
table { border-collapse: collapse; font-family: monospace; margin: 0.5em 0 1em; }
td { padding: 0.15em 0.6em; white-space: pre; }
.pass { color: #1a7f37; } .fail { color: #c62828; font-weight: bold; }
tr.pass td { color: #222; } tr.fail td { color: #c62828; }
.note { color: #8a4b00; }
.chart { margin: 0.5em 0 1.5em; }
)CSS";

} // namespace

QString testReportHtml(const std::vector<std::unique_ptr<ModuleTest>>& jobs, const TestPlan& plan,
                       const QString& date) {
    bool allPass = !jobs.empty();
    for (const auto& j : jobs)
        allPass = allPass && j->pass();
    QJsonArray charts;
    QString body;
    int index = 0;
    for (const auto& j : jobs)
        body += moduleHtml(*j, plan, ++index, charts);
    // Put together by concatenation: the library's text must never be scanned for
    // placeholders.
    QString html;
    html +=
        QStringLiteral("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n");
    html +=
        QStringLiteral("<title>K3VM-5TD module test, ") + esc(date) + QStringLiteral("</title>\n");
    html += QStringLiteral("<style>") + resourceText(QStringLiteral("uPlot.min.css")) +
            QStringLiteral("</style>\n<style>") + QLatin1String(kStyle) +
            QStringLiteral("</style>\n");
    html += QStringLiteral("<!-- uPlot, MIT licence:\n") +
            resourceText(QStringLiteral("uPlot-LICENSE"))
                .replace(QStringLiteral("--"), QStringLiteral("- -")) +
            QStringLiteral("-->\n<script>") + resourceText(QStringLiteral("uPlot.iife.min.js")) +
            QStringLiteral("</script>\n</head>\n<body>\n");
    html += QStringLiteral("<h1>K3VM-5TD module test — <span class=\"%1\">%2</span></h1>\n")
                .arg(allPass ? QStringLiteral("pass") : QStringLiteral("fail"),
                     allPass ? QStringLiteral("PASS") : QStringLiteral("FAIL"));
    html += QStringLiteral("<p>") + esc(date) +
            QStringLiteral(", k3vm5td-cli " K3VM5TD_VERSION "</p>\n");
    html += parametersHtml(plan) + body;
    html += QStringLiteral("<script type=\"application/json\" id=\"chart-data\">") +
            scriptJson(charts) + QStringLiteral("</script>\n<script>") +
            QLatin1String(kDrawScript) + QStringLiteral("</script>\n</body>\n</html>\n");
    return html;
}

bool writeTestReport(const QString& path, const std::vector<std::unique_ptr<ModuleTest>>& jobs,
                     const TestPlan& plan, QString& why) {
    const QString date = QDateTime::currentDateTime().toString(Qt::ISODate);
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        why = f.errorString();
        return false;
    }
    f.write(testReportHtml(jobs, plan, date).toUtf8());
    if (!f.commit()) {
        why = f.errorString();
        return false;
    }
    return true;
}

} // namespace k3vm5td::cli
