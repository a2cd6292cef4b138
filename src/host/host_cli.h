#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "host/host_options.h"
#include "viewer/viewer_check.h"

namespace ovrin::host {

extern const char* const hostUsageText;

// The viewer check (`--viewer-test`) takes the viewer's own options.
using ViewerTestOptions = viewer::ViewerCheckOptions;

struct HostCliRun {
    HostOptions options;
    std::optional<std::string> password;  // none: saved, else random
    int64_t paceMbps = 900;
    uint64_t encodeLeadUs = 2000;
    bool fastScale = false;
    std::optional<ViewerTestOptions> viewerTest;
};

// Ends the process: print `text` (usage and/or a message) on standard output, exit `status`.
struct HostCliExit {
    std::string text;
    int status = 0;
};

using HostCliOutcome = std::variant<HostCliRun, HostCliExit>;

// Reads ovrin-host's arguments (after the program name). Pure. `defaultTelemetryPath` is the
// telemetry file used unless --telemetry-log says otherwise.
HostCliOutcome parseHostArgs(const std::vector<std::string>& args,
                             const std::string& defaultTelemetryPath);

// Decimal integer with an optional sign, digits only, within [min, max].
std::optional<int64_t> parseHostInt(const std::string& s, int64_t min, int64_t max);
// What strtod reads in the C locale, using the whole text, finite (nan and inf are refused).
std::optional<double> parseHostDecimal(const std::string& s);

}  // namespace ovrin::host
