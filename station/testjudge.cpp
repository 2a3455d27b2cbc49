#include "station/testjudge.h"

#include <algorithm>
#include <cmath>

namespace k3vm5td::station {

namespace {

struct Ramp {
    double fs, ft, ta; // Hz, Hz, s
    double n;          // pulses
};

Ramp rampOf(const ChannelParameters& p) {
    return {static_cast<double>(p.startFrequency), static_cast<double>(std::max(p.frequency, 0)),
            p.acceleration / 1000.0, static_cast<double>(std::max(p.pulses, 0))};
}

bool runs(const TestSample& s, int ch) {
    return (s.runBits >> ch) & 1u;
}

constexpr double kNoRate = 1e-9; // Hz: below this a channel never ends

} // namespace

bool seenStarted(const TestSample& before, const TestSample& s, int ch, std::int32_t pulses) {
    const auto c = static_cast<size_t>(ch);
    if (s.remaining[c] >= pulses)
        return false;
    return runs(s, ch) || s.remaining[c] != before.remaining[c];
}

double modelPulses(const ChannelParameters& p, double t) {
    const Ramp r = rampOf(p);
    if (t <= 0)
        return 0;
    double given = 0;
    if (r.ta <= 0)
        given = r.ft * t;
    else if (t <= r.ta)
        given = r.fs * t + (r.ft - r.fs) * t * t / (2 * r.ta);
    else
        given = (r.fs + r.ft) * r.ta / 2 + r.ft * (t - r.ta);
    return std::min(given, r.n);
}

double modelRate(const ChannelParameters& p, double t) {
    const Ramp r = rampOf(p);
    const std::optional<double> end = expectedRunSeconds(p);
    if (t < 0 || (end && t > *end))
        return 0;
    if (r.ta > 0 && t < r.ta)
        return r.fs + (r.ft - r.fs) * t / r.ta;
    return r.ft;
}

std::optional<double> expectedRunSeconds(const ChannelParameters& p) {
    const Ramp r = rampOf(p);
    if (r.n <= 0)
        return 0.0;
    if (r.ta <= 0)
        return r.ft > kNoRate ? std::optional(r.n / r.ft) : std::nullopt;
    const double rampPulses = (r.fs + r.ft) * r.ta / 2;
    if (r.n >= rampPulses)
        return r.ft > kNoRate ? std::optional(r.ta + (r.n - rampPulses) / r.ft) : std::nullopt;
    // Ends within the ramp: fs t + a t^2 = n.
    const double a = (r.ft - r.fs) / (2 * r.ta);
    if (std::abs(a) < 1e-12)
        return r.fs > kNoRate ? std::optional(r.n / r.fs) : std::nullopt;
    const double disc = r.fs * r.fs + 4 * a * r.n;
    if (disc < 0)
        return std::nullopt;
    return (-r.fs + std::sqrt(disc)) / (2 * a);
}

double runTimeLimit(const ChannelParameters& p, const JudgeLimits& limits) {
    // Enough for a slow module and a busy line, and still an end for one that stalls.
    const double expected = expectedRunSeconds(p).value_or(0);
    return expected * (1 + limits.tolerance) + 2 * limits.samplePeriod + limits.startLimit + 1.0;
}

std::optional<double> fittedRate(int ch, const std::vector<TestSample>& samples, double from,
                                 double to, int minSamples, int* used) {
    double n = 0, st = 0, sy = 0, stt = 0, sty = 0;
    for (const TestSample& s : samples) {
        if (s.t < from || s.t > to || !runs(s, ch) || s.remaining[static_cast<size_t>(ch)] <= 0)
            continue;
        const double y = s.remaining[static_cast<size_t>(ch)];
        n += 1;
        st += s.t;
        sy += y;
        stt += s.t * s.t;
        sty += s.t * y;
    }
    if (used)
        *used = static_cast<int>(n);
    const double denominator = n * stt - st * st;
    if (n < minSamples || n < 2 || denominator <= 1e-12)
        return std::nullopt;
    return -(n * sty - st * sy) / denominator;
}

bool ChannelJudgement::pass() const {
    return failed() == nullptr;
}

const CheckResult* ChannelJudgement::failed() const {
    for (const CheckResult& c : checks)
        if (!c.pass)
            return &c;
    return nullptr;
}

std::vector<int> movedChannels(const std::vector<int>& running,
                               const std::vector<TestSample>& samples) {
    std::vector<int> moved;
    if (samples.empty())
        return moved;
    const TestSample& before = samples.front();
    for (int o = 0; o < module::kChannels; ++o) {
        if (std::find(running.begin(), running.end(), o) != running.end())
            continue;
        const auto c = static_cast<std::size_t>(o);
        for (const TestSample& s : samples)
            if (s.remaining[c] != before.remaining[c] || runs(s, o) != runs(before, o)) {
                moved.push_back(o);
                break;
            }
    }
    return moved;
}

namespace {

// The largest fall of the count between two looks beyond what the channel could have put
// out at its highest rate, from the last look before it started (the set pulses then) to
// its end.
double largestJump(int ch, const ChannelParameters& p, const std::vector<TestSample>& samples,
                   std::size_t first, std::size_t end) {
    const auto c = static_cast<std::size_t>(ch);
    const double fastest = std::max<double>(std::max(p.frequency, 0), p.startFrequency);
    double worst = 0;
    double lastT = samples[first - 1].t;
    double last = p.pulses;
    for (std::size_t i = first; i <= end && i < samples.size(); ++i) {
        const TestSample& s = samples[i];
        const double fall = last - s.remaining[c];
        const double possible = fastest * (s.t - lastT + 2 * kTimingMargin) + kCountMargin;
        worst = std::max(worst, fall - possible);
        lastT = s.t;
        last = s.remaining[c];
    }
    return worst;
}

// The ramp, where the looks can show it: the pulses out at the end of the acceleration
// time, counted from the start (between the last look before it and the first after), against
// the model's; a channel that ignores its ramp has put out far more. Judged only with two
// looks inside the ramp: a shorter ramp is said to be too short to judge.
std::optional<CheckResult> rampCheck(int ch, const ChannelParameters& p,
                                     const std::vector<TestSample>& samples, std::size_t first,
                                     std::size_t end, const JudgeLimits& limits) {
    const double ta = p.acceleration / 1000.0;
    if (ta <= 0 || p.startFrequency == p.frequency)
        return std::nullopt; // no ramp asked for
    const auto c = static_cast<std::size_t>(ch);
    const double halfBracket = (samples[first].t - samples[first - 1].t) / 2;
    const double start = samples[first - 1].t + halfBracket;
    const double span = std::min(ta, expectedRunSeconds(p).value_or(0));
    const double until = start + span;
    const double expected = modelPulses(p, span);
    const double fastest = std::max<double>(p.frequency, p.startFrequency);
    const double limit =
        fastest * (kTimingMargin + halfBracket) + kCountMargin + limits.tolerance * expected;
    // The looks of the run as (time, pulses out), the start first.
    std::vector<std::pair<double, double>> out{{start, 0.0}};
    int inside = 0;
    for (std::size_t i = first; i <= end && i < samples.size(); ++i) {
        out.emplace_back(samples[i].t, p.pulses - samples[i].remaining[c]);
        inside += samples[i].t <= until ? 1 : 0;
    }
    for (std::size_t i = 1; i < out.size() && inside >= 2; ++i) {
        const auto [ta0, n0] = out[i - 1];
        const auto [tb, nb] = out[i];
        if (ta0 <= until && until <= tb && tb > ta0) {
            const double at = n0 + (until - ta0) / (tb - ta0) * (nb - n0);
            return CheckResult{TestCheck::Ramp, std::abs(at - expected) <= limit, at, expected,
                               limit};
        }
    }
    return CheckResult{TestCheck::Ramp, true, 0, expected, limit, false};
}

// Once ended, the channel stays ended: seconds after its end that a look found it running
// again or its count moving; nothing when it stayed still.
std::optional<double> startedAgain(int ch, const std::vector<TestSample>& samples,
                                   std::size_t end) {
    const auto c = static_cast<std::size_t>(ch);
    for (std::size_t i = end + 1; i < samples.size(); ++i)
        if (runs(samples[i], ch) || samples[i].remaining[c] != samples[end].remaining[c])
            return samples[i].t - samples[end].t;
    return std::nullopt;
}

} // namespace

ChannelJudgement judgeChannel(int ch, const ChannelParameters& p,
                              const std::vector<TestSample>& samples, const JudgeLimits& limits) {
    ChannelJudgement j;
    if (samples.empty())
        return j;
    const auto c = static_cast<size_t>(ch);
    const TestSample& before = samples.front();
    const double expected = expectedRunSeconds(p).value_or(0);
    j.finalRemaining = samples.back().remaining[c];

    // It starts: the count falls below the set pulses, the running bit comes on (or the
    // run was over before the first look).
    std::size_t first = 0;
    for (std::size_t i = 1; i < samples.size() && first == 0; ++i)
        if (seenStarted(before, samples[i], ch, p.pulses))
            first = i;
    const double startAllowed = limits.startLimit + limits.samplePeriod;
    if (first == 0) {
        j.checks.push_back({TestCheck::Starts, false, samples.back().t, 0, startAllowed});
        return j;
    }
    j.startSeconds = samples[first].t;
    j.checks.push_back(
        {TestCheck::Starts, *j.startSeconds <= startAllowed, *j.startSeconds, 0, startAllowed});

    // It counts down cleanly while it runs, and ends when its running bit clears.
    std::size_t end = 0;
    std::int32_t rise = 0;
    for (std::size_t i = first; i < samples.size(); ++i) {
        const TestSample& s = samples[i];
        if (i > first)
            rise = std::max(rise, s.remaining[c] - samples[i - 1].remaining[c]);
        if (!runs(s, ch)) {
            end = i;
            break;
        }
    }
    j.checks.push_back({TestCheck::CountsDown, rise <= 0, static_cast<double>(rise), 0, 0});
    const std::size_t last = end != 0 ? end : samples.size() - 1;
    const double jump = largestJump(ch, p, samples, first, last);
    j.checks.push_back({TestCheck::NoJump, jump <= 0, std::max(jump, 0.0), 0, 0});
    j.ended = end != 0;
    if (j.ended) {
        j.runSeconds = samples[end].t;
        j.finalRemaining = samples[end].remaining[c];
    }
    j.pulsesOut = p.pulses - j.finalRemaining;
    j.checks.push_back({TestCheck::AllPulses, j.ended && j.finalRemaining == 0,
                        static_cast<double>(j.finalRemaining), 0, 0});

    // The rate once the ramp is over (it begins when the channel is first seen to run),
    // fitted over every sample of that part of the run.
    const double ta = p.acceleration / 1000.0;
    const double runEnd = j.runSeconds.value_or(samples.back().t);
    constexpr int kLeastRateSamples = 5;
    j.rateHz = fittedRate(ch, samples, *j.startSeconds + ta + limits.samplePeriod, runEnd,
                          kLeastRateSamples, &j.rateSamples);
    if (j.rateHz)
        j.checks.push_back(
            {TestCheck::Rate, std::abs(*j.rateHz - p.frequency) <= limits.tolerance * p.frequency,
             *j.rateHz, static_cast<double>(p.frequency), limits.tolerance * p.frequency});

    // The ramp after the rate: a channel that runs off its rate is off on its ramp too, and
    // the rate says more.
    if (const std::optional<CheckResult> ramp = rampCheck(ch, p, samples, first, last, limits))
        j.checks.push_back(*ramp);

    // The whole time, when the run ended as it should: the end is seen up to one look late
    // and the start a little after the run command; nothing else is allowed for.
    if (j.ended && j.finalRemaining == 0) {
        const double allowed = limits.tolerance * expected + limits.samplePeriod + kTimingMargin;
        j.checks.push_back({TestCheck::Time, std::abs(*j.runSeconds - expected) <= allowed,
                            *j.runSeconds, expected, allowed});
    }

    if (j.ended) {
        const std::optional<double> again = startedAgain(ch, samples, end);
        j.checks.push_back({TestCheck::StaysStopped, !again, again.value_or(0), 0, 0});
    }
    return j;
}

} // namespace k3vm5td::station
