#pragma once

// A table of named cases and the one-line summary, for the small Windows test programs
// that run without Qt (cross-compiled with mingw-w64, run under Wine or on Windows).

#include "serial/windowsapi.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace k3vm5td::wintest {

enum class Outcome { Pass, Fail, Skip };

struct Result {
    Outcome outcome = Outcome::Pass;
    std::string note; // why it failed or was skipped; for a pass, a platform remark
};

inline Result pass(std::string note = {}) {
    return {Outcome::Pass, std::move(note)};
}
inline Result fail(std::string why) {
    return {Outcome::Fail, std::move(why)};
}
inline Result skip(std::string why) {
    return {Outcome::Skip, std::move(why)};
}

struct Case {
    const char* name;
    std::function<Result()> run;
};

// Wine says what it is through an export of its ntdll; Windows has no such export.
inline bool underWine() {
    HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Runs every case in order, prints one line per case and the summary; the exit status
// is 0 only when nothing failed.
inline int runCases(const char* program, const std::vector<Case>& cases) {
    int passed = 0, failed = 0, skipped = 0;
    for (const Case& c : cases) {
        const Result r = c.run();
        const char* word = r.outcome == Outcome::Pass   ? "PASS"
                           : r.outcome == Outcome::Fail ? "FAIL"
                                                        : "SKIP";
        if (r.note.empty())
            std::printf("%s: %s %s\n", program, word, c.name);
        else
            std::printf("%s: %s %s: %s\n", program, word, c.name, r.note.c_str());
        (r.outcome == Outcome::Pass ? passed : r.outcome == Outcome::Fail ? failed : skipped)++;
    }
    std::printf("%s: %d passed, %d failed", program, passed, failed);
    if (skipped)
        std::printf(", %d skipped", skipped);
    std::printf("\n");
    std::fflush(stdout);
    return failed == 0 ? 0 : 1;
}

inline std::string errorText(DWORD e) {
    return "error " + std::to_string(e);
}

} // namespace k3vm5td::wintest
