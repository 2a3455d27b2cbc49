/*
 * Builds one self-contained HTML page for a test of one or more modules and writes it to disk.
 * reportPage renders each module's section first, and doing so collects every channel's chart data
 * into a shared JSON array. It then assembles the page: library and styles from Qt resources,
 * headline, test parameters, a summary table when there are several modules, the sections, and at
 * the end the chart data block and the script that draws it. Element ids tie the pieces together:
 * summary links point at module-N sections, and each chart's data carries the id of its empty div.
 * writeTestReport replaces a file in one step, while writeModuleReport writes into a newly created
 * per-module file and deletes it again if writing fails.
 */
#include "cli/testreport.h"

#include "cli/args.h"
#include "cli/clikit.h"
#include "records/fromstation.h"
#include "records/reportname.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <map>

namespace k3vm5td::cli {

using namespace k3vm5td::station;

namespace {

// Samples either side of one that the measured rate spans: one poll's timing alone would
// show the line's jitter rather than the channel's rate.
constexpr std::size_t kRateSpan = 2;
// Points of the model's curves over the chart, besides the samples' own times.
constexpr int kModelPoints = 200;
// The axes reach past the expected run and the set values by this share, so that a run
// that ended early or a count that stopped short shows as such.
constexpr double kAxisMargin = 0.1;

// Reads a file from the report's Qt resources; a missing one gives an empty string, so the page
// still builds and the drawing script's error handler reports the missing library.
QString resourceText(const QString& name) {
    QFile f(QStringLiteral(":/report/") + name);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

// Text of ours, of the module or of the operator inside HTML.
QString esc(const QString& s) {
    // Escapes &, <, > and double quotes, so the text can sit both in element content and in quoted
    // attributes.
    return s.toHtmlEscaped();
}

// JSON inside a <script> element: no '<' at all, so that neither "</script" nor "<!--"
// can end or change the element, whatever a serial or a note holds.
QString scriptJson(const QJsonArray& v) {
    return QString::fromUtf8(QJsonDocument(v).toJson(QJsonDocument::Compact))
        .replace(QLatin1Char('<'), QStringLiteral("\\u003c"));
}

double round3(double v) {
    // Rounds to the millisecond, so times that differ only beyond that share one chart key: 1.2344
    // and 1.2336 both give 1.234.
    return std::round(v * 1000) / 1000;
}

QString passClass(bool pass) {
    return pass ? QStringLiteral("pass") : QStringLiteral("fail");
}

// "2026-03-04 09:15:02 (UTC+01:00)": the station's local time and its offset.
QString localTime(const QDateTime& t) {
    if (!t.isValid())
        return QStringLiteral("unknown");
    // The offset is the time's own, so the report shows the station's zone: -18000 s gives 300
    // minutes and "UTC-05:00".
    const int offset = t.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return QStringLiteral("%1 (UTC%2%3:%4)")
        .arg(t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
             offset < 0 ? QStringLiteral("-") : QStringLiteral("+"))
        .arg(minutes / 60, 2, 10, QLatin1Char('0'))
        .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

// A check's number in its unit, as precise as that unit is read.
QString valueText(std::optional<double> v, const QString& unit) {
    if (!v)
        return QStringLiteral("—");
    // The number of decimals follows the unit: one for Hz and three for anything else left, so
    // 1234.56 Hz shows "1234.6 Hz", 0.5 s shows "0.500 s", and a value with no unit shows bare,
    // such as "1000.000".
    int decimals = 3;
    if (unit == QLatin1String("Hz"))
        decimals = 1;
    else if (unit == QLatin1String("pulses") || unit == QLatin1String("channel") ||
             unit == QLatin1String("mask"))
        decimals = 0;
    // Version, mask and channel values return early in their own forms; for the channel, any value
    // outside 1..8 reads "none".
    if (unit == QLatin1String("version")) // the version register: 150 is 1.50
        return firmwareText(static_cast<std::uint16_t>(*v));
    if (unit == QLatin1String("mask"))
        return hexNumber(static_cast<std::uint32_t>(*v), 2);
    if (unit == QLatin1String("channel")) // the first other channel that moved, 0 for none
        return *v >= 1 && *v <= 8 ? channelName(static_cast<int>(*v) - 1) : QStringLiteral("none");
    QString text = QString::number(*v, 'f', decimals);
    if (!unit.isEmpty())
        text += QLatin1Char(' ') + unit;
    return text;
}

QString moduleName(const records::Record& r) {
    // The serial when there is one, else the port without a marker, for headings and titles.
    return r.hasSerial() ? r.serial : r.port;
}

} // namespace

// Builds one channel run's chart data. It returns parallel arrays over a single time axis: the
// measured remaining count, the measured rate, and the model's remaining count and rate, plus the
// three axis tops. Measured entries are JSON null at times where no sample sits.
QJsonObject channelChartData(const ChannelRun& r, const TestPlan& plan) {
    const auto c = static_cast<std::size_t>(r.channel);
    const ChannelParameters& p = plan.parameters;
    const std::vector<TestSample>& s = r.samples;
    const ChannelJudgement& j = r.judgement;
    // Without an expected run time this is 0, which leaves out the model's end points; the axis
    // then reaches the last sample, or 0.1 s.
    const double expected = expectedRunSeconds(p).value_or(0);

    // The samples inside the run: from the first seen running to the last before it was
    // seen stopped, and only while pulses were left. Before the start and after the end the
    // count stands still while the time goes on.
    std::vector<std::size_t> inside;
    // Without a start time no sample counts as inside, so no rate is computed. Index 0 is skipped
    // as the state before the run.
    if (j.startSeconds)
        for (std::size_t i = 1; i < s.size(); ++i) {
            if (s[i].t < *j.startSeconds)
                continue;
            if (j.runSeconds && s[i].t >= *j.runSeconds)
                break;
            if (s[i].remaining[c] > 0)
                inside.push_back(i);
        }
    std::map<std::size_t, double> rateAt;
    // Each inside sample's rate spans up to kRateSpan inside samples on either side, clipped at
    // the ends: for inside indices 3 to 7, the first uses samples 3 to 5 and the fourth uses 4 to
    // 7. The rate is pulses counted down per second over that span; a span of zero time gives no
    // rate.
    for (std::size_t k = 0; k < inside.size() && inside.size() >= 2; ++k) {
        const std::size_t from = inside[k >= kRateSpan ? k - kRateSpan : 0];
        const std::size_t to = inside[std::min(inside.size() - 1, k + kRateSpan)];
        const double dt = s[to].t - s[from].t;
        if (dt > 0)
            rateAt[inside[k]] = (s[from].remaining[c] - s[to].remaining[c]) / dt;
    }

    const double lastT = s.empty() ? 0 : s.back().t;
    // The axis covers the expected run plus the margin and 0.1 s, or the last sample if that is
    // later: an expected 2.0 s with the last sample at 1.8 s gives 2.3 s.
    const double xMax = std::max(expected * (1 + kAxisMargin) + 0.1, lastT);
    // One time axis for every series: the samples' times and the model's own points, with
    // the model's end so that its rate falls where it should.
    std::map<double, std::optional<std::size_t>> xs; // t -> the sample there, if any
    // kModelPoints + 1 evenly spaced times from 0 to xMax, so the model curves are drawn between
    // the samples too.
    for (int k = 0; k <= kModelPoints; ++k)
        xs.emplace(round3(xMax * k / kModelPoints), std::nullopt);
    if (expected > 0) {
        // A point exactly at the expected end and one a millisecond after it put the model's end
        // on the axis, wherever the even spacing falls.
        xs.emplace(round3(expected), std::nullopt);
        xs.emplace(round3(expected + 0.001), std::nullopt);
    }
    // The first sample is the state before the run command, when the count register still
    // holds the last run's end: not a point of this run.
    for (std::size_t i = 1; i < s.size(); ++i)
        xs[round3(s[i].t)] = i;

    QJsonArray x, remaining, rate, modelRemaining, modelRateHz;
    double highestRate = 0;
    // The map keeps its times sorted, so the arrays run in time order. emplace never replaces a
    // key, but the sample loop assigns, so a sample on a model point's millisecond still gets its
    // values; of two samples in one millisecond, the later one is kept.
    for (const auto& [t, sample] : xs) {
        x.append(t);
        if (sample) {
            remaining.append(s[*sample].remaining[c]);
            const auto at = rateAt.find(*sample);
            if (at != rateAt.end()) {
                // Rates are rounded to whole hertz for the page; the highest unrounded rate feeds
                // the rate axis.
                rate.append(std::round(at->second));
                highestRate = std::max(highestRate, at->second);
            } else {
                rate.append(QJsonValue());
            }
        } else {
            remaining.append(QJsonValue());
            rate.append(QJsonValue());
        }
        // The model values are filled at every time, samples' times included, so all five arrays
        // have the same length.
        modelRemaining.append(std::round(p.pulses - modelPulses(p, t)));
        modelRateHz.append(std::round(modelRate(p, t)));
    }
    QJsonObject o;
    o[QStringLiteral("x")] = x;
    o[QStringLiteral("remaining")] = remaining;
    o[QStringLiteral("rate")] = rate;
    o[QStringLiteral("model_remaining")] = modelRemaining;
    o[QStringLiteral("model_rate")] = modelRateHz;
    o[QStringLiteral("x_max")] = round3(xMax);
    // Axis tops with the margin: 1000 pulses gives 1100. The rate axis adds twice the margin to
    // the largest of the set frequency, the start frequency and the highest measured rate, so
    // 1000, 200 and 1050 Hz give 1260.
    o[QStringLiteral("pulses_max")] = std::ceil(p.pulses * (1 + kAxisMargin));
    o[QStringLiteral("hz_max")] =
        std::ceil(std::max({double(p.frequency), double(p.startFrequency), highestRate}) *
                  (1 + 2 * kAxisMargin));
    return o;
}

namespace {

// One paragraph, escaped as a whole; the tolerance is shown as a percentage with one decimal, so
// 0.05 reads "5.0 %".
QString parametersHtml(const TestPlan& plan) {
    const ChannelParameters& p = plan.parameters;
    QStringList names;
    for (int c : plan.channels)
        names << channelName(c);
    QString text =
        QStringLiteral("%1 pulses, %2 Hz rising to %3 Hz over %4 ms; tolerance %5 %; "
                       "channels %6, %7. Expected run time %8 s per channel (linear "
                       "ramp model).")
            .arg(p.pulses)
            .arg(p.startFrequency)
            .arg(p.frequency)
            .arg(p.acceleration)
            .arg(plan.tolerance * 100, 0, 'f', 1)
            .arg(names.join(QLatin1Char(',')),
                 plan.together ? QStringLiteral("together") : QStringLiteral("one after another"))
            .arg(expectedRunSeconds(p).value_or(0), 0, 'f', 2);
    // The firmware and inputs expectations are added only when the plan sets them.
    if (plan.expectFirmware)
        text += QStringLiteral(" Expected firmware %1.").arg(firmwareText(*plan.expectFirmware));
    if (plan.expectInputs)
        text +=
            QStringLiteral(" Expected inputs X00..X07 %1.").arg(hexNumber(*plan.expectInputs, 2));
    return QStringLiteral("<p>") + esc(text) + QStringLiteral("</p>\n");
}

// Every check of one channel (or the module's own): measured, expected with its limit,
// result.
QString checksTable(const std::vector<records::CheckRow>& rows, int channel) {
    QString html = QStringLiteral("<table class=\"checks\">\n<tr><th>Check</th><th>Measured</th>"
                                  "<th>Expected ± limit</th><th>Result</th></tr>\n");
    for (const records::CheckRow& row : rows) {
        if (row.channel != channel)
            continue;
        // Without both an expected value and a positive limit, the column holds the expected value
        // alone, or "—". With expected 0 and a 0.55 s limit it reads "≤ 0.550 s"; with 1000
        // expected and a 50 Hz limit it reads "1000.000 ± 50.0 Hz", because the unit goes only on
        // the limit.
        QString limit = valueText(row.expected, row.unit);
        // A limit around 0 is an upper bound: a start within 0.55 s, a rise of at most N.
        if (row.expected && row.limit && *row.limit > 0)
            limit = *row.expected == 0
                        ? QStringLiteral("≤ %1").arg(valueText(row.limit, row.unit))
                        : QStringLiteral("%1 ± %2").arg(valueText(row.expected, QString()),
                                                        valueText(row.limit, row.unit));
        // The row class follows the result word; any word other than pass or fail gives
        // "not-judged", which the style sheet greys.
        const QString cls = row.result == records::kCheckPass   ? QStringLiteral("pass")
                            : row.result == records::kCheckFail ? QStringLiteral("fail")
                                                                : QStringLiteral("not-judged");
        html +=
            QStringLiteral("<tr class=\"%1\"><td>%2</td><td>%3</td><td>%4</td><td>%5</td></tr>\n")
                .arg(cls, esc(row.check), esc(valueText(row.measured, row.unit)), esc(limit),
                     esc(row.result));
    }
    return html + QStringLiteral("</table>\n");
}

QString factsHtml(const ReportedModule& m) {
    // m.job must point at a live ModuleTest; the facts and the section read its flags through it.
    const ModuleTest& job = *m.job;
    const records::Record& r = m.record;
    // Both cells are escaped, since their values come from the module, the station and the
    // operator.
    const auto row = [](const QString& name, const QString& value) {
        return QStringLiteral("<tr><th>%1</th><td>%2</td></tr>\n").arg(esc(name), esc(value));
    };
    QString restored = QStringLiteral("not needed (nothing was written)");
    // Without job.version the default wording stands. With it, restored and restoreChecked choose
    // between a failure, a write confirmed by reading back, and a write that could not be checked.
    if (job.version)
        restored = !job.restored ? QStringLiteral("NO: check the channels' parameters")
                   : job.restoreChecked
                       ? QStringLiteral("yes: every register the test changed was written back, "
                                        "and the module reads so")
                       : QStringLiteral("written back, but the module could not be read after "
                                        "it to see");
    QString html = QStringLiteral("<table class=\"facts\">\n");
    html += row(QStringLiteral("Serial"), r.hasSerial() ? r.serial : QStringLiteral("no serial"));
    html += row(QStringLiteral("Port"), r.port);
    html += row(QStringLiteral("Identity"), r.identity
                                                ? QStringLiteral("%1 (K3VM-5TD)").arg(*r.identity)
                                                : QStringLiteral("unknown (no answer)"));
    html += row(QStringLiteral("Firmware"),
                r.firmware.isEmpty() ? QStringLiteral("unknown") : r.firmware);
    html += row(QStringLiteral("Inputs X00..X07"),
                job.inputs ? hexNumber(*job.inputs, 2) : QStringLiteral("unknown"));
    html += row(QStringLiteral("Restored"), restored);
    html += row(QStringLiteral("Started"), localTime(r.started));
    html += row(QStringLiteral("Ended"), localTime(r.ended));
    html += row(QStringLiteral("Station"), r.station);
    html += row(QStringLiteral("Operator"),
                r.operatorName.isEmpty() ? QStringLiteral("not named") : r.operatorName);
    html += row(QStringLiteral("Tool version"), r.toolVersion);
    // The record id without braces, followed by recordText when there is one.
    html += row(QStringLiteral("Record"),
                r.id.toString(QUuid::WithoutBraces) +
                    (m.recordText.isEmpty() ? QString() : QStringLiteral(": ") + m.recordText));
    return html + QStringLiteral("</table>\n");
}

// Renders one module's section and appends to charts a chart object for each channel run with at
// least two samples; index numbers both the section id and the chart ids.
QString moduleHtml(const ReportedModule& m, const TestPlan& plan, int index, QJsonArray& charts) {
    const ModuleTest& job = *m.job;
    const records::Record& r = m.record;
    QString html = QStringLiteral("<section class=\"module\" id=\"module-%1\">\n").arg(index);
    html += QStringLiteral("<h2>%1 — <span class=\"%2\">%3</span></h2>\n")
                .arg(esc(moduleName(r)), passClass(job.pass()), esc(r.outcome));
    html += factsHtml(m);
    for (const QString& note : moduleNotes(job, plan))
        html += QStringLiteral("<p class=\"note\">%1</p>\n").arg(esc(note));
    // The module-level heading appears only when some check belongs to the module as a whole.
    if (std::any_of(r.checks.begin(), r.checks.end(),
                    [](const records::CheckRow& c) { return c.channel == records::kModuleLevel; }))
        html +=
            QStringLiteral("<h3>The module</h3>\n") + checksTable(r.checks, records::kModuleLevel);
    for (const ChannelRun& run : job.runs) {
        html += QStringLiteral("<h3 class=\"%1\">%2</h3>\n")
                    .arg(passClass(run.pass()), esc(channelLine(run, plan)));
        html += QStringLiteral("<div class=\"channel\">\n");
        // A single sample gives no line to draw, so such a run gets only its checks table.
        if (run.samples.size() >= 2) {
            // The div id and the data's id must match: the drawing script looks up each chart's
            // div by the id in its data.
            const QString id = QStringLiteral("chart-%1-%2").arg(index).arg(run.channel + 1);
            html += QStringLiteral("<div class=\"chart\" id=\"%1\"></div>\n").arg(id);
            QJsonObject chart = channelChartData(run, plan);
            chart[QStringLiteral("id")] = id;
            chart[QStringLiteral("title")] = QStringLiteral("%1 — %2").arg(
                channelName(run.channel),
                run.pass() ? QStringLiteral("PASS") : QStringLiteral("FAIL"));
            charts.append(chart);
        }
        html += checksTable(r.checks, run.channel) + QStringLiteral("</div>\n");
    }
    return html + QStringLiteral("</section>\n");
}

// One row per module, each leading to its section.
QString summaryHtml(const std::vector<ReportedModule>& modules) {
    QString html = QStringLiteral(
        "<table class=\"summary\">\n<tr><th>Module</th><th>Port</th><th>Outcome</th>"
        "<th>Firmware</th><th>Channels passed</th><th>Restored</th><th>Record</th></tr>\n");
    // Rows count from 1 in the same order in which reportPage numbers the sections, so each link
    // reaches its section.
    int index = 0;
    for (const ReportedModule& m : modules) {
        const ModuleTest& job = *m.job;
        const records::Record& r = m.record;
        // Counts the runs whose pass() holds, shown as "3 of 4" and the like.
        const auto passed = std::count_if(job.runs.begin(), job.runs.end(),
                                          [](const ChannelRun& run) { return run.pass(); });
        // Restored column: "—" when there is no version, NO when nothing was restored, yes when
        // the write was read back, and "not seen" when it was written but not read.
        html += QStringLiteral("<tr class=\"%1\"><td><a href=\"#module-%2\">%3</a></td><td>%4</td>"
                               "<td>%5</td><td>%6</td><td>%7 of %8</td><td>%9</td>")
                    .arg(passClass(job.pass()))
                    .arg(++index)
                    .arg(esc(r.hasSerial() ? r.serial : QStringLiteral("no serial")), esc(r.port),
                         esc(r.outcome),
                         esc(r.firmware.isEmpty() ? QStringLiteral("unknown") : r.firmware))
                    .arg(passed)
                    .arg(job.runs.size())
                    .arg(!job.version         ? QStringLiteral("—")
                         : !job.restored      ? QStringLiteral("NO")
                         : job.restoreChecked ? QStringLiteral("yes")
                                              : QStringLiteral("not seen"));
        // "stored" when the module has no record text.
        html += QStringLiteral("<td>%1</td></tr>\n")
                    .arg(esc(m.recordText.isEmpty() ? QStringLiteral("stored") : m.recordText));
    }
    return html + QStringLiteral("</table>\n");
}

// Draws every chart from the data block, as wide as its place on the page and again when
// that changes: remaining pulses on the left axis, the rate on the right, the model's
// curves dashed beneath the measured ones. The body's data-charts-drawn says how many were
// drawn; a script error is shown on the page and in data-script-error.
const char* const kDrawScript = R"JS(
(function () {
  function failed(what) {
    document.body.setAttribute('data-script-error', String(what));
    var p = document.createElement('p');
    p.className = 'fail';
    p.textContent = 'The charts could not be drawn: ' + what;
    document.body.insertBefore(p, document.body.firstChild);
  }
  window.addEventListener('error', function (e) { failed(e.message); });
  try {
    var charts = JSON.parse(document.getElementById('chart-data').textContent);
    var plots = [];
    var height = 300;
    var widthOf = function (el) { return Math.max(320, el.clientWidth); };
    charts.forEach(function (c) {
      var el = document.getElementById(c.id);
      var fixed = function (max) { return function () { return [0, max]; }; };
      var plot = new uPlot({
        title: c.title, width: widthOf(el), height: height,
        legend: { live: false },
        scales: {
          x: { time: false, range: fixed(c.x_max) },
          pulses: { range: fixed(c.pulses_max) },
          hz: { range: fixed(c.hz_max) }
        },
        axes: [
          { label: 'time since the run command (s)' },
          { scale: 'pulses', label: 'remaining pulses' },
          { scale: 'hz', side: 1, label: 'pulse rate (Hz)', grid: { show: false } }
        ],
        series: [
          { label: 'time (s)' },
          { label: 'remaining, model', scale: 'pulses', stroke: '#222222', width: 1.5, dash: [8, 5] },
          { label: 'rate, model', scale: 'hz', stroke: '#ff8c00', width: 1.5, dash: [8, 5] },
          { label: 'remaining pulses', scale: 'pulses', stroke: '#1f77b4', width: 2.5, spanGaps: true },
          { label: 'pulse rate', scale: 'hz', stroke: '#d62728', width: 2.5, spanGaps: true }
        ]
      }, [c.x, c.model_remaining, c.model_rate, c.remaining, c.rate], el);
      plots.push({ plot: plot, el: el });
    });
    window.addEventListener('resize', function () {
      plots.forEach(function (p) { p.plot.setSize({ width: widthOf(p.el), height: height }); });
    });
    document.body.setAttribute('data-charts-drawn', plots.length + ' of ' + charts.length);
  } catch (e) {
    failed(e && e.message ? e.message : e);
  }
})();
)JS";

// The classes here are those the page uses: pass, fail and not-judged rows, notes, and the
// wrapping flex row that puts each chart beside its checks table.
const char* const kStyle = R"CSS(
body { font-family: sans-serif; margin: 1.5em; color: #222; max-width: 1400px; }
h1 { font-size: 1.4em; } h2 { font-size: 1.2em; margin-top: 1.8em; border-top: 1px solid #ccc;
  padding-top: 0.6em; } h3 { font-size: 1em; font-family: monospace; font-weight: normal; }
h3.plain { font-family: sans-serif; font-weight: bold; }
table { border-collapse: collapse; margin: 0.5em 0 1em; }
th, td { padding: 0.15em 0.6em; text-align: left; vertical-align: top; }
table.summary th, table.summary td, table.checks th, table.checks td { border: 1px solid #ddd; }
table.checks { font-size: 0.9em; flex: 0 0 auto; }
table.facts th { font-weight: normal; color: #555; }
.pass { color: #1a7f37; } .fail { color: #c62828; font-weight: bold; }
tr.pass td { color: #222; } tr.fail td { color: #c62828; } tr.not-judged td { color: #777; }
.note { color: #8a4b00; }
.channel { display: flex; flex-wrap: wrap; gap: 1em; align-items: flex-start; }
.chart { flex: 1 1 480px; min-width: 0; overflow: hidden; }
)CSS";

// The modules are rendered first, so charts is complete before the data block at the end of the
// page is written.
QString reportPage(const std::vector<ReportedModule>& modules, const TestPlan& plan) {
    // An empty module list never counts as a pass.
    bool allPass = !modules.empty();
    for (const ReportedModule& m : modules)
        allPass = allPass && m.job->pass();
    QJsonArray charts;
    QString body;
    int index = 0;
    for (const ReportedModule& m : modules)
        body += moduleHtml(m, plan, ++index, charts);
    const records::Record* first = modules.empty() ? nullptr : &modules.front().record;
    const QString when = first ? localTime(first->started) : QString();
    // A single module is titled by its name and start time; several are titled by their count and
    // the first module's start.
    const QString title =
        modules.size() == 1
            ? QStringLiteral("K3VM-5TD module test, %1, %2").arg(moduleName(*first), when)
            : QStringLiteral("K3VM-5TD module test, %1 modules, %2").arg(modules.size()).arg(when);
    // A single module's verdict is its own outcome word; several become PASS only when every
    // module passed.
    const QString verdict = modules.size() == 1 ? first->outcome
                            : allPass           ? QStringLiteral("PASS")
                                                : QStringLiteral("FAIL");
    // Put together by concatenation: the library's text must never be scanned for
    // placeholders.
    QString html;
    html +=
        QStringLiteral("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n");
    html += QStringLiteral("<meta name=\"viewport\" content=\"width=device-width\">\n");
    html += QStringLiteral("<title>") + esc(title) + QStringLiteral("</title>\n");
    html += QStringLiteral("<style>") + resourceText(QStringLiteral("uPlot.min.css")) +
            QStringLiteral("</style>\n<style>") + QLatin1String(kStyle) +
            QStringLiteral("</style>\n");
    // "--" may not occur inside an HTML comment, so the licence text's double dashes are split.
    html += QStringLiteral("<!-- uPlot, MIT licence:\n") +
            resourceText(QStringLiteral("uPlot-LICENSE"))
                .replace(QStringLiteral("--"), QStringLiteral("- -")) +
            QStringLiteral("-->\n<script>") + resourceText(QStringLiteral("uPlot.iife.min.js")) +
            QStringLiteral("</script>\n</head>\n<body>\n");
    html += QStringLiteral("<h1>K3VM-5TD module test — <span class=\"%1\">%2</span></h1>\n")
                .arg(passClass(allPass), esc(verdict));
    // The line shows the first module's time, tool version, station and operator.
    if (first)
        html += QStringLiteral("<p>%1, tool version %2, station %3, operator %4</p>\n")
                    .arg(esc(when), esc(first->toolVersion), esc(first->station),
                         esc(first->operatorName.isEmpty() ? QStringLiteral("not named")
                                                           : first->operatorName));
    html += parametersHtml(plan);
    // The summary table appears only when there is more than one module.
    if (modules.size() > 1)
        html += summaryHtml(modules);
    html += body;
    // The data block and the drawing script come after every chart div, so the script finds all of
    // them when it runs.
    html += QStringLiteral("<script type=\"application/json\" id=\"chart-data\">") +
            scriptJson(charts) + QStringLiteral("</script>\n<script>") +
            QLatin1String(kDrawScript) + QStringLiteral("</script>\n</body>\n</html>\n");
    return html;
}

} // namespace

QString testReportHtml(const std::vector<ReportedModule>& modules, const TestPlan& plan) {
    return reportPage(modules, plan);
}

bool writeTestReport(const QString& path, const std::vector<ReportedModule>& modules,
                     const TestPlan& plan, QString& why) {
    // QSaveFile writes to a temporary file and renames it into place on commit, so a failed write
    // leaves any earlier file at path as it was.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        why = f.errorString();
        return false;
    }
    // A write error makes commit() fail, and it is reported there.
    f.write(testReportHtml(modules, plan).toUtf8());
    if (!f.commit()) {
        why = f.errorString();
        return false;
    }
    return true;
}

bool writeModuleReport(const QString& dir, const ReportedModule& module, const TestPlan& plan,
                       QString& path, QString& why) {
    // createReportFile picks the name from the record and creates the file; when it gives no file,
    // detail says why.
    records::CreatedReport created = records::createReportFile(dir, module.record);
    if (!created.file) {
        why = created.detail;
        return false;
    }
    // path is set before writing, so the caller knows which file was tried even when it is removed
    // below.
    path = created.file->fileName();
    const QByteArray page = testReportHtml({module}, plan).toUtf8();
    // A short write or a failed flush counts as failure.
    if (created.file->write(page) != page.size() || !created.file->flush()) {
        why = created.file->errorString();
        created.file->close();
        created.file->remove(); // no half page under a name that looks whole
        return false;
    }
    created.file->close();
    return true;
}

} // namespace k3vm5td::cli
