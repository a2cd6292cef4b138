#include "support/host_program.h"

#include "support/ports.h"

namespace ovrin::test {

Process::Options programEnv(const std::filesystem::path& home, const std::string& display,
                            std::optional<std::string> netns) {
    Process::Options o;
    o.env["XDG_CONFIG_HOME"] = home.string();
    o.env["XDG_STATE_HOME"] = home.string();
    o.env["DISPLAY"] = display;
    o.env["QT_QPA_PLATFORM"] = "xcb";
    o.netns = std::move(netns);
    return o;
}

std::unique_ptr<Process> startHostProgram(uint16_t& port, const std::string& password,
                                          const Process::Options& options,
                                          const std::vector<std::string>& extraArgs) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = freePortTriple();
        std::vector<std::string> argv = {builtProgram("ovrin-host"), "--port", std::to_string(port),
                                         "--password", password};
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        auto p = Process::start(argv, options);
        if (p && p->waitForOutput("password: ", std::chrono::seconds(10))) return p;
    }
    return nullptr;
}

}  // namespace ovrin::test
